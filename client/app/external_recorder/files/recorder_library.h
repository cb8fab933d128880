#pragma once
// The recorder library folder ("recorder-library" under the data root), fixed once per start of
// the recorder service and described by a record {path, identity, parent_identity}; everything
// that writes into it or shows it first proves it is still that folder.
#include <filesystem>
#include <optional>

#include "core/error.h"
#include "core/json.h"

namespace external_recorder::files {

inline constexpr const char* kRecorderLibraryName = "recorder-library";
inline constexpr const char* kLibraryUnavailableText = "Recorder library is unavailable";
inline constexpr const char* kLibraryChangedText =
    "Recorder library changed. Existing files were preserved; restart the app before continuing";

core::Result<core::json::Value> prepare_recorder_library(const std::filesystem::path& data_root);
core::Result<std::filesystem::path> check_recorder_library(const core::json::Value& record);

// Which partial import file an import session owns ({path, parent_identity, identity}), and its
// removal when the import is not committed: only while folder and file are still the same.
core::Result<core::json::Value> record_import_ownership(const std::filesystem::path& file, int fd);
void clean_up_partial_import(std::optional<core::json::Value>& slot);

}  // namespace external_recorder::files

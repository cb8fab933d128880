#pragma once
// The recorder library folder the user chose: stored as the document's `preferences`.`destination`
// (an absolute, canonical path), so the choice outlives the run. Which library a running service
// uses is decided at its start.
#include <filesystem>

#include "core/error.h"
#include "external_recorder/batches/management_document.h"

namespace external_recorder::preferences {

inline constexpr const char* kChooseLocalFolderText = "Choose a local folder";

// Stores `folder` as the destination; the document's refusals (unsafe state, no workspace, the
// writer's errors) are the answer and nothing changes. The state is published again on success.
core::Status set_recorder_library_folder(batches::ManagementDocument& document, const std::filesystem::path& folder);

// The folder a dialog gave: made canonical (its error is the answer), then it must be an existing
// folder whose path is valid UTF-8 ("Choose a local folder"), then it is stored as above.
core::Status choose_recorder_library_folder(batches::ManagementDocument& document, const std::filesystem::path& chosen);

}  // namespace external_recorder::preferences

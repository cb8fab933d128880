#pragma once
// `InstalledRuntime`: which runtime package of a local AI runtime component is installed and
// where, kept as `current.json` in the component's folder (`local-ai-runtimes/asr` or `/llm` under
// the local model storage root). Reading skips unknown members, so a record written by a later
// version still reads (and loses those members on the next store).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "local_ai_runtime/runtime_manifest.h"

namespace local_ai_runtime {

inline constexpr std::string_view kCurrentRuntimeFileName = "current.json";

struct InstalledRuntime {
  RuntimePackage package;
  std::string install_dir;  // `installDir`: the folder the package went into

  static const core::json::Schema<InstalledRuntime>& schema();
  static core::Result<InstalledRuntime> from_json(std::string_view text);
  // Pretty: `package` (all ten members), then `installDir`.
  std::string to_json() const;
};

// The record in `component_dir`/current.json. Nothing when that is not a regular file; the
// operating system's text when it cannot be read; "Invalid installed Local AI runtime metadata: "
// and the reader's text when it does not read.
core::Result<std::optional<InstalledRuntime>> read_current_runtime(const std::filesystem::path& component_dir);

// Stores the record as `component_dir`/current.json through "current.json.tmp", renamed over the
// old file in one step: a crash leaves either the old record or the new one, never none.
core::Status write_current_runtime(const std::filesystem::path& component_dir, const InstalledRuntime& runtime);

}  // namespace local_ai_runtime

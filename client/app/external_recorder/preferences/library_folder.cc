/*
 * Writes the library folder into the document's preferences. choose_recorder_library_folder
 * resolves and checks the path, then ends in set_recorder_library_folder, so the UTF-8 check and
 * the document's refusals apply on both routes.
 */
#include "external_recorder/preferences/library_folder.h"

#include <system_error>

#include "core/unicode.h"

namespace external_recorder::preferences {

using core::json::Value;

core::Status set_recorder_library_folder(batches::ManagementDocument& document, const std::filesystem::path& folder) {
  const std::string text = folder.string();
  if (!core::unicode::is_valid_utf8(text)) return core::fail(kChooseLocalFolderText);
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value& preferences = d["preferences"];
    // Assigning a key to a non-object value could throw; an existing object keeps its other
    // preferences.
    if (!preferences.is_object()) preferences = Value::object();
    preferences["destination"] = text;
    return Value();
  }));
  return {};
}

core::Status choose_recorder_library_folder(batches::ManagementDocument& document, const std::filesystem::path& chosen) {
  std::error_code error;
  // Requires an existing path and resolves symlinks and "..", so lib/inner/.. becomes lib.
  const std::filesystem::path canonical = std::filesystem::canonical(chosen, error);
  // The system's text in the program's one form for it, as the other folder operations answer.
  if (error) return core::fail(core::os_error_text(error.value()));
  if (!std::filesystem::is_directory(canonical, error) || error) return core::fail(kChooseLocalFolderText);
  return set_recorder_library_folder(document, canonical);
}

}  // namespace external_recorder::preferences

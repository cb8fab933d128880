#include "local_ai_runtime/installed_runtime.h"

#include <system_error>

#include "core/fs.h"
#include "core/owned_file.h"

namespace local_ai_runtime {

namespace cj = core::json;

const cj::Schema<InstalledRuntime>& InstalledRuntime::schema() {
  static const auto s = cj::Schema<InstalledRuntime>("InstalledRuntime")
                            .field(cj::required("package", &InstalledRuntime::package))
                            .field(cj::required("installDir", &InstalledRuntime::install_dir));
  return s;
}

core::Result<InstalledRuntime> InstalledRuntime::from_json(std::string_view text) {
  return cj::from_text<InstalledRuntime>(text);
}

std::string InstalledRuntime::to_json() const { return cj::to_pretty_text(*this); }

core::Result<std::optional<InstalledRuntime>> read_current_runtime(const std::filesystem::path& component_dir) {
  const std::filesystem::path path = component_dir / kCurrentRuntimeFileName;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::optional<InstalledRuntime>();
  // Only the program's own record: a link or second name is set aside, as if none were there.
  auto read = core::fs::read_owned_file_or_set_aside(path, "installed-runtime", std::nullopt, core::fs::kOwnedReadableByOthers);
  if (!read && core::fs::is_owned_file_refusal(read.error())) return std::optional<InstalledRuntime>();
  std::string text = TRY(std::move(read));
  auto runtime = InstalledRuntime::from_json(text);
  if (!runtime) return core::fail("Invalid installed Local AI runtime metadata: " + runtime.error().message);
  return std::optional<InstalledRuntime>(std::move(*runtime));
}

// The old record is never removed first: rename(2) replaces it atomically, so there is no moment
// without a current.json. A folder in its place makes the rename fail with the system's text.
core::Status write_current_runtime(const std::filesystem::path& component_dir, const InstalledRuntime& runtime) {
  return core::fs::atomic_replace(component_dir / kCurrentRuntimeFileName, runtime.to_json(),
                                  {.naming = core::fs::TempNaming::TargetDotTmp});
}

}  // namespace local_ai_runtime

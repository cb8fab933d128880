#include "diagnostics/diagnostic_paths.h"

#include <sys/stat.h>

#include <cerrno>

namespace diagnostics {

core::Status check_diagnostic_path(const std::filesystem::path& path) {
  bool first = true;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name == ".." || (first && name == ".")) return core::fail("Diagnostic paths cannot contain traversal components");
    if (!name.empty()) first = false;
  }
  std::filesystem::path prefix;
  for (const auto& part : path) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    prefix /= part;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;
      return core::fail("Cannot inspect a diagnostic path");
    }
    if (S_ISLNK(st.st_mode)) return core::fail("Diagnostic paths cannot use symbolic links");
  }
  return {};
}

}  // namespace diagnostics

#include "core/paths.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace core::paths {

namespace {

struct Overrides {
  std::mutex mu;
  std::optional<std::filesystem::path> app_data;  // guarded by mu
  std::optional<std::filesystem::path> runtime;   // guarded by mu
};

Overrides& overrides() {
  static Overrides o;
  return o;
}

// An environment value that names an absolute path, or nothing.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

Result<std::filesystem::path> app_data_dir() {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mu);
    if (o.app_data) return *o.app_data;
  }
  // A relative $XDG_DATA_HOME is invalid and must be ignored.
  if (auto data_home = absolute_env("XDG_DATA_HOME")) return *data_home / kBundleIdentifier;
  if (auto home = absolute_env("HOME")) return *home / ".local" / "share" / kBundleIdentifier;
  return fail("Could not determine the application data directory");
}

std::optional<std::filesystem::path> runtime_dir() {
  {
    auto& o = overrides();
    std::lock_guard lock(o.mu);
    if (o.runtime) return o.runtime;
  }
  auto dir = absolute_env("XDG_RUNTIME_DIR");
  if (!dir) return std::nullopt;
  // Sockets and pid files go here, so only a folder that nobody else can reach will do.
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    return std::nullopt;
  }
  return dir;
}

void set_app_data_dir_override(std::optional<std::filesystem::path> dir) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  o.app_data = std::move(dir);
}

void set_runtime_dir_override(std::optional<std::filesystem::path> dir) {
  auto& o = overrides();
  std::lock_guard lock(o.mu);
  o.runtime = std::move(dir);
}

std::string platform_os() { return "linux"; }

std::string platform_arch() {
  struct utsname u {};
  if (::uname(&u) != 0) {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
  }
  return u.machine;
}

}  // namespace core::paths

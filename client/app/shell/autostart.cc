/*
 * Turns launch at login on by writing a desktop entry and off by deleting it, so the file itself
 * is the only state. The functions take the folder as a parameter; autostart_dir and
 * self_executable supply the user's real folder and program path.
 */
#include "shell/autostart.h"

#include <cstdlib>
#include <system_error>

#include "core/fs.h"

namespace shell::autostart {

namespace {

using core::Result;
using core::Status;
namespace stdfs = std::filesystem;

// One Exec argument, quoted as desktop entries want it: inside double quotes '"', '`', '$' and
// '\' get a backslash, and '%' is doubled; then the file's own string escaping doubles '\'.
std::string exec_argument(const std::string& path) {
  std::string quoted = "\"";
  for (char c : path) {
    // For a$b this pass gives "a\$b" in quotes, and the second pass makes the backslash two. The
    // order matters, as the second must also double the backslashes added here.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string escaped;
  for (char c : quoted) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

Result<stdfs::path> autostart_dir() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // The XDG rules ignore a relative path, so such a value falls through to HOME.
  if (config != nullptr && config[0] == '/') return stdfs::path(config) / "autostart";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return core::fail("launch at login is unavailable: no home folder");
  return stdfs::path(home) / ".config" / "autostart";
}

Result<std::string> entry_text(const stdfs::path& executable) {
  const std::string path = executable.string();
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return core::fail("launch at login is unavailable: the program path cannot be written");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vesperlyn\n"
         "Exec=" + exec_argument(path) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

Result<bool> enabled(const stdfs::path& dir) {
  const auto file = dir / kEntryName;
  std::error_code ec;
  // The link itself is examined, so a dangling symlink counts as present and goes on to the read.
  if (!stdfs::exists(stdfs::symlink_status(file, ec))) return false;
  auto text = core::fs::read_file(file, 1 << 20);
  if (!text) return core::fail(text.error());
  // The leading newline ties the match to the start of a line, so "X-Hidden=true" does not count.
  return text->find("\nHidden=true") == std::string::npos;
}

Status set_enabled(const stdfs::path& dir, bool on, const stdfs::path& executable) {
  const auto file = dir / kEntryName;
  if (!on) {
    std::error_code ec;
    // Removing a missing file sets no error, so turning it off twice succeeds.
    stdfs::remove(file, ec);
    if (ec) return core::fail(core::os_error_text(ec.value()));
    return {};
  }
  // Made before the folder, so a refused path leaves nothing on disk.
  const auto text = TRY(entry_text(executable));
  TRY(core::fs::ensure_dir(dir, 0755));
  core::fs::ReplaceOptions options;
  options.mode = 0644;
  return core::fs::atomic_replace(file, text, options);
}

Result<stdfs::path> self_executable() {
  std::error_code ec;
  auto path = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  return path;
}

}  // namespace shell::autostart

/*
 * Shows a recorder library or saved recording on the user's desktop by handing its path to an
 * external opener program. Both entry points first check that the target still exists as the
 * expected kind, so a vanished file gets its own message and no program is started.
 */
#include "external_recorder/pinned/desktop_open.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "core/process.h"
#include "updates/launcher.h"

namespace external_recorder::pinned {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The opener hands the path on and returns; one that hangs is not waited for forever.
constexpr auto kOpenerLimit = 30s;

// Errors from spawning or waiting pass through unchanged; running past the limit or exiting
// unsuccessfully gives the caller's refused text.
core::Status run_opener(const DesktopOpener& opener, const fs::path& target, const char* refused) {
  core::process::SpawnOptions options;
  options.program = opener.program;
  options.args = {target.string()};
  const std::array<std::string, 6> names = {"PATH", "HOME", "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                            "DBUS_SESSION_BUS_ADDRESS"};
  // The opener gets just these variables, which include the ones that lead it to the user's
  // display and session bus.
  options.env = core::process::allowlisted_environment(names);
  options.stdout_mode = core::process::Stdio::Null;
  options.stderr_mode = core::process::Stdio::Null;
  auto child = TRY(core::process::Child::spawn(options));
  auto status = TRY(child.wait(kOpenerLimit));
  if (!status || !status->success()) return core::fail(refused);
  return {};
}

// stat follows symbolic links, so a link to a folder counts as a folder. Relative paths are
// refused.
bool is_kind(const fs::path& path, mode_t kind) {
  struct stat st {};
  return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

}  // namespace

bool is_audio_file_name(const fs::path& path) {
  std::string ext = path.extension().string();
  // Lower-casing lets REC001.WAV match .wav; the unsigned char parameter matters because tolower
  // is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  static constexpr std::array<std::string_view, 9> kAudio = {".wav", ".mp3", ".m4a", ".aac", ".flac",
                                                             ".ogg", ".opus", ".oga", ".aiff"};
  return std::find(kAudio.begin(), kAudio.end(), ext) != kAudio.end();
}

core::Status open_recorder_library(const fs::path& path, const DesktopOpener& opener) {
  if (!is_kind(path, S_IFDIR)) return core::fail(kLibraryGoneText);
  return run_opener(opener, path, kLibraryNotShownText);
}

core::Status reveal_saved_file(const fs::path& path, bool reveal, const DesktopOpener& opener) {
  if (!is_kind(path, S_IFREG)) return core::fail(kSavedFileGoneText);
  if (reveal) {
    // A function supplied in the opener takes the place of the launcher's own.
    auto shown = opener.show_in_folder ? opener.show_in_folder(path) : launcher::show_in_folder(path);
    if (shown) return {};
    // What could not be started says why in its own words; any other refusal is the opener's text.
    if (shown.error().reason_code == launcher::kLauncherSpawnFailed) return core::fail(shown.error().message);
    return core::fail(kSavedFileNotOpenedText);
  }
  // A file without a known audio extension is not opened itself; its parent folder is.
  const bool open_itself = is_audio_file_name(path);
  return run_opener(opener, open_itself ? path : path.parent_path(), kSavedFileNotOpenedText);
}

}  // namespace external_recorder::pinned

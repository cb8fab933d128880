#pragma once
// Handing the recorder library or a saved recording to the desktop: the library folder is shown
// in the file manager; a saved recording opens in its default application only when it is audio,
// otherwise its folder is shown; a reveal shows the file selected in the session's file manager,
// or opens its folder where no file manager answers on the bus. The path goes to the opener as
// one argument, never through a shell.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/error.h"

namespace external_recorder::pinned {

inline constexpr const char* kLibraryGoneText = "The recorder library is no longer available";
inline constexpr const char* kSavedFileGoneText = "The saved file is no longer available at this location";
inline constexpr const char* kLibraryNotShownText = "The file manager could not show the recorder library";
inline constexpr const char* kSavedFileNotOpenedText = "The desktop could not open the saved recording";

// The program that opens folders and files; the desktop's own unless a test gives another.
struct DesktopOpener {
  std::filesystem::path program = "/usr/bin/xdg-open";
  // Shows a file selected in its folder; the desktop's own (launcher::show_in_folder) when empty.
  // A failure whose reason is launcher::kLauncherSpawnFailed carries the text to show.
  std::function<core::Status(const std::filesystem::path& file)> show_in_folder;
};

bool is_audio_file_name(const std::filesystem::path& path);

core::Status open_recorder_library(const std::filesystem::path& path, const DesktopOpener& opener = {});
core::Status reveal_saved_file(const std::filesystem::path& path, bool reveal, const DesktopOpener& opener = {});

}  // namespace external_recorder::pinned

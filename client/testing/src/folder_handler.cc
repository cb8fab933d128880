/*
 * Sets up a script as the default opener of folders in data and config folders of its own, and
 * reads the script's log to tell what was opened. Programs under test must be started with `env()`
 * to find it.
 */
#include "testing/folder_handler.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

namespace vtest {

FolderHandler::FolderHandler(const std::filesystem::path& root)
    : data_(root / "xdg-data"), config_(root / "xdg-config"), log_(root / "folder-handler.log") {
  std::filesystem::create_directories(data_ / "applications");
  std::filesystem::create_directories(config_);
  const std::filesystem::path program = root / "folder-handler";
  // The temporary stream closes with this statement, so the script is complete before chmod. The
  // log path stands in single quotes and must not contain one.
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log_.string() << "'\n";
  ::chmod(program.c_str(), 0755);
  std::ofstream(data_ / "applications" / "test-folders.desktop")
      << "[Desktop Entry]\nType=Application\nName=Folders\nExec=" << program.string()
      << " %u\nMimeType=inode/directory;\nNoDisplay=true\n";
  std::ofstream(config_ / "mimeapps.list") << "[Default Applications]\ninode/directory=test-folders.desktop\n";
}

std::vector<std::string> FolderHandler::env() const {
  return {"XDG_DATA_HOME=" + data_.string(), "XDG_CONFIG_HOME=" + config_.string()};
}

std::string FolderHandler::opened() const {
  // Before the first opening there is no log, which reads as an empty string.
  std::ifstream in(log_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool FolderHandler::wait_opened(int timeout_ms) const {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (!opened().empty()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches an opening during the final sleep.
  return !opened().empty();
}

}  // namespace vtest

#pragma once
// The desktop's default application for folders, as a test sets one up: a desktop entry of its
// own in an XDG data folder, chosen for inode/directory in an XDG config folder, whose program
// writes each argument it is started with as a line of a log. A process whose XDG_DATA_HOME and
// XDG_CONFIG_HOME are `env()` opens folders with it.
#include <filesystem>
#include <string>
#include <vector>

namespace vtest {

class FolderHandler {
 public:
  // Writes the entry, the choice and the program below `root`.
  explicit FolderHandler(const std::filesystem::path& root);

  // "XDG_DATA_HOME=…" and "XDG_CONFIG_HOME=…" for a child's environment.
  std::vector<std::string> env() const;
  // The lines the handler wrote so far ("" before its first start).
  std::string opened() const;
  // Waits up to `timeout_ms` for the handler's first line (it is started, never waited for).
  bool wait_opened(int timeout_ms) const;

  const std::filesystem::path& data_home() const { return data_; }
  const std::filesystem::path& config_home() const { return config_; }

 private:
  std::filesystem::path data_, config_, log_;
};

}  // namespace vtest

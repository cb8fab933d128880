#pragma once
// The two modal dialogs of a location request: the folder picker and the confirmation. Requests
// run on a blocking worker thread and wait for the answer there.
#include <filesystem>
#include <optional>
#include <string>

namespace shell {
class Shell;
}

namespace workspace_location {

struct FolderChoice {
  std::string title;
  std::filesystem::path start;
  std::string parent_window;
};

struct Confirmation {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;
  std::string parent_window;
};

class LocationDialogs {
 public:
  virtual ~LocationDialogs() = default;
  // Nothing when the user closed the picker without a choice.
  virtual std::optional<std::filesystem::path> pick_folder(const FolderChoice& choice) = 0;
  // True when the user pressed the confirming button (the dialog's OK result).
  virtual bool confirm(const Confirmation& confirmation) = 0;
};

// The window shell's dialogs. Blocks the calling thread (never the main thread) until the shell
// answers; a dialog the shell drops without an answer counts as closed / declined. Called on the
// main thread (where the answer would have to arrive) it answers closed / declined at once.
class ShellLocationDialogs final : public LocationDialogs {
 public:
  explicit ShellLocationDialogs(shell::Shell& shell) : shell_(shell) {}
  std::optional<std::filesystem::path> pick_folder(const FolderChoice& choice) override;
  bool confirm(const Confirmation& confirmation) override;

 private:
  shell::Shell& shell_;
};

}  // namespace workspace_location

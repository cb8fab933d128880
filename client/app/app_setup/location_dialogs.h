#pragma once
// The location request's dialogs through the desktop shell.
#include <filesystem>
#include <optional>

#include "shell/shell.h"
#include "workspace_location/location_dialogs.h"

namespace app_setup {

// The window shell's dialogs. Blocks the calling thread (never the main thread) until the shell
// answers; a dialog the shell drops without an answer counts as closed / declined. Called on the
// main thread (where the answer would have to arrive) it answers closed / declined at once.
class ShellLocationDialogs final : public workspace_location::LocationDialogs {
 public:
  explicit ShellLocationDialogs(shell::Shell& shell) : shell_(shell) {}
  std::optional<std::filesystem::path> pick_folder(const workspace_location::FolderChoice& choice) override;
  bool confirm(const workspace_location::Confirmation& confirmation) override;

 private:
  shell::Shell& shell_;
};

}  // namespace app_setup

#pragma once
// The two modal dialogs of a location request: the folder picker and the confirmation. Requests
// run on a blocking worker thread and wait for the answer there; the window shell's form is the
// program's wiring (app_setup/location_dialogs.h).
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace workspace_location

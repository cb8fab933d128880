#pragma once
// The commands that send the user outside the program: a model's source page, the product's web
// site, and (on this desktop) the data folder in the file manager in place of a storage settings
// page. Each call is journalled under one operation identifier with how the hand-off ended.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app_runtime/app.h"
#include "core/error.h"

namespace app_setup {

// The product's home page; a setting of the release.
inline constexpr const char* kOfficialWebsite = "https://vesperlyn.invalid/";
inline constexpr const char* kSourceNotRegisteredText = "Model source is not registered.";
inline constexpr const char* kBrowserHandoffText = "Could not confirm the system browser handoff.";

// How an address or a folder is handed to the desktop; tests give their own.
struct PageLaunchers {
  std::function<core::Status(const std::string& address)> open_url;
  std::function<core::Status(const std::filesystem::path& folder)> show_folder;
  // The registered address of a model's source page (the built-in licence inventory's).
  std::function<std::optional<std::string>(const std::string& model_id, const std::string& source,
                                            const std::string& license_id)>
      source_url;
};

// The three hand-offs. Each journals its start, then launches on the blocking pool and answers
// `done` from there (null, or the failure), so no command worker waits for the desktop.
class PageLauncher {
 public:
  // Members left empty get the desktop's own launchers and the built-in licence inventory.
  explicit PageLauncher(PageLaunchers launchers = {});
  void open_official_website(app::App& app, app::AnswerLater done) const;
  // This desktop has no storage settings page: the data folder is shown in the file manager.
  void open_storage_settings(app::App& app, app::AnswerLater done) const;
  void open_model_source(app::App& app, const std::string& model_id, const std::string& source,
                         const std::string& license_id, app::AnswerLater done) const;

 private:
  std::shared_ptr<const PageLaunchers> open_;
};

// Fills the three commands' handlers (before the event loop) over one launcher.
void install_page_launcher_services(app::App& app, PageLaunchers launchers = {});

}  // namespace app_setup

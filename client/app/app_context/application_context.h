#pragma once
// The application context: everything the shell needs before the first window opens, compiled
// into the program and assembled once in memory by build_application_context. Read only after it
// is built; any thread may read it without locks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frontend_assets/asset_table.h"
#include "frontend_assets/security.h"
#include "shell/shell.h"
#include "window_grants/window_grants.h"

namespace app_context {

struct Size {
  double width = 0;
  double height = 0;
};
struct Position {
  double x = 0;
  double y = 0;
};
struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };

// Settings of a window the shell creates from the configuration. Optional members are absent when
// the shell's default applies.
struct WindowSettings {
  std::string label;
  bool create = true;
  std::string url;
  std::string title;
  Size inner_size;
  std::optional<Size> min_inner_size;
  std::optional<Size> max_inner_size;
  std::optional<Position> position;
  bool center = false;
  std::optional<bool> prevent_overflow;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false, visible = true, focus = true, focusable = true;
  bool decorations = true, transparent = false, shadow = true;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool content_protected = false, skip_taskbar = false;
  TitleBarStyle title_bar_style = TitleBarStyle::Visible;
  bool hidden_title = false;
  std::optional<Position> traffic_light_position;
  bool accept_first_mouse = false;
  std::optional<std::string> tabbing_identifier;
  std::optional<std::string> theme;  // none: follow the system
  std::optional<Rgba> background_color;
  bool drag_drop_enabled = true;
  std::optional<std::string> user_agent;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  std::optional<std::string> proxy_url;
  std::optional<bool> devtools;
  bool javascript_enabled = true;
  bool allow_link_preview = true;
  std::optional<std::string> data_directory;
  std::optional<bool> background_throttling;
};

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;
  std::string build;
  bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" with no leading zeros.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageIdentity {
  std::string name;
  SemVer version;
  std::string authors;
  std::string description;
  std::string program_name;
};

struct HelperProgram {
  std::string path;       // "binaries/vesperlyn-mcp", relative to the build configuration
  std::string file_name;  // the name beside the main program
};

struct BundleSettings {
  std::vector<std::string> icons;  // relative to the build configuration, in order
  std::vector<HelperProgram> external_bin;
  std::string desktop_entry;  // the Linux desktop entry of the installed application
};

// The application's identifier (its data folder's name, the journals' application id).
inline constexpr const char* kAppIdentifier = "com.calbrest.vesperlyn";

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowSettings> windows;
  frontend_assets::SecuritySettings security;
  bool tray_icon = false;
  bool private_window_system_api = false;
  bool global_shell_object = false;
  frontend_assets::BuildSettings build;
  BundleSettings bundle;
  std::vector<std::string> plugin_configuration;  // empty
};

struct WindowIcon {
  uint32_t width = 0;
  uint32_t height = 0;
  std::span<const uint8_t> rgba;
};

struct ApplicationContext {
  AppConfiguration config;
  std::shared_ptr<const frontend_assets::FrontendAssetTable> assets;
  WindowIcon default_window_icon;
  std::optional<WindowIcon> dev_app_icon;  // none
  std::optional<WindowIcon> tray_icon;     // none
  PackageIdentity package;
  std::shared_ptr<const window_grants::AccessChecker> permissions;
  std::vector<std::string> plugin_scripts;  // none
  bool isolation = false;
};

ApplicationContext build_application_context(std::shared_ptr<const frontend_assets::FrontendAssetTable> assets);

// The built-in table behind a handle the context can hold.
std::shared_ptr<const frontend_assets::FrontendAssetTable> builtin_asset_handle();

WindowIcon default_window_icon();

// The shell's form of a configured window (an app page URL, the sizes, hidden at start ...).
shell::WindowConfig to_window_config(const WindowSettings& settings);
std::vector<shell::WindowConfig> initial_window_configs(const ApplicationContext& context);

// The application data directory the context's bundle identifier names, below `base`.
std::filesystem::path data_dir_for(const std::filesystem::path& base, const ApplicationContext& context);

}  // namespace app_context

namespace app_context {
// Builds the context on a thread of its own with an 8 MiB stack and joins it, as the entry does.
ApplicationContext build_application_context_on_own_thread(
    std::shared_ptr<const frontend_assets::FrontendAssetTable> assets);
}  // namespace app_context

namespace app_context {
// Where a shipped helper program lives: beside the main program's own executable.
core::Result<std::filesystem::path> helper_program_path(std::string_view file_name);
}  // namespace app_context

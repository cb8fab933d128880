/*
 * Builds the fixed description of the application and translates it for the code that uses it.
 * build_application_context fills in the window, bundle, security and package settings and
 * attaches the permissions, icon and asset table; the variant on its own thread does the same on a
 * larger stack. From the finished context, initial_window_configs derives what the shell needs to
 * open windows, and data_dir_for the place for the program's data. The version parser and the
 * helper program lookup stand on their own.
 */
#include "app_context/application_context.h"

#include <charconv>

#include "app_context/generated_context.h"
#include "core/stack_thread.h"
#include "shell/origin.h"

namespace app_context {

namespace {

WindowSettings main_window_settings() {
  WindowSettings w;
  w.label = "main";
  // Windows without this flag are left out of initial_window_configs.
  w.create = true;
  w.url = "index.html";
  w.title = "Vesperlyn";
  w.inner_size = {1280, 820};
  w.min_inner_size = Size{900, 640};
  w.center = false;
  w.visible = false;  // shown by the start-up code once the front end has painted
  w.focus = true;
  w.title_bar_style = TitleBarStyle::Overlay;
  w.hidden_title = true;
  w.traffic_light_position = Position{14, 22};
  w.accept_first_mouse = true;
  w.background_color = Rgba{246, 246, 246, 255};
  w.drag_drop_enabled = false;
  w.zoom_hotkeys_enabled = false;
  return w;
}

BundleSettings bundle_settings() {
  BundleSettings b;
  // The macOS icon family and the Windows icon file have no Linux use; the desktop entry names the
  // PNG icons instead.
  b.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png"};
  // Each helper is listed as a pair: its path under binaries/ and its bare name.
  for (const char* name :
       {"vesperlyn-mcp", "calbrest-update-helper", "calbrest-download-helper", "calbrest-crash-helper",
        "vesperlyn-diarize"})
    b.external_bin.push_back({std::string("binaries/") + name, name});
  // Desktops match a running window to this entry by StartupWMClass, so it has to equal the
  // window's class.
  b.desktop_entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Vesperlyn\n"
      "Exec=vesperlyn_app\n"
      "Icon=com.calbrest.vesperlyn\n"
      "Categories=AudioVideo;Audio;Office;\n"
      "StartupWMClass=vesperlyn_app\n"
      "Terminal=false\n";
  return b;
}

// Reads one version number whole. "0" is valid, while an empty text, a leading zero as in "01", a
// sign, trailing characters and a value beyond 64 bits all give nothing.
std::optional<uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part is cut off first because it may contain a dash: "1.2.3-rc.1+a-b" gives build
  // "a-b" and then pre "rc.1". The pre part must go before the dots are searched, as it may
  // contain dots too.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    v.build = std::string(text.substr(plus + 1));
    if (v.build.empty()) return std::nullopt;
    text = text.substr(0, plus);
  }
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  const size_t a = text.find('.');
  // Without a first dot there is no second one to look for, and the missing position is passed on
  // to the check below.
  const size_t b = a == std::string_view::npos ? a : text.find('.', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  auto major = number(text.substr(0, a));
  auto minor = number(text.substr(a + 1, b - a - 1));
  auto patch = number(text.substr(b + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::shared_ptr<const frontend_assets::FrontendAssetTable> builtin_asset_handle() {
  // The built-in table lives as long as the process; the handle owns nothing.
  return std::shared_ptr<const frontend_assets::FrontendAssetTable>(&frontend_assets::builtin_assets(),
                                                                   [](const frontend_assets::FrontendAssetTable*) {});
}

WindowIcon default_window_icon() {
  const auto px = generated::window_icon_rgba();
  // The icon holds a view of the generated pixels, not a copy. At 32 by 32 with four bytes each,
  // that is 4096 bytes.
  return WindowIcon{32, 32, std::span<const uint8_t>(px.data(), px.size())};
}

ApplicationContext build_application_context(std::shared_ptr<const frontend_assets::FrontendAssetTable> assets) {
  ApplicationContext ctx;
  AppConfiguration& c = ctx.config;
  c.product_name = "Vesperlyn";
  c.version = "0.2.1";
  c.identifier = kAppIdentifier;
  c.windows = {main_window_settings()};
  c.security = frontend_assets::security_settings();
  c.build = frontend_assets::BuildSettings{};
  c.bundle = bundle_settings();
  // The result is dereferenced directly, so the version text above must stay a full three-part
  // version.
  ctx.package = PackageIdentity{"Vesperlyn", *parse_semver(c.version), "", "", "vesperlyn_app"};
  ctx.permissions = std::make_shared<const window_grants::AccessChecker>(window_grants::build_access_checker());
  ctx.default_window_icon = default_window_icon();
  ctx.assets = std::move(assets);
  return ctx;
}

ApplicationContext build_application_context_on_own_thread(
    std::shared_ptr<const frontend_assets::FrontendAssetTable> assets) {
  auto built = core::run_on_stack<ApplicationContext>(
      8u << 20, [assets] { return build_application_context(assets); }, "no thread");
  if (built && *built) return std::move(**built);
  return build_application_context(std::move(assets));  // no thread, or it failed: build here
}

// Settings without a line here, such as title_bar_style, do not reach the shell through this
// conversion.
shell::WindowConfig to_window_config(const WindowSettings& s) {
  shell::WindowConfig w;
  w.label = s.label;
  // The page's relative name is joined to the app origin, so "index.html" becomes the origin, a
  // slash and "index.html".
  w.url = shell::kAppOrigin;
  w.url += '/';
  w.url += s.url;
  w.title = s.title;
  w.width = static_cast<int>(s.inner_size.width);
  w.height = static_cast<int>(s.inner_size.height);
  // Without a minimum size the shell's own defaults stay in place.
  if (s.min_inner_size) {
    w.min_width = static_cast<int>(s.min_inner_size->width);
    w.min_height = static_cast<int>(s.min_inner_size->height);
  }
  w.visible = s.visible;
  w.resizable = s.resizable;
  w.decorations = s.decorations;
  w.always_on_top = s.always_on_top;
  w.skip_taskbar = s.skip_taskbar;
  w.transparent = s.transparent;
  w.focus = s.focus;
  w.center = s.center;
  // A transparent window gets no background colour, even if one is set.
  if (s.background_color && !s.transparent) {
    const Rgba& c = *s.background_color;
    w.background = shell::Rgba{c.r, c.g, c.b, c.a};
  }
  return w;
}

std::vector<shell::WindowConfig> initial_window_configs(const ApplicationContext& context) {
  std::vector<shell::WindowConfig> out;
  for (const auto& w : context.config.windows)
    if (w.create) out.push_back(to_window_config(w));
  return out;
}

// The identifier names the directory, so changing it makes the program look for its data somewhere
// else.
std::filesystem::path data_dir_for(const std::filesystem::path& base, const ApplicationContext& context) {
  return base / context.config.identifier;
}

}  // namespace app_context

namespace app_context {

core::Result<std::filesystem::path> helper_program_path(std::string_view file_name) {
  std::error_code ec;
  // The link names the running executable itself, so the result does not depend on the working
  // directory or the search path. A failure comes back through ec instead of being thrown.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return core::fail("Could not locate the application's executable: " + ec.message());
  // The path is only composed; whether the helper exists there is left to the caller.
  return self.parent_path() / file_name;
}

}  // namespace app_context

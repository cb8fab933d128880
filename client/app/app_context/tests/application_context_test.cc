/*
 * Checks the built application context and what it does once plugged into a headless shell. The
 * first tests read the compiled-in values directly; the ContextServices tests run install_schemes
 * and then fetch pages, create windows and call shell operations as a page would. The
 * ContextCommands fixture runs install_context_services instead and calls the installed handlers
 * directly. Locale and start-up window state belongs to the process, not to an App, so the tests
 * that touch it reset it before and after.
 */
#include <gtest/gtest.h>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/native_text.h"
#include "commands/handlers.h"
#include "core/fs.h"
#include "frontend_assets/asset_protocol.h"
#include "frontend_assets/media_stream.h"
#include "locale/locale_state.h"
#include "startup_window/startup_window.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"

#include <fstream>
#include <map>

#include <httplib.h>

#include <fmt/format.h>

namespace app_context {
namespace {

TEST(ApplicationContext, HasTheIdentityAndOneHiddenMainWindow) {
  // This test takes the variant that builds on its own thread; the others call the builder
  // directly, so both ways in are run.
  const auto ctx = build_application_context_on_own_thread(builtin_asset_handle());
  EXPECT_EQ(ctx.config.product_name, "Vesperlyn");
  EXPECT_EQ(ctx.config.version, "0.2.1");
  EXPECT_EQ(ctx.config.identifier, "com.calbrest.vesperlyn");
  EXPECT_EQ(ctx.package.name, "Vesperlyn");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 2, 1, "", ""}));
  EXPECT_EQ(ctx.package.program_name, "vesperlyn_app");
  EXPECT_FALSE(ctx.config.tray_icon);
  EXPECT_FALSE(ctx.config.global_shell_object);
  EXPECT_TRUE(ctx.config.plugin_configuration.empty());
  EXPECT_TRUE(ctx.plugin_scripts.empty());
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.dev_app_icon);

  // ASSERT rather than EXPECT, because the next line indexes the first window and an empty list
  // must end the test.
  ASSERT_EQ(ctx.config.windows.size(), 1u);
  const auto& w = ctx.config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Vesperlyn");
  EXPECT_EQ(w.inner_size.width, 1280);
  EXPECT_EQ(w.inner_size.height, 820);
  ASSERT_TRUE(w.min_inner_size);
  EXPECT_EQ(w.min_inner_size->width, 900);
  EXPECT_EQ(w.min_inner_size->height, 640);
  EXPECT_FALSE(w.max_inner_size);
  // The window starts hidden; the page's first render report is what gets it shown, as
  // OnlyTheMainWindowReportsItsFirstRender checks.
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.focus);
  EXPECT_EQ(w.title_bar_style, TitleBarStyle::Overlay);
  EXPECT_TRUE(w.hidden_title);
  ASSERT_TRUE(w.traffic_light_position);
  EXPECT_EQ(w.traffic_light_position->x, 14);
  EXPECT_EQ(w.traffic_light_position->y, 22);
  EXPECT_EQ(w.background_color, (Rgba{246, 246, 246, 255}));
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.zoom_hotkeys_enabled);
  EXPECT_FALSE(w.theme);

  const auto configs = initial_window_configs(ctx);
  ASSERT_EQ(configs.size(), 1u);
  // The configured URL is a bare "index.html"; the conversion puts it on the app scheme, where the
  // handler of install_schemes can serve it.
  EXPECT_EQ(configs[0].url, "app://localhost/index.html");
  EXPECT_FALSE(configs[0].visible);
  EXPECT_FALSE(configs[0].center);
  // The optional minimum size is flattened into plain fields of the shell's configuration.
  EXPECT_EQ(configs[0].min_width, 900);
  // The folder is the base joined with the bundle identifier, so a changed identifier would move
  // the user's data.
  EXPECT_EQ(data_dir_for("/home/u/.local/share", ctx), "/home/u/.local/share/com.calbrest.vesperlyn");
}

TEST(ApplicationContext, CarriesTheIconHelpersAndPermissions) {
  const auto ctx = build_application_context(builtin_asset_handle());
  EXPECT_EQ(ctx.default_window_icon.width, 32u);
  EXPECT_EQ(ctx.default_window_icon.height, 32u);
  // 32 x 32 pixels of four bytes each make 4096.
  EXPECT_EQ(ctx.default_window_icon.rgba.size(), 4096u);
  EXPECT_EQ(ctx.config.bundle.icons.front(), "icons/32x32.png");
  std::vector<std::string> names;
  for (const auto& h : ctx.config.bundle.external_bin) {
    // The build path and the installed name must agree, since helper_program_path looks a helper
    // up by its bare file name.
    EXPECT_EQ(h.path, "binaries/" + h.file_name);
    names.push_back(h.file_name);
  }
  // Comparing whole vectors fixes the order and the number of helpers as well as their names.
  EXPECT_EQ(names, (std::vector<std::string>{"vesperlyn-mcp", "calbrest-update-helper", "calbrest-download-helper",
                                             "calbrest-crash-helper", "vesperlyn-diarize"}));
  EXPECT_NE(ctx.config.bundle.desktop_entry.find("Exec=vesperlyn_app\n"), std::string::npos);
  ASSERT_TRUE(ctx.permissions);
  // The exact count makes a grant added or dropped by accident show up; change it together with
  // the grants of "main".
  EXPECT_EQ(ctx.permissions->granted_to("main").size(), 99u);
  ASSERT_TRUE(ctx.assets);
  EXPECT_TRUE(ctx.assets->contains("/index.html"));
}

TEST(SemVer, ParsesOnlyWellFormedVersions) {
  // The pre-release part keeps its inner dot, and the build part starts after the plus sign:
  // "rc.1" and "b5".
  EXPECT_EQ(parse_semver("1.20.3-rc.1+b5"), (SemVer{1, 20, 3, "rc.1", "b5"}));
  // In order: nothing at all, no patch number, a leading zero, an empty pre-release, an empty
  // build, letters for numbers, and a fourth number.
  for (const char* bad : {"", "1.2", "01.2.3", "1.2.3-", "1.2.3+", "a.b.c", "1.2.3.4"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(ContextServices, TheShellServesTheFrontEndAndTheAssetScope) {
  vtest::TempDir dir;
  // Declared before the App, which is built on it, so that it is also destroyed after it.
  shell::HeadlessShell shell_;
  app::App app(shell_, dir.path());
  const auto ctx = build_application_context(builtin_asset_handle());
  install_schemes(app, ctx);

  auto page = shell_.fetch("app://localhost/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->mime_type, "text/html");
  // The policy is the one header of a page, so the lines below may read it by position.
  ASSERT_EQ(page->headers.size(), 1u);
  EXPECT_EQ(page->headers[0].first, "Content-Security-Policy");
  // The policy must carry the hashes of the page's scripts, or the web view would refuse to run
  // them inline.
  EXPECT_NE(page->headers[0].second.find(ctx.assets->script_hashes().front()), std::string::npos);
  auto route = shell_.fetch("app://localhost/recordings/abc");
  ASSERT_TRUE(route);
  EXPECT_EQ(route->body, page->body);  // a route of the front end gets the main page
  EXPECT_NE(route->body.find("<title>Vesperlyn</title>"), std::string::npos);

  vtest::TempDir custom;
  std::filesystem::create_directories(custom.path() / "uploads");
  // The stream is a temporary, closed at the end of the statement, so the byte is on disk before
  // the fetch.
  std::ofstream(custom.path() / "uploads" / "a.wav") << "A";
  const std::string uri = "asset://localhost" + (custom.path() / "uploads/a.wav").string();
  // The folder lies outside the application's data directory, so the scope refuses it until it is
  // allowed.
  EXPECT_EQ(shell_.fetch(uri)->status, 403);
  // The handler was registered long before this call; the next fetch succeeds because it shares
  // the scope that is widened here.
  ASSERT_TRUE(allow_asset_directory(app, (custom.path() / "uploads").string(), true));
  EXPECT_EQ(shell_.fetch(uri)->body, "A");
}

// The pages learn a recording's loopback address from the asset scheme's answer, and their policy
// lets the player load it; the address serves the file the scheme serves.
TEST(ContextServices, AnAssetAnswerNamesTheFilesStreamingAddressThePagesMayPlay) {
  vtest::TempDir dir;
  shell::HeadlessShell shell_;
  app::App app(shell_, dir.path());
  // The context is a temporary that dies on this line. The handlers and the guard hold their own
  // shared pointers and copies, so they go on working.
  install_schemes(app, build_application_context(builtin_asset_handle()));
  auto media = app.state.get<frontend_assets::MediaStream>();
  // Needs a machine where the loopback listener can start; without it nothing is managed under
  // this type.
  ASSERT_TRUE(media);

  auto page = shell_.fetch("app://localhost/");
  ASSERT_TRUE(page);
  const std::string policy = page->headers.at(0).second;
  const size_t media_src = policy.find("media-src ");
  ASSERT_NE(media_src, std::string::npos) << policy;
  // Cuts out the one directive, up to its semicolon. If it were the last one, find would give npos
  // and the huge length would be clamped to the end of the text.
  const std::string directive = policy.substr(media_src, policy.find(';', media_src) - media_src);
  // The leading space shows that the origin stands as a source of its own and not as the tail of
  // another.
  EXPECT_NE(directive.find(" " + media->origin()), std::string::npos) << policy;
  // Only the player may load it: no other directive names the listener.
  EXPECT_EQ(policy.find(media->origin()), media_src + directive.find(media->origin())) << policy;

  std::filesystem::create_directories(dir.path() / "uploads" / "m");
  std::ofstream(dir.path() / "uploads" / "m" / "team talk.wav") << "RIFF-team";
  // The file name has a space, so the request spells it %20 while the file on disk does not.
  const std::string path = (dir.path() / "uploads" / "m").string() + "/team%20talk.wav";
  auto answer = shell_.fetch("asset://localhost" + path);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  std::map<std::string, std::string> headers(answer->headers.begin(), answer->headers.end());
  // The subscript gives an empty string when the header is missing, and the next check then fails
  // with a message.
  const std::string address = headers[frontend_assets::kMediaAddressHeader];
  // The address is the listener's origin, then the path in the same escaped form as in the
  // request; what stands between them is left open.
  ASSERT_TRUE(address.starts_with(media->origin() + "/") && address.ends_with(path)) << address;
  // The page and the asset scheme are different origins, so a script can read the address header
  // only when it is exposed by name.
  EXPECT_EQ(headers["Access-Control-Expose-Headers"], frontend_assets::kMediaAddressHeader);
  httplib::Client client("127.0.0.1", media->port());
  // The client already knows host and port, so the origin is cut off and the path alone is
  // requested.
  auto streamed = client.Get(address.substr(media->origin().size()));
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->body, "RIFF-team");
  // A file the scope refuses has no address.
  auto refused = shell_.fetch("asset://localhost" + (dir.path() / "voice.sqlite3").string());
  ASSERT_TRUE(refused);
  for (const auto& [name, value] : refused->headers) EXPECT_NE(name, frontend_assets::kMediaAddressHeader);

  // The end of the run stops the listener before the application goes.
  stop_media_stream(app);
  // The same request that gave 200 above now gets no response at all, which httplib reports as a
  // false result.
  EXPECT_FALSE(client.Get(address.substr(media->origin().size())));
}

}  // namespace
}  // namespace app_context

namespace app_context {
namespace {

// Regression: the grants were built but never consulted, so pages could call no shell operation.
TEST(ContextServices, EachWindowRunsExactlyTheShellOperationsItsGrantsName) {
  vtest::TempDir dir;
  shell::HeadlessShell shell_;
  app::App app(shell_, dir.path());
  install_schemes(app, build_application_context(builtin_asset_handle()));
  // The first four labels have grants; "onboarding" shows an app page as well but is granted
  // nothing, so the label alone makes the difference.
  for (const char* label : {"main", "meeting-notice", "recorder", "recording-popover", "onboarding"}) {
    shell::WindowConfig w;
    w.label = label;
    w.url = "app://localhost/index.html";
    ASSERT_TRUE(shell_.create_window(w));
  }
  // A page outside the app scheme reaches the guard as a remote origin.
  shell::WindowConfig remote;
  remote.label = "blank";
  remote.url = "about:blank";
  ASSERT_TRUE(shell_.create_window(remote));
  // Stands in for the application's own commands, which do not pass through the operation guard.
  shell_.set_command_handler([](shell::CommandRequest r) {
    r.reply->resolve("\"ran\"");
    return true;
  });
  auto run = [&](const std::string& window, const std::string& module, const std::string& name) {
    // The dialog operations need an answer waiting, since nobody is there to choose a file. Empty
    // answers will do: the test asks only whether the call was let through.
    shell_.queue_save_answer(std::nullopt);
    shell_.queue_open_answer({});
    auto c = shell_.invoke_shell(window, module, name);
    // The outcome arrives through the shell's queue, so it must be drained before the outcome is
    // read.
    shell_.run_until_idle();
    EXPECT_TRUE(c->outcome());
    return c->outcome().value_or(shell::CallOutcome{});
  };
  // `main` is the expected answer for the main window and `others` for the three other granted
  // ones. {"dialog", "open", true, false} thus passes on "main", while "recorder" gets:
  // dialog.open not allowed on window "recorder".
  struct Case {
    const char* module;
    const char* name;
    bool main, others;
  } cases[] = {
      {"dialog", "open", true, false},       {"dialog", "save", true, true},
      {"dialog", "message", false, false},   {"dialog", "confirm", false, false},
      {"clipboard", "write_text", false, false}, {"notification", "notify", false, false},
      {"autostart", "enable", false, false}, {"global_shortcut", "register", false, false},
      {"window", "minimize", true, true},    {"window", "toggle_maximize", true, true},
      {"window", "is_visible", true, true},  {"window", "show", false, false},
      {"window", "set_focus", false, false}, {"window", "set_size", false, false},
      {"app", "version", true, true},        {"app", "hide", false, false},
  };
  // Sixteen operations on four windows give 64 calls, each let through or refused with the exact
  // text.
  for (const auto& c : cases)
    for (const char* w : {"main", "meeting-notice", "recorder", "recording-popover"}) {
      const bool granted = std::string(w) == "main" ? c.main : c.others;
      const auto out = run(w, c.module, c.name);
      EXPECT_EQ(out.ok, granted) << w << " " << c.module << "." << c.name << ": " << out.value.dump();
      if (!granted) {
        EXPECT_EQ(out.value, fmt::format("{}.{} not allowed on window \"{}\"", c.module, c.name, w));
      }
    }
  // These values come from page_bridge_settings: the package's version numbers and its name.
  EXPECT_EQ(run("main", "app", "version").value, "0.2.1");
  EXPECT_EQ(run("recorder", "app", "name").value, "Vesperlyn");
  // Another label, or a page that is not ours, gets no shell operation; our commands still run.
  EXPECT_EQ(run("onboarding", "window", "minimize").value, "window.minimize not allowed on window \"onboarding\"");
  EXPECT_EQ(run("blank", "app", "version").value, "app.version not allowed on window \"blank\"");
  // The window that was just refused a shell operation still gets its command answered.
  auto command = shell_.invoke("onboarding", "voice_ping");
  shell_.run_until_idle();
  ASSERT_TRUE(command->outcome());
  EXPECT_EQ(command->outcome()->value, "ran");
}

// Regression: the main window flashed the theme's grey and had no icon.
TEST(ContextServices, TheMainWindowGetsItsBackgroundColourAndTheDefaultIcon) {
  vtest::TempDir dir;
  shell::HeadlessShell shell_;
  app::App app(shell_, dir.path());
  const auto ctx = build_application_context(builtin_asset_handle());
  // Must run before the window is created, since it hands the shell the default icon the window is
  // logged with.
  install_schemes(app, ctx);
  const auto configs = initial_window_configs(ctx);
  ASSERT_EQ(configs.size(), 1u);
  // The configured colour has to survive the change from the context's Rgba to the shell's own
  // type, alpha included.
  EXPECT_EQ(configs[0].background, (shell::Rgba{246, 246, 246, 255}));
  ASSERT_TRUE(shell_.create_window(configs[0]));
  const auto created = shell_.log("window_created");
  ASSERT_EQ(created.size(), 1u);
  // The log shows what the shell received at creation, so a colour lost after the conversion is
  // caught too.
  EXPECT_EQ(created[0].detail["background"], core::json::Value::array({246, 246, 246, 255}));
  EXPECT_EQ(created[0].detail["icon"], (core::json::Value{{"width", 32}, {"height", 32}}));
}

TEST(HelperPrograms, AreLookedForBesideTheMainProgram) {
  auto p = helper_program_path("calbrest-update-helper");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->filename(), "calbrest-update-helper");
  // The link names the running test program, so the expected folder is the test's own and the
  // helper need not exist there.
  EXPECT_EQ(p->parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

}  // namespace
}  // namespace app_context

namespace app_context {
namespace {

// The page's locale and start-up commands, answered by the typed calls the context installs.
class ContextCommands : public ::testing::Test {
 protected:
  // The order matters: old state is cleared, the environment is replaced, and the windows and
  // handlers exist before initialize gets hooks that act on them.
  void SetUp() override {
    locale::reset_locale_state_for_tests();
    locale::LocaleEnvironment e;
    // A fixed LANG makes the system tag "en-US" on every machine; the other variables look unset,
    // so the tester's own settings play no part.
    e.env = [](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LANG") return "en_US.UTF-8";
      return std::nullopt;
    };
    locale::set_locale_environment(e);
    // The event goes to the page of each window: one page here.
    ASSERT_TRUE(shell_.create_window({.label = "main", .url = "app://localhost/index.html"}));
    ASSERT_TRUE(shell_.create_window({.label = "recorder", .url = "about:blank"}));
    install_context_services(app);
    locale::initialize(dir.path(), locale_hooks(app));
  }
  // The replaced environment and the chosen preference would otherwise leak into later tests of
  // the same process.
  void TearDown() override { locale::reset_locale_state_for_tests(); }

  // Calls one handler as the page of `window` would and returns its answer. The callback writes to
  // a local, so the handler has to answer before it returns.
  core::Result<app::Json> answer(const commands::Handler& handler, app::Json values, std::string window = "main") {
    app::CallArgs args;
    args.values = std::move(values);
    args.window = std::move(window);
    std::optional<core::Result<app::Json>> got;
    EXPECT_TRUE(handler) << "the handler is not installed";
    // EXPECT_TRUE records the failure but goes on, so an empty handler must be turned away before
    // the call.
    if (!handler) return core::fail("no handler");
    handler(app, args, [&](core::Result<app::Json> r) { got = std::move(r); });
    EXPECT_TRUE(got) << "the handler did not answer at once";
    return got.value_or(core::fail("no answer"));
  }
  // Payloads of the locale events emitted so far, oldest first as the log holds them; emits of
  // other events are passed over.
  std::vector<app::Json> locale_events() const {
    std::vector<app::Json> out;
    for (const auto& e : shell_.log("emit"))
      if (e.detail.value("event", "") == "vesperlyn:locale") out.push_back(e.detail.value("payload", app::Json()));
    return out;
  }

  // The order of these members counts: the App's initializer uses the directory and the shell, and
  // both must outlive it.
  vtest::TempDir dir;
  shell::HeadlessShell shell_;
  app::App app{shell_, dir.path()};
};

TEST_F(ContextCommands, SettingThePreferenceStoresItAnnouncesItAndRelabelsTheShell) {
  auto& h = commands::handlers(app);
  auto set = answer(h.voice_set_locale_preference, {{"preference", "ru"}});
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*set, "ru");
  EXPECT_EQ(*answer(h.voice_locale_preference, app::Json::object()), "ru");
  auto events = locale_events();
  ASSERT_EQ(events.size(), 1u);
  // The first change after a reset has revision 1, and the system tag is "en_US.UTF-8" from the
  // fixture without its encoding.
  EXPECT_EQ(events[0], (app::Json{{"preference", "ru"}, {"systemTag", "en-US"}, {"revision", 1}}));
  // The title changed through the set_window_title hook, although the recorder's page is not one
  // of ours.
  EXPECT_EQ(shell_.window_title("recorder"), locale::translate("ru", "native.window.recording"));
  // The native texts follow the locale the page chose.
  EXPECT_EQ(app::current_locale(app), "ru");
  EXPECT_EQ(app::translate(app, "ru", "native.tray.open"), locale::translate("ru", "native.tray.open"));
  // With the system tag unchanged, the state asked for is the same as the payload announced,
  // revision included.
  EXPECT_EQ(*answer(h.voice_locale_state, app::Json::object()), events[0]);
  EXPECT_EQ(*answer(h.voice_system_locale, app::Json::object()), "en-US");
  EXPECT_EQ(*answer(h.voice_refresh_locale, app::Json::object()), "en-US");
  EXPECT_EQ(locale_events().size(), 1u) << "an unchanged system tag is not announced";
  // Anything unknown is "system", as the stored file says.
  EXPECT_EQ(*answer(h.voice_set_locale_preference, {{"preference", "fr"}}), "system");
  // Compares the exact bytes, with two-space indentation and no newline at the end; "fr" itself is
  // never written.
  EXPECT_EQ(*core::fs::read_file(dir.path() / "locale.json"), "{\n  \"preference\": \"system\"\n}");
}

TEST_F(ContextCommands, OnlyTheMainWindowReportsItsFirstRender) {
  // Whether the window was shown is remembered for the process, so an earlier test could make the
  // check below pass by itself.
  startup_window::reset_for_tests();
  auto& h = commands::handlers(app);
  // The label goes in as the calling window, which is what the refusal rests on.
  auto refused = answer(h.voice_frontend_committed, app::Json::object(), "recorder");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, startup_window::kOnlyMainText);
  ASSERT_TRUE(answer(h.voice_frontend_committed, app::Json::object(), "main"));
  EXPECT_TRUE(startup_window::window_shown());
  startup_window::reset_for_tests();
}

// Without the asset scope there is nothing to widen.
TEST_F(ContextCommands, WideningTheAssetScopeBeforeItIsInstalledIsRefused) {
  // The fixture installs the commands but not the schemes, so app.state holds no scope and the
  // call returns an error instead of using a null pointer.
  auto allowed = allow_asset_directory(app, dir.path().string(), true);
  ASSERT_FALSE(allowed);
  EXPECT_EQ(allowed.error().message, "Asset scope is not installed");
}

}  // namespace
}  // namespace app_context

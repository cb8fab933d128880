// The front end in a real browser: headless Chromium loads the page from a loopback server that
// answers from the compiled-in asset table with the page's content security policy, and a small
// bridge script forwards the page's invoke() calls to the real command table over a headless shell.
// Skipped where Chromium is not installed.
#include <atomic>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_runtime/service_state.h"
#include "app_setup/router_wiring.h"
#include "app_setup/startup_flags.h"
#include "commands/dispatch.h"
#include "core/process.h"
#include "frontend_assets/app_pages.h"
#include "locale/locale_state.h"
#include "shell/headless/headless_shell.h"
#include "startup_window/startup_window.h"
#include "testing/temp_dir.h"

namespace frontend_assets {
namespace {

using namespace std::chrono_literals;

// Stands in for the program's own bridge. A call resolves or rejects with the command's value
// according to ok, and listen hands back an empty unsubscribe function, so no events reach the
// page. The committed flag is set whether the command succeeded or failed; the extra catch keeps a
// failure from counting as unhandled on that side chain, while the page still gets the original
// promise.
constexpr const char* kBridge = R"js(
window.__VESPERLYN__ = {
  invoke(name, args) {
    return fetch('/__test/invoke', { method: 'POST', body: JSON.stringify({ name, args }) })
      .then((r) => r.json())
      .then((o) => (o.ok ? o.value : Promise.reject(o.value)));
  },
  listen() { return () => {}; },
};
// The page is done once its first render has been reported and the library has said what it
// holds; then the bridge hands the page as it stands to the test.
{
  let committed = false;
  const invoke = window.__VESPERLYN__.invoke;
  window.__VESPERLYN__.invoke = (name, args) => {
    const answer = invoke(name, args);
    if (name === 'voice_frontend_committed') answer.finally(() => { committed = true; }).catch(() => {});
    return answer;
  };
  const poll = setInterval(() => {
    const state = document.getElementById('recordings-state');
    if (!committed || !state || state.dataset.state === 'pending') return;
    clearInterval(poll);
    fetch('/__test/done', { method: 'POST', body: document.documentElement.outerHTML });
  }, 20);
}
)js";

// Takes the first of the listed paths that this user may execute; with none, the caller skips the
// test.
std::optional<std::filesystem::path> chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  return std::nullopt;
}

// The answer of an injected command; the limit is only for a handler that never answers.
std::optional<shell::CallOutcome> answer_of(const shell::HeadlessCall& call) {
  // Looks every 10 ms and gives up after two minutes, returning an empty outcome that callers must
  // check.
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (!call.outcome() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return call.outcome();
}

// The text between the element with `id` and its closing tag, and its data-state.
std::pair<std::string, std::string> element(const std::string& dom, const std::string& id) {
  // Plain text search, not an HTML parser. For <p id="x" data-state="ok">3 items</p> and the id x
  // it returns "3 items" and "ok"; an id that does not occur gives two empty strings.
  const auto at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return {};
  const auto state_at = dom.find("data-state=\"", at);
  const auto gt = dom.find('>', at);
  std::string state;
  // The attribute counts only if it lies before the end of this tag, so the state of a later
  // element is not picked up. 12 is the length of the searched text up to and including the quote.
  if (state_at != std::string::npos && state_at < gt) state = dom.substr(state_at + 12, dom.find('"', state_at + 12) - state_at - 12);
  // The text ends at the next tag of any kind, so text inside or after a nested element is left
  // out.
  const auto end = dom.find('<', gt);
  return {dom.substr(gt + 1, end - gt - 1), state};
}

TEST(FrontendPage, ShowsTheStatusAndTheRecordingsListThroughTheCommandTable) {
  const auto browser = chromium();
  if (!browser) GTEST_SKIP() << "chromium is not installed";

  vtest::TempDir data;
  vtest::TempDir profile;
  shell::HeadlessShell shell_;
  app::App app(shell_, data.path());
  app_context::install_context_services(app);
  app_setup::install_router_commands(app);
  app.state.manage(std::make_shared<app::Workspace>(app::Workspace{data.path()}));
  // This state and the two below belong to the process and not to the app object, so what an
  // earlier test left in it has to be cleared first.
  app_setup::clear_database_open_blocked_for_tests();
  startup_window::reset_for_tests();
  locale::reset_locale_state_for_tests();
  locale::LocaleEnvironment env = locale::default_locale_environment();
  // Answers for LANG alone, which keeps the locale settings of the machine out of the test. The
  // page is later expected to carry lang="en".
  env.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LANG") return "en_GB.UTF-8";
    return std::nullopt;
  };
  locale::set_locale_environment(env);
  locale::initialize(data.path());
  shell_.set_command_handler([&app](shell::CommandRequest r) { return commands::dispatch_command(app, std::move(r)); });

  const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
  // The shell's loop needs a thread of its own because this one waits for the browser; quit
  // further down lets it return and be joined.
  std::thread main_loop([&] {
    shell::WindowConfig main = app_context::initial_window_configs(context).front();
    (void)shell_.run({main}, [] { return core::Status{}; });
  });

  httplib::Server server;
  server.Get(R"(/__test/bridge\.js)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBridge, "text/javascript");
  });
  // Set on a server thread and read on the test's thread.
  std::atomic<bool> commit_answered{false};
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::optional<std::string> dom;  // guarded by done_mu
  server.Post("/__test/done", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(done_mu);
      // Keeps the first report, so a later one cannot replace the page under examination.
      if (!dom) dom = req.body;
    }
    done_cv.notify_all();
    res.status = 204;
  });
  server.Post("/__test/invoke", [&](const httplib::Request& req, httplib::Response& res) {
    auto call = core::json::parse(req.body);
    // Stays the answer when the body is not a JSON object and also when the command gives no
    // outcome in time; the bridge turns it into a rejection.
    core::json::Value answer{{"ok", false}, {"value", "bad request"}};
    if (call && call->is_object()) {
      // A call without arguments arrives without "args", since JSON.stringify drops undefined
      // members; an empty object takes its place.
      auto pending = shell_.invoke("main", call->value("name", ""), call->value("args", core::json::Value::object()));
      if (auto outcome = answer_of(*pending)) {
        answer = {{"ok", outcome->ok}, {"value", outcome->value}};
        // Counts a successful commit only. The bridge's own flag is also set by a failed one, so
        // the page settling is no proof of success.
        if (outcome->ok && call->value("name", "") == "voice_frontend_committed") commit_answered = true;
      }
    }
    res.set_content(core::json::write_compact(answer), "application/json");
  });
  // Registered last: routes are tried in order of registration, and this pattern would also match
  // the bridge's address.
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    auto r = serve_app_page(*context.assets, context.config.security, shell::SchemeRequest{"GET", "", req.path});
    if (r.mime_type == "text/html") {
      // The bridge goes in as a classic script ahead of the first module script. Modules wait
      // until the document is parsed, so the bridge is installed when they run. It is loaded by
      // address because the policy admits scripts from the page's own origin, while an inline one
      // without the nonce would be refused.
      const std::string tag = "<script type=\"module\"";
      if (auto at = r.body.find(tag); at != std::string::npos)
        r.body.insert(at, "<script src=\"/__test/bridge.js\"></script>\n  ");
    }
    res.status = r.status;
    // Passing the headers on is what makes the browser enforce the page policy.
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.mime_type);
  });
  // Binding first makes the port known before the browser's command line is put together.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread http([&] { server.listen_after_bind(); });

  core::process::SpawnOptions o;
  o.program = *browser;
  o.args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile.path().string(),
            "http://127.0.0.1:" + std::to_string(port) + "/"};
  // Chromium does not start as root with its sandbox on.
  if (::geteuid() == 0) o.args.insert(o.args.begin(), "--no-sandbox");
  // Replaces the environment and points HOME at the temporary profile, so the user's own browser
  // settings play no part.
  o.env = {"HOME=" + profile.path().string(), "PATH=/usr/bin:/bin"};
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  o.new_process_group = true;
  auto child = core::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  // The page's own report, or the browser's end; the limit is only for a page that never settles.
  bool browser_ended = false;
  const auto deadline = std::chrono::steady_clock::now() + 5min;
  for (;;) {
    {
      std::unique_lock lock(done_mu);
      // Wakes at once for a report and otherwise every 200 ms, so that the browser's exit and the
      // deadline get checked too. The lock is released before the process is looked at.
      if (done_cv.wait_for(lock, 200ms, [&] { return dom.has_value(); })) break;
    }
    auto exited = child->wait(0ms);
    browser_ended = exited && *exited;
    if (browser_ended || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!browser_ended) (void)child->terminate(5s);
  // The handlers refer to locals of this test, so the server is stopped and its thread joined
  // before those are read or go away.
  server.stop();
  http.join();

  // What the page shows must be what the commands answer.
  auto direct = shell_.invoke("main", "voice_api", {{"path", "memos?view=list"}, {"method", "GET"}, {"body", nullptr}});
  // Has to come before quit, since the shell's loop must still be running to answer.
  const auto direct_answer = answer_of(*direct);
  shell_.quit(0);
  main_loop.join();
  app.tasks.shutdown();
  locale::reset_locale_state_for_tests();

  std::lock_guard lock(done_mu);
  ASSERT_TRUE(dom) << (browser_ended ? "the browser ended before the page settled" : "the page did not settle in 5 min");
  const std::string& page = *dom;
  // The program's state is in Settings, not in the sidebar; the page took the locale it was given.
  EXPECT_EQ(page.find("status-app"), std::string::npos) << page;
  EXPECT_NE(page.find("<html lang=\"en\""), std::string::npos) << page.substr(0, 200);
  ASSERT_TRUE(direct_answer);
  const auto recordings = element(page, "recordings-state");
  RecordProperty("recordings_state", recordings.first);
  // Either outcome will do as long as page and command agree: on success the list's state is "ok",
  // on failure the page shows the command's error text with the state "error".
  if (direct_answer->ok) {
    EXPECT_EQ(recordings.second, "ok") << page;
  } else {
    EXPECT_EQ(recordings, (std::pair<std::string, std::string>{direct_answer->value.get<std::string>(), "error"}));
  }
  // The page's first-render report got through, and the hidden main window is now shown.
  EXPECT_TRUE(commit_answered);
  EXPECT_TRUE(startup_window::window_shown());
  startup_window::reset_for_tests();
}

}  // namespace
}  // namespace frontend_assets

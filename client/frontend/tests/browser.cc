/*
 * Runs an HTTP server on its own thread, starts a headless Chromium against it and blocks until
 * the page posts its report, the browser exits or the time limit passes. The request handlers hand
 * the report to the waiting caller through one optional guarded by a mutex, with a condition
 * variable to wake the caller. The port is bound before the browser is spawned, because the
 * address on its command line contains it. On the way out the browser is ended first if it still
 * runs, and then the server is stopped and its thread joined.
 */
#include "browser.h"

#include <httplib.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app_context/application_context.h"
#include "core/process.h"
#include "frontend_assets/app_pages.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace frontend_test {

// Answers the first of these paths that this user may execute, in the order listed; nullopt lets
// the caller decide what a machine without a browser means.
std::optional<std::filesystem::path> chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  return std::nullopt;
}

namespace {

using namespace std::chrono_literals;

// Browsers refuse a module script served without a JavaScript type, so ".js" must not fall through
// to the default. The comparison is case-sensitive: "a.JS" goes out as application/octet-stream.
std::string mime_of(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "application/octet-stream";
}

}  // namespace

core::Result<std::string> run_page(const std::filesystem::path& browser, const std::filesystem::path& test_dir,
                                   const std::string& page, std::chrono::milliseconds limit) {
  // The handlers capture this, the mutex and the report by reference, so all of them are declared
  // before the server and outlive it.
  const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
  std::mutex mu;
  std::condition_variable reported_cv;
  std::optional<std::string> report;  // guarded by mu

  httplib::Server server;
  server.Post("/__test/done", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      // The first report wins; a second post still gets its 204 but changes nothing.
      if (!report) report = req.body;
    }
    reported_cv.notify_all();
    res.status = 204;
  });
  // httplib tries handlers in the order they were registered, so this one has to come before the
  // "/.*" route, which would otherwise take the test files' paths too.
  server.Get(R"(/__test/([A-Za-z0-9_.-]+))", [&](const httplib::Request& req, httplib::Response& res) {
    const auto file = test_dir / req.matches[1].str();
    std::ifstream in(file, std::ios::binary);
    if (!in) {
      res.status = 404;
      return;
    }
    std::ostringstream s;
    s << in.rdbuf();
    res.set_content(s.str(), mime_of(file));
  });
  server.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    // Only this route applies the app's security configuration; files from `test_dir` go out with
    // just their content type.
    auto r = frontend_assets::serve_app_page(*context.assets, context.config.security,
                                             shell::SchemeRequest{"GET", "", req.path});
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.mime_type);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::fail("cannot bind a loopback port");
  std::thread http([&] { server.listen_after_bind(); });
  // Covers every return below, including a failed spawn: destroying a std::thread that is still
  // joinable ends the whole process. The stop has to precede the join, because listen_after_bind
  // returns only once the server is stopped.
  struct StopServer {
    httplib::Server& server;
    std::thread& http;
    ~StopServer() {
      server.stop();
      http.join();
    }
  } stop_server{server, http};

  vtest::TempDir profile;
  core::process::SpawnOptions o;
  o.program = browser;
  o.args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--window-size=1280,800",
            "--user-data-dir=" + profile.path().string(), "http://127.0.0.1:" + std::to_string(port) + page};
  // Chromium refuses to start as root with its sandbox on, as in many containers. The flag goes to
  // the front so that the address stays the last argument.
  if (::geteuid() == 0) o.args.insert(o.args.begin(), "--no-sandbox");
  o.env = {"HOME=" + profile.path().string(), "PATH=/usr/bin:/bin"};
  // Chromium talks a lot on its standard error; nobody reads it while the page runs.
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  o.new_process_group = true;  // its helper processes go with it
  auto child = core::process::Child::spawn(o);
  if (!child) return std::unexpected(child.error());

  // The report, or the browser's end, whichever comes first.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<core::process::ExitStatus> ended;
  for (;;) {
    {
      std::unique_lock lock(mu);
      // The predicate is tested before sleeping, so a report posted between two rounds is seen at
      // once. The 200 ms bound how late the browser's own exit is noticed.
      if (reported_cv.wait_for(lock, 200ms, [&] { return report.has_value(); })) break;
    }
    // A poll that does not block. A failed wait counts as "still running", so the loop then goes
    // on until a report or the deadline.
    auto exited = child->wait(0ms);
    if (exited && *exited) {
      ended = **exited;
      break;
    }
    // Checked after the wait, so a run can exceed `limit` by about one 200 ms round, and even a
    // limit of zero gives the page one round.
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  // Also reached after a successful report, since the browser does not quit when the page is done.
  if (!ended) (void)child->terminate(5s);
  std::lock_guard lock(mu);
  // Looked at before `ended`: a page may post its report just before the browser exits, after the
  // last wait timed out, and that run still succeeds.
  if (report) return *report;
  if (ended) return core::fail("the browser ended before the page reported");
  // Whole seconds, rounded down: a limit of 1500 ms reads "1 s".
  return core::fail("the page did not report within " + std::to_string(limit.count() / 1000) + " s");
}

}  // namespace frontend_test

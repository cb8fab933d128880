#include "browser.h"

#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app_context/application_context.h"
#include "frontend_assets/app_pages.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace frontend_test {

std::optional<std::filesystem::path> chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"})
    if (::access(p, X_OK) == 0) return std::filesystem::path(p);
  return std::nullopt;
}

namespace {

std::string mime_of(const std::filesystem::path& p) {
  const auto ext = p.extension().string();
  if (ext == ".html") return "text/html";
  if (ext == ".js") return "text/javascript";
  if (ext == ".css") return "text/css";
  return "application/octet-stream";
}

}  // namespace

core::Result<std::string> dump_dom(const std::filesystem::path& browser, const std::filesystem::path& test_dir,
                                   const std::string& page, int budget_ms) {
  const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
  httplib::Server server;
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
    auto r = frontend_assets::serve_app_page(*context.assets, context.config.security,
                                             shell::SchemeRequest{"GET", "", req.path});
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(r.body, r.mime_type);
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return core::fail("cannot bind a loopback port");
  std::thread http([&] { server.listen_after_bind(); });

  vtest::TempDir profile;
  std::vector<std::string> args = {"--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                                   "--disable-component-update", "--disable-sync", "--window-size=1280,800",
                                   "--user-data-dir=" + profile.path().string(),
                                   "--virtual-time-budget=" + std::to_string(budget_ms), "--dump-dom",
                                   "http://127.0.0.1:" + std::to_string(port) + page};
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  vtest::RunOptions o;
  o.timeout = std::chrono::milliseconds(90'000);
  o.env = {"HOME=" + profile.path().string(), "PATH=/usr/bin:/bin"};
  auto run = vtest::run(browser, args, o);
  server.stop();
  http.join();
  if (!run) return core::fail(run.error().message);
  if (run->out.empty()) return core::fail("the browser dumped nothing: " + run->err);
  return run->out;
}

}  // namespace frontend_test

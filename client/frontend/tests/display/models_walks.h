#pragma once
// The Models walks of frontend_views_probe: the page's set-up measuring download sources, a
// download's row saying where the download stands, and the language models' rows with the search
// model: its removal, an answer model's download with its bytes, paused and resumed, and the search
// model's download failing where no server answers.
//
// HoldingProxy stands where the system's HTTPS proxy is: on 127.0.0.1 it takes each connection,
// keeps the first line of its request ("CONNECT host:443 HTTP/1.1") and answers nothing, so each
// probe of a download source waits there until its own time is up or it is stopped.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "core/digest.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "download_http/download_http.h"
#include "local_ai_runtime_packages/install.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"

namespace models_walk {

class HoldingProxy {
 public:
  HoldingProxy() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~HoldingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
    if (listener_ >= 0) ::close(listener_);
  }
  HoldingProxy(const HoldingProxy&) = delete;
  HoldingProxy& operator=(const HoldingProxy&) = delete;

  int port() const { return port_; }

  // {"requests": [first lines, in arrival order], "open": connections the clients still hold}.
  core::json::Value seen() const {
    std::lock_guard lock(mu_);
    core::json::Value lines = core::json::Value::array();
    for (const std::string& l : lines_) lines.push_back(l);
    return core::json::Value{{"requests", lines}, {"open", open_}};
  }

 private:
  struct Conn {
    int fd;
    std::string head;
    bool kept = false;
  };

  void serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listener_, POLLIN, 0}};
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      std::vector<Conn> kept;
      for (size_t i = 1; i < fds.size(); ++i) {
        Conn& c = conns_[i - 1];
        bool closed = false;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buf[1024];
          const ssize_t n = ::read(c.fd, buf, sizeof buf);
          if (n <= 0) closed = true;
          else if (!c.kept) c.head.append(buf, static_cast<size_t>(n));
        }
        if (!c.kept && c.head.find("\r\n") != std::string::npos) {
          c.kept = true;
          std::lock_guard lock(mu_);
          lines_.push_back(c.head.substr(0, c.head.find("\r\n")));
        }
        if (closed) ::close(c.fd);
        else kept.push_back(std::move(c));
      }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) kept.push_back({fd, {}});
      }
      conns_ = std::move(kept);
      std::lock_guard lock(mu_);
      open_ = static_cast<int>(conns_.size());
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<Conn> conns_;  // the serving thread's
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
  int open_ = 0;                    // guarded by mu_
};

// The set-up walk: Models is opened on a computer with no model yet, so the page advises models and
// has their sources measured, which reach the proxy; then the person leaves Models, which stops the
// measuring: the held connection is let go and no later source is asked; the view is shot once the
// person is back.
constexpr const char* kModelsSetup = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__modelsSetup || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__modelsSetup = true;
  const { sleep, frame, until, text, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    location.hash = '#/models';
    report.advised = await until(() => document.querySelector('#view-models .models-guidance'), 15000);
    let seen = await V.invoke('probe_proxy', {});
    for (let i = 0; i < 150 && seen.requests.length === 0; i++) { await sleep(100); seen = await V.invoke('probe_proxy', {}); }
    report.requests_on_models = seen.requests;
    report.text = text(document.getElementById('view-models'));
    // Left: the source being measured lets its connection go, and no other is asked after it, also
    // past the time a whole measuring run takes (eight seconds).
    location.hash = '#/library';
    for (let i = 0; i < 100 && seen.open > 0; i++) { await sleep(100); seen = await V.invoke('probe_proxy', {}); }
    report.released = seen.open === 0;
    report.requests_when_left = seen.requests.length;
    await sleep(9000);
    report.requests_later = (await V.invoke('probe_proxy', {})).requests.length;
    // Back on Models for its picture.
    location.hash = '#/models';
    await until(() => document.querySelector('#view-models .models-guidance'), 15000);
    report.problems = problemsOf(document.getElementById('view-models'));
    report.width = window.innerWidth;
    report.page_width = document.documentElement.scrollWidth;
    await frame();
    await V.invoke('probe_view', { view: 'models-setup' });
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The download walk: Download is pressed on the model the loopback mirror serves, which answers
// "503, try again later"; once the row says where the download stands, its words and place are
// reported and the view is shot; then the download is cancelled.
constexpr const char* kModelsDownload = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__modelsDownload || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__modelsDownload = true;
  const { sleep, frame, until, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    location.hash = '#/models';
    const row = () => document.querySelector(`#view-models .model[data-id="${window.__downloadModel}"]`);
    report.offered = await until(() => row() && row().querySelector('.button.primary'), 15000);
    if (report.offered) {
      row().querySelector('.button.primary').click();
      const detail = () => row() && row().querySelector('.download-detail');
      report.said = await until(() => detail() && /503/.test(detail().textContent) && /127\.0\.0\.1/.test(detail().textContent), 30000);
      const el = detail();
      report.detail = el ? el.textContent : '';
      report.row = row() ? row().textContent : '';
      if (el) {
        el.scrollIntoView({ block: 'center' });
        await sleep(200);
        await frame();
        const r = el.getBoundingClientRect();
        report.left = r.left;
        report.right = r.right;
      }
      report.problems = problemsOf(document.getElementById('view-models'));
      report.width = window.innerWidth;
      report.page_width = document.documentElement.scrollWidth;
      await V.invoke('probe_view', { view: 'models-download' });
      const cancel = row() && [...row().querySelectorAll('.button')].find((b) => !b.classList.contains('primary'));
      if (cancel) cancel.click();
      report.cancelled = await until(() => row() && row().dataset.state !== 'downloading', 20000);
    }
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The search walk's program side, made before the window opens: the language-model runtime in
// place (a stand-in of the server program); the search model's file (small, as the catalogue is
// told) installed and verified; the managed answer model's file on a loopback mirror that sends it
// slowly, with ranges, so its download can be watched, paused and resumed; and a system proxy that
// refuses every connection, so the search model's own download, whose sources are the public
// hubs, fails as with no network.
struct SearchWalk {
  ~SearchWalk() {
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "VESPERLYN_LOCAL_AI_MODEL_BASE_URL"}) ::unsetenv(name);
  }
  std::string search_id{ask_ai_models::kRetrievalEmbeddingModel};
  std::string answer_id{ask_ai_models::kManagedGemmaModel};
  std::optional<ask_ai_models::ScopedCatalogFile> search_file;
  std::optional<ask_ai_models::ScopedCatalogFile> answer_file;
  vtest::LoopbackServer mirror;
  std::optional<vtest::RangedFile> answer_weights;
  vtest::RefusingPort proxy;
  uint64_t answer_bytes = 0;
};

inline core::Status prepare_search_walk(SearchWalk& w, const std::filesystem::path& storage_root,
                                        const std::filesystem::path& out) {
  const std::filesystem::path build = out / "runtime-build";
  std::error_code ec;
  std::filesystem::create_directories(build, ec);
  std::filesystem::remove(build / "llama-server", ec);  // an earlier run's, in the same folder
  TRY(core::fs::write_new_file(build / "llama-server", "#!/bin/sh\nexit 0\n"));
  ::chmod((build / "llama-server").c_str(), 0755);
  TRY(local_ai_runtime_packages::install_local_build(local_ai_runtime::RuntimeComponent::Llm, storage_root,
                                                     local_ai_runtime::HostPlatform::running({"cpu"}, "auto"),
                                                     {build / "llama-server", "1.0.0", "sha512-test"}));
  const std::string search_body(64 * 1024, 'e');
  w.search_file.emplace(w.search_id, "walk-search.gguf", search_body.size(), core::sha256_hex(search_body));
  const auto search = TRY(ask_ai_models::catalog_entry(w.search_id));
  const auto weights = TRY(ask_ai_models::weights_path(search));
  std::filesystem::create_directories(weights.parent_path(), ec);
  TRY(core::fs::write_new_file(weights, search_body));
  TRY(ask_ai_models::resolve_installed_model(w.search_id, ask_ai_models::always_continue()));
  // Six MiB at half a MiB a second: long enough to be seen under way and paused on a loaded machine.
  auto body = vtest::patterned_body(6 * 1024 * 1024, 7);
  w.answer_bytes = body->size();
  w.answer_file.emplace(w.answer_id, "walk-answer.gguf", body->size(), core::sha256_hex(*body));
  const auto answer = TRY(ask_ai_models::catalog_entry(w.answer_id));
  w.answer_weights.emplace(w.mirror, "/" + w.answer_id + "/" + std::string(answer.revision) + "/walk-answer.gguf", body,
                           vtest::RangeKnobs{.bytes_per_second = 512 * 1024});
  download_http::restrict_peers_to_loopback(true);
  ::setenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", w.mirror.url("/").c_str(), 1);
  const std::string proxy = fmt::format("http://127.0.0.1:{}", w.proxy.port());
  ::setenv("https_proxy", proxy.c_str(), 1);
  ::setenv("HTTPS_PROXY", proxy.c_str(), 1);
  return {};
}

// The search walk: the language models' list shows the search model installed, with its size and
// what it is for; Remove takes it away. The answer model's Download shows the bytes as they come
// (shot), Cancel leaves them saved and the button resumes (shot), and the resumed download ends with the
// model installed. The search model's Download then fails where no server answers: its row says so
// in one sentence of the page, and its button tries again (shot).
inline std::string search_walk_script(const SearchWalk& w) {
  return "window.__searchModel = " + core::json::quote(w.search_id) + "; window.__answerModel = " +
         core::json::quote(w.answer_id) + ";" + R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__modelsSearch || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__modelsSearch = true;
  const { sleep, frame, until, text, problemsOf } = window.__walkTools;
  (async () => {
    const report = { steps: [] };
    const row = (id) => document.querySelector(`#models-ai .model[data-id="${id}"]`);
    const words = (el, sel) => { const x = el && el.querySelector(sel); return x && !x.hidden ? x.textContent : ''; };
    const button = (id) => row(id) && row(id).querySelector('.button-row .button');
    const shoot = async (id, view) => {
      row(id).scrollIntoView({ block: 'center' });
      await sleep(200);
      await frame();
      await V.invoke('probe_view', { view });
    };
    location.hash = '#/models';
    const search = window.__searchModel;
    const answer = window.__answerModel;
    report.listed = await until(() => row(search) && row(search).dataset.state === 'installed', 20000);
    report.search_meta = words(row(search), '.memo-meta');
    report.search_name = words(row(search), '.memo-title');
    report.order = [...document.querySelectorAll('#models-ai .model')].map((li) => li.dataset.id);
    if (!report.listed) return V.invoke('probe_report', report);
    report.steps.push('listed');
    button(search).click();
    report.removed = await until(() => row(search) && row(search).dataset.state === 'absent' && row(search).querySelector('.button.primary'), 20000);
    report.removed_button = words(row(search), '.button.primary');
    report.removed_line = words(row(search), '.inline-state');
    if (!report.removed) return V.invoke('probe_report', report);
    report.steps.push('removed');
    // The answer model's bytes as they come: some, not all, of the file.
    row(answer).querySelector('.button.primary').click();
    const under = () => row(answer) && row(answer).dataset.state === 'downloading' && /[1-9]/.test(words(row(answer), '.download-bytes').split(/\s/)[0] || '');
    report.progress = await until(under, 30000);
    report.progress_bytes = words(row(answer), '.download-bytes');
    report.progress_badge = words(row(answer), '.badge');
    report.progress_problems = problemsOf(document.getElementById('view-models'));
    if (!report.progress) return V.invoke('probe_report', report);
    await shoot(answer, 'models-progress');
    report.steps.push('progress');
    [...row(answer).querySelectorAll('.button')].find((b) => !b.classList.contains('primary')).click();
    report.paused = await until(() => row(answer) && row(answer).dataset.state === 'absent' && row(answer).querySelector('.button.primary[data-action="resume"]'), 20000);
    report.paused_bytes = words(row(answer), '.download-bytes');
    report.paused_button = words(row(answer), '.button.primary');
    report.paused_line = words(row(answer), '.inline-state');
    if (!report.paused) return V.invoke('probe_report', report);
    await shoot(answer, 'models-paused');
    report.steps.push('paused');
    row(answer).querySelector('.button.primary').click();
    report.resumed = await until(() => row(answer) && row(answer).dataset.state === 'installed', 60000);
    if (!report.resumed) return V.invoke('probe_report', report);
    report.steps.push('resumed');
    // The search model's download where nothing answers: the page's sentence, and a button that
    // tries again.
    row(search).querySelector('.button.primary').click();
    const failedLine = () => row(search) && row(search).dataset.state === 'absent' && row(search).querySelector('.inline-state[role="alert"]:not([hidden])');
    report.failed = await until(failedLine, 150000);
    report.failure = words(row(search), '.inline-state');
    report.failure_button = words(row(search), '.button.primary');
    report.failure_action = (row(search) && row(search).querySelector('.button.primary') || { dataset: {} }).dataset.action || '';
    report.failure_row = text(row(search));
    if (report.failed) {
      await shoot(search, 'models-search');
      const r = row(search).querySelector('.inline-state').getBoundingClientRect();
      report.left = r.left;
      report.right = r.right;
      report.steps.push('failed');
    }
    report.problems = problemsOf(document.getElementById('view-models'));
    report.width = window.innerWidth;
    report.page_width = document.documentElement.scrollWidth;
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";
}

}  // namespace models_walk

#pragma once
// The Models walks of frontend_views_probe: the page's set-up measuring download sources, and a
// download's row saying where the download stands.
//
// HoldingProxy stands where the system's HTTPS proxy is: on 127.0.0.1 it takes each connection,
// keeps the first line of its request ("CONNECT host:443 HTTP/1.1") and answers nothing, so each
// probe of a download source waits there until its own time is up or it is stopped.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"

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

}  // namespace models_walk

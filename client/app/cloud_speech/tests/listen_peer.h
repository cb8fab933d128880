// The stand-in WebSocket speech service as a real child: its port from the first stdout line, its
// report (one JSON line) once the connection ended. The cloud speech and recording tests share it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace cloud_speech_test {

class ListenPeer {
 public:
  explicit ListenPeer(std::vector<std::string> args = {}) {
    core::process::SpawnOptions o;
    o.program = FAKE_LISTEN_PEER;
    o.args = std::move(args);
    o.stderr_mode = core::process::Stdio::Null;
    auto child = core::process::Child::spawn(o);
    if (!child) std::abort();
    child_.emplace(std::move(*child));
    std::string line;
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
      char c = 0;
      if (::read(child_->stdout_fd(), &c, 1) != 1) break;
      line += c;
    }
    if (!line.starts_with("PORT ")) std::abort();
    port_ = std::stoi(line.substr(5));
  }
  ~ListenPeer() {
    if (child_) (void)child_->terminate(std::chrono::seconds(1));
  }
  ListenPeer(const ListenPeer&) = delete;
  ListenPeer& operator=(const ListenPeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  core::json::Value report() {
    auto out = child_->read_all(std::chrono::seconds(30));
    if (!out) return nullptr;
    // The report is the line that starts with '{'; the announcements some modes make come before.
    const size_t at = out->out.starts_with('{') ? 0 : out->out.find("\n{");
    if (at == std::string::npos) return nullptr;
    const std::string rest = out->out.substr(at == 0 ? 0 : at + 1);
    auto parsed = core::json::parse(rest.substr(0, rest.find('\n')));
    return parsed ? *parsed : core::json::Value(nullptr);
  }
  // Waits (at most `limit`) for the peer to announce `line` on stdout; false when it did not.
  bool wait_for_line(std::string_view line, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char c = 0;
      if (::read(child_->stdout_fd(), &c, 1) != 1) return false;
      if (c != '\n') {
        got += c;
        continue;
      }
      if (got == line) return true;
      got.clear();
    }
  }

 private:
  std::optional<core::process::Child> child_;
  int port_ = 0;
};

}  // namespace cloud_speech_test

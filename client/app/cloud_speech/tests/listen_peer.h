// The stand-in WebSocket speech service as a real child: its port from the first stdout line, its
// report (one JSON line) once the connection ended. The cloud speech and recording tests share it.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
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
    auto parsed = core::json::parse(out->out.substr(0, out->out.find('\n')));
    return parsed ? *parsed : core::json::Value(nullptr);
  }

 private:
  std::optional<core::process::Child> child_;
  int port_ = 0;
};

}  // namespace cloud_speech_test

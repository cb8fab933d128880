#pragma once
// A stand-in for the desktop program's side of the MCP socket: it accepts connections on a Unix
// socket in a private folder and hands each to the test's script, on a thread of its own.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace mcp_test {

// Reads exactly one request frame; empty when the peer closed first.
inline std::string read_frame(int fd) {
  unsigned char head[4];
  size_t got = 0;
  while (got < 4) {
    const ssize_t n = ::recv(fd, head + got, 4 - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  const uint32_t size = (uint32_t(head[0]) << 24) | (uint32_t(head[1]) << 16) | (uint32_t(head[2]) << 8) | head[3];
  std::string body(size, '\0');
  got = 0;
  while (got < size) {
    const ssize_t n = ::recv(fd, body.data() + got, size - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  return body;
}

inline std::string frame(std::string_view payload, std::optional<uint32_t> announced = std::nullopt) {
  const uint32_t n = announced.value_or(static_cast<uint32_t>(payload.size()));
  std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(payload);
  return out;
}

inline void send_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

class AppSocket {
 public:
  using Script = std::function<void(int fd)>;
  // With `owner` (a test run as root), the folder and the listening socket belong to that user, so
  // a bridge run as that user finds them its own.
  explicit AppSocket(Script script, std::optional<uid_t> owner = std::nullopt) : script_(std::move(script)) {
    ::chmod(dir_.path().c_str(), 0700);
    if (owner && ::chown(dir_.path().c_str(), *owner, static_cast<gid_t>(-1)) != 0) return;
    path_ = (dir_.path() / "service.sock").string();
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    // A peer sees the credentials the listener had at listen(); the raw call changes only this
    // thread's effective user, not the whole test program's.
    if (owner && ::syscall(SYS_setresuid, -1, *owner, -1) != 0) return;
    const bool listening =
        ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && ::listen(listener_, SOMAXCONN) == 0;
    if (owner) (void)::syscall(SYS_setresuid, -1, 0, -1);
    if (!listening) return;
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (stop_) {
          ::close(fd);
          return;
        }
        connections_.fetch_add(1);
        workers_.emplace_back([this, fd] {
          script_(fd);
          ::close(fd);
        });
      }
    });
  }
  ~AppSocket() {
    stop_ = true;
    // Shutting down wakes the accept; the descriptor is closed only once nothing uses it.
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    for (auto& w : workers_) w.join();
  }
  const std::string& path() const { return path_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  int connections() const { return connections_.load(); }

 private:
  vtest::TempDir dir_;
  std::string path_;
  Script script_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::vector<std::thread> workers_;
};

}  // namespace mcp_test

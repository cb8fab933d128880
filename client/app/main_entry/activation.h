#pragma once
// Bringing the running instance forward when a second one starts. The first instance listens on a
// per-user Unix socket in a private folder (under $XDG_RUNTIME_DIR, else the 0700 mcp folder of the
// data directory); each side checks with SO_PEERCRED that the other runs as the same user.
//
// Protocol: the client sends "activate\n", the server runs its callback and answers "ok\n".
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include "core/error.h"
#include "core/fs.h"

namespace main_entry {

// The socket path for this data directory, with its private folder made; nothing when no private
// folder can be had or the path does not fit a socket address.
core::Result<std::filesystem::path> activation_socket_path(const std::filesystem::path& data_dir,
                                                           const std::optional<std::filesystem::path>& runtime_dir);

class ActivationServer {
 public:
  // Listens at `socket` (replacing a stale socket there); `on_activate` runs on the server thread.
  static core::Result<std::unique_ptr<ActivationServer>> start(const std::filesystem::path& socket,
                                                               std::function<void()> on_activate);
  ~ActivationServer();
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;

  void stop();
  uint64_t refused_peers() const { return refused_.load(); }

 private:
  ActivationServer() = default;
  void serve();

  std::filesystem::path path_;
  core::fs::UniqueFd listener_;
  core::fs::UniqueFd wake_;  // eventfd that ends the accept loop
  std::function<void()> on_activate_;
  std::atomic<uint64_t> refused_{0};
  std::thread thread_;
};

// Asks the instance listening at `socket` to come forward; waits at most `timeout` for its answer.
core::Status request_activation(const std::filesystem::path& socket,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

}  // namespace main_entry

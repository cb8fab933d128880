/*
 * Derives a socket path from the data directory, serves it on a background thread, and sends the
 * one-line request that makes a running instance run its callback. Both ends turn the path into an
 * address with address_of, check peer_is_us before any protocol byte is exchanged, and collect the
 * other side's line with read_line. start() sets the path, callback, listener and eventfd before
 * it launches the thread, so serve() uses them without a lock. stop() wakes that thread through
 * the eventfd and joins it before removing the socket file.
 */
#include "main_entry/activation.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/digest.h"
#include "core/thread_names.h"
#include "core/unicode.h"

namespace main_entry {

namespace {

constexpr std::string_view kRequest = "activate\n";
constexpr std::string_view kAnswer = "ok\n";

core::Error os_error(int err) { return core::Error(core::os_error_text(err)); }

// The kernel supplies these credentials, so nothing the peer sends can change them. A failed query
// counts as a foreign peer.
bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

core::Result<sockaddr_un> address_of(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The comparison is >= because the copy below includes the terminating NUL: with Linux's
  // 108-byte sun_path, 107 bytes is the longest path that fits.
  if (socket.native().size() >= sizeof(addr.sun_path)) return core::fail("activation socket path is too long");
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size() + 1);
  return addr;
}

// Reads until `want` bytes or a newline arrived, or the timeout passed.
std::string read_line(int fd, std::chrono::milliseconds timeout, size_t want = 64) {
  std::string got;
  // One deadline covers the whole line, so a peer sending single bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (got.size() < want && got.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    // Bytes after the newline are kept, so the callers' exact comparison refuses "activate\n"
    // followed by anything else. The result can exceed `want`: 63 bytes held plus a read of 64
    // gives 127.
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

core::Result<std::filesystem::path> activation_socket_path(const std::filesystem::path& data_dir,
                                                           const std::optional<std::filesystem::path>& runtime_dir) {
  // The path's text is hashed without resolving links, so both instances must spell the data
  // directory alike to meet at one socket. Twenty hex digits keep the folder name short whatever
  // the directory's length.
  const std::string key = core::sha256_hex(core::unicode::sanitize_utf8(data_dir.native())).substr(0, 20);
  std::filesystem::path dir = runtime_dir ? *runtime_dir / ("vesperlyn-" + key) : data_dir / "mcp";
  TRY(core::fs::ensure_private_dir(dir));
  auto path = dir / "activate.sock";
  // Only the length check matters here; the address itself is dropped.
  TRY(address_of(path));
  return path;
}

core::Result<std::unique_ptr<ActivationServer>> ActivationServer::start(const std::filesystem::path& socket,
                                                                        std::function<void()> on_activate) {
  auto addr = TRY(address_of(socket));
  std::unique_ptr<ActivationServer> server(new ActivationServer());
  server->path_ = socket;
  server->on_activate_ = std::move(on_activate);
  server->listener_ = core::fs::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!server->listener_) return core::fail(os_error(errno));
  // A socket left by an earlier run is replaced; anything else at that path is not ours to remove.
  struct stat st{};
  // lstat does not follow links, so a symbolic link here is refused even when it points to a
  // socket.
  if (::lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return core::fail("activation socket path is taken by something else");
    ::unlink(socket.c_str());
  }
  if (::bind(server->listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return core::fail(os_error(errno));
  ::chmod(socket.c_str(), 0600);
  if (::listen(server->listener_.get(), 8) != 0) return core::fail(os_error(errno));
  server->wake_ = core::fs::UniqueFd(::eventfd(0, EFD_CLOEXEC));
  if (!server->wake_) return core::fail(os_error(errno));
  // The raw pointer stays valid because the destructor joins the thread before the members go.
  server->thread_ = std::thread([s = server.get()] {
    core::set_current_thread_name("instance-activation");
    s->serve();
  });
  return server;
}

ActivationServer::~ActivationServer() { stop(); }

// A second call finds no joinable thread and returns. The callback must not call this: it runs on
// the thread being joined.
void ActivationServer::stop() {
  if (!thread_.joinable()) return;
  // An eventfd takes an 8-byte integer. serve() never reads it back, so a wake-up written before
  // its poll still ends the loop.
  const uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  thread_.join();
  ::unlink(path_.c_str());
}

void ActivationServer::serve() {
  while (true) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    core::fs::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    if (!peer_is_us(conn.get())) {
      refused_.fetch_add(1);
      continue;
    }
    if (read_line(conn.get(), std::chrono::milliseconds(1000)) != kRequest) continue;
    // The answer goes out after the callback returns, so a slow callback can outlast the client's
    // timeout.
    if (on_activate_) on_activate_();
    (void)!::write(conn.get(), kAnswer.data(), kAnswer.size());
  }
}

core::Status request_activation(const std::filesystem::path& socket, std::chrono::milliseconds timeout) {
  auto addr = TRY(address_of(socket));
  core::fs::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::fail(os_error(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0)
    return core::fail(os_error(errno));
  if (!peer_is_us(fd.get())) return core::fail("the running instance belongs to another user");
  // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE.
  if (::send(fd.get(), kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
    return core::fail(os_error(errno));
  if (read_line(fd.get(), timeout) != kAnswer) return core::fail("the running instance did not answer");
  return {};
}

}  // namespace main_entry

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "core/process.h"
#include "local_ai_runtime/loopback_owner.h"
#include "testing/child.h"

namespace {

// Owns one descriptor and closes it when destroyed. It can be moved but not copied, since two
// owners would close the same number twice.
struct Socket {
  int fd = -1;
  uint16_t port = 0;
  Socket() = default;
  // The source gives up its descriptor. Otherwise the local in bound() would close the socket it
  // has just returned.
  Socket(Socket&& o) noexcept : fd(o.fd), port(o.port) { o.fd = -1; }
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A TCP socket bound to `address` (IPv4 or IPv6 text), listening unless told otherwise.
std::optional<Socket> bound(const char* address, bool listen = true, uint16_t port = 0) {
  // Holding the descriptor here from the start means that each early return below closes it.
  Socket s;
  const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
  // SOCK_CLOEXEC keeps the socket out of programs started later. Without it the sleep child would
  // inherit the listener and the test about another process would no longer hold.
  s.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s.fd < 0) return std::nullopt;
  const int one = 1;
  ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Large enough for either address family, so one buffer serves both bind and getsockname.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, address, &a->sin6_addr) != 1) return std::nullopt;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, address, &a->sin_addr) != 1) return std::nullopt;
    len = sizeof *a;
  }
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  if (listen && ::listen(s.fd, 4) != 0) return std::nullopt;
  ::getsockname(s.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 the kernel picks a free port at bind, so the number is read back from the socket
  // and converted from network byte order.
  s.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return std::optional<Socket>(std::move(s));
}

TEST(LoopbackOwner, OnlyAListenerOnExactly127001OfThisProcessIsOwned) {
  const pid_t self = ::getpid();
  auto owned = bound("127.0.0.1");
  ASSERT_TRUE(owned);
  EXPECT_EQ(ql_owns_loopback_listener(self, owned->port), 1);
  // The cast keeps the sum in 16 bits: 65535 + 1 would become 0.
  EXPECT_EQ(ql_owns_loopback_listener(self, static_cast<uint16_t>(owned->port + 1)), 0);

  struct Case {
    const char* address;
    bool listen;
  };
  for (const Case c : {Case{"0.0.0.0", true}, Case{"127.0.0.2", true}, Case{"::1", true}, Case{"127.0.0.1", false}}) {
    auto s = bound(c.address, c.listen);
    if (!s) continue;  // no IPv6 on this machine
    EXPECT_EQ(ql_owns_loopback_listener(self, s->port), 0) << c.address << (c.listen ? "" : " (not listening)");
  }
}

TEST(LoopbackOwner, AConnectedSocketOnThePortIsNotAListener) {
  auto server = bound("127.0.0.1");
  ASSERT_TRUE(server);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the connection from the listen backlog, so connect returns before accept4
  // is called and one thread is enough.
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int accepted = ::accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  ::close(server->fd);
  // The descriptor was closed by hand, so the destructor must not close that number again. The
  // port remains usable as a plain value.
  server->fd = -1;
  // Both ends of the connection use the port, neither listens.
  EXPECT_EQ(ql_owns_loopback_listener(::getpid(), server->port), 0);
  ::close(client);
  ::close(accepted);
}

TEST(LoopbackOwner, AnotherProcessListeningOnThePortIsNotThisChild) {
  auto s = bound("127.0.0.1");
  ASSERT_TRUE(s);
  // A child that holds no socket of its own.
  core::process::SpawnOptions o;
  o.program = "/bin/sleep";
  // Long enough for the child to be alive during the checks. It is ended explicitly below.
  o.args = {"30"};
  auto child = core::process::Child::spawn(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(ql_owns_loopback_listener(child->pid(), s->port), 0);
  EXPECT_EQ(ql_owns_loopback_listener(::getpid(), s->port), 1);
  // Kept because the id is asked about again after the child has ended.
  const pid_t pid = child->pid();
  ASSERT_TRUE(child->terminate(std::chrono::seconds(1)));
  // An ended process and ids never used.
  EXPECT_EQ(ql_owns_loopback_listener(pid, s->port), 0);
  EXPECT_EQ(ql_owns_loopback_listener(0, s->port), 0);
  EXPECT_EQ(ql_owns_loopback_listener(-5, s->port), 0);
  // 0x3fffffff is 1073741823, far above the highest process id Linux can hand out, 4194304.
  EXPECT_EQ(ql_owns_loopback_listener(0x3fffffff, s->port), 0);
}

TEST(LoopbackOwner, AProcessWhoseDescriptorsCannotBeReadIsNotOwned) {
  // pid 1 belongs to another user unless the tests run as root, where it still holds no listener
  // of ours on this port.
  auto s = bound("127.0.0.1");
  ASSERT_TRUE(s);
  EXPECT_EQ(ql_owns_loopback_listener(1, s->port), 0);
}

}  // namespace

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "ask_ai_runtime/running_server_port.h"
#include "local_ai_runtime/loopback_owner.h"
#include "local_ai_runtime/server_registry.h"
#include "testing/child.h"

namespace lr = local_ai_runtime;
using ask_ai_runtime::running_server_port;
using ask_ai_runtime::RunningServerPort;
using namespace std::chrono_literals;

namespace {

// A socket of this test process on 127.0.0.1, listening or only bound.
struct Socket {
  int fd = -1;
  uint16_t port = 0;
  explicit Socket(bool listening) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    if (listening) {
      EXPECT_EQ(listen(fd, 1), 0);
    }
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~Socket() { close(fd); }
};

// A stand-in model server child; `port` 0 lets it pick one, and it prints what it listens on.
std::shared_ptr<lr::LocalRuntimeServer> start_server(uint16_t& port, uint16_t ask = 0) {
  core::process::SpawnOptions o;
  o.program = vtest::test_binary_path("listen_probe");
  o.args = {std::to_string(ask)};
  o.stdin_mode = core::process::Stdio::Pipe;
  auto child = core::process::Child::spawn(o);
  EXPECT_TRUE(child) << child.error().message;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    poll(&p, 1, 50);
    char buf[32];
    const ssize_t n = read(child->stdout_fd(), buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  port = line.empty() ? 0 : static_cast<uint16_t>(std::stoi(line));
  auto server = std::make_shared<lr::LocalRuntimeServer>();
  server->child = std::move(*child);
  return server;
}

void add_entry(const std::shared_ptr<lr::LocalRuntimeServer>& server, uint16_t port,
               uint8_t state = lr::kServerLive) {
  auto lock = lr::server_registry().mu.lock();
  ASSERT_TRUE(lock);
  lr::server_registry().entries.push_back({state, server, port});
}

void clear_entries() {
  auto lock = lr::server_registry().mu.lock();
  ASSERT_TRUE(lock);
  lr::server_registry().entries.clear();
}

// Ends a stand-in and waits until it is gone, without reaping it (the registry's owner reaps).
void stop_server(lr::LocalRuntimeServer& s) {
  s.child->close_stdin();
  pollfd p{s.child->pidfd(), POLLIN, 0};
  poll(&p, 1, 10'000);
}

}  // namespace

// Declared first: nothing in this program has created the registry yet.
TEST(RunningServerPort, NoRegistryYetAnswersNotFoundWithoutCreatingIt) {
  ASSERT_EQ(lr::server_registry_if_created(), nullptr);
  EXPECT_EQ(running_server_port(), RunningServerPort{});
  EXPECT_EQ(lr::server_registry_if_created(), nullptr);
}

TEST(LoopbackListener, OnlyAListeningSocketOfThatProcessOnThatPortCounts) {
  Socket listening(true);
  Socket bound(false);
  EXPECT_EQ(ql_owns_loopback_listener(getpid(), listening.port), 1);
  EXPECT_EQ(ql_owns_loopback_listener(getpid(), bound.port), 0);
  EXPECT_EQ(ql_owns_loopback_listener(getpid(), static_cast<uint16_t>(listening.port + 1)), 0);
  EXPECT_EQ(ql_owns_loopback_listener(getppid(), listening.port), 0);
  EXPECT_EQ(ql_owns_loopback_listener(0, listening.port), 0);
  EXPECT_EQ(ql_owns_loopback_listener(999'999'999, listening.port), 0);
}

TEST(RunningServerPort, NewestRunningServerThatOwnsItsPortIsReported) {
  clear_entries();
  uint16_t older_port = 0, newer_port = 0;
  auto older = start_server(older_port);
  auto newer = start_server(newer_port);
  ASSERT_NE(older_port, 0);
  ASSERT_NE(newer_port, 0);
  add_entry(older, older_port);
  add_entry(newer, newer_port);
  EXPECT_EQ(running_server_port(), (RunningServerPort{true, newer_port}));

  stop_server(*newer);  // its child has exited: passed over
  EXPECT_EQ(running_server_port(), (RunningServerPort{true, older_port}));

  {
    auto lock = lr::server_registry().mu.lock();
    lr::server_registry().entries[0].state = 0;  // no longer live
  }
  EXPECT_EQ(running_server_port(), RunningServerPort{});
  stop_server(*older);
  clear_entries();
}

TEST(RunningServerPort, ServerWhosePortIsHeldByAnotherProcessIsNotReported) {
  clear_entries();
  Socket ours(true);
  uint16_t its_port = 0;
  auto server = start_server(its_port);
  add_entry(server, ours.port);  // the child runs, but this test process owns the port
  EXPECT_EQ(running_server_port(), RunningServerPort{});

  std::weak_ptr<lr::LocalRuntimeServer> gone;
  {
    uint16_t p = 0;
    auto dropped = start_server(p);
    gone = dropped;
    add_entry(dropped, p);  // the record is released below: the weak handle cannot be upgraded
    stop_server(*dropped);
  }
  EXPECT_TRUE(gone.expired());
  EXPECT_EQ(running_server_port(), RunningServerPort{});
  stop_server(*server);
  clear_entries();
}

TEST(RunningServerPort, LocksHeldElsewhereOrPoisonedNeverMakeItWait) {
  clear_entries();
  uint16_t port = 0;
  auto server = start_server(port);
  add_entry(server, port);
  ASSERT_EQ(running_server_port(), (RunningServerPort{true, port}));

  auto ask_from_another_thread = [] {
    RunningServerPort answer{true, 1};
    std::thread([&] { answer = running_server_port(); }).join();
    return answer;
  };
  {
    auto held = server->mu.lock();  // a server starting or stopping holds its record
    EXPECT_EQ(ask_from_another_thread(), RunningServerPort{});
  }
  {
    auto held = lr::server_registry().mu.lock();
    EXPECT_EQ(ask_from_another_thread(), RunningServerPort{});
  }
  server->mu.poison();
  EXPECT_EQ(running_server_port(), RunningServerPort{});
  server->mu.clear_poison();
  lr::server_registry().mu.poison();
  EXPECT_EQ(running_server_port(), RunningServerPort{});
  lr::server_registry().mu.clear_poison();
  EXPECT_EQ(running_server_port(), (RunningServerPort{true, port}));
  stop_server(*server);
  clear_entries();
}

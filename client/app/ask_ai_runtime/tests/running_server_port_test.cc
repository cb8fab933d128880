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
#include "ask_ai_runtime/child_registry.h"
#include "core/journal.h"
#include "local_runtime_orphans/reaper.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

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

// A stand-in model server child spawned through the registry; `ask` 0 lets it pick a port, and
// it prints what it listens on.
ask_ai_runtime::RuntimeChildPtr start_server(ask_ai_runtime::RuntimeChildRegistry& registry, uint16_t& port,
                                             uint16_t ask = 0) {
  core::process::SpawnOptions o;
  o.program = vtest::test_binary_path("listen_probe");
  o.args = {std::to_string(ask)};
  o.stdin_mode = core::process::Stdio::Pipe;
  auto child = registry.spawn_registered_child(o, nullptr, nlohmann::json::object());
  EXPECT_TRUE(child) << child.error().message;
  if (!child) return nullptr;
  int out = -1;
  {
    std::lock_guard lock((*child)->mu);
    out = (*child)->process->stdout_fd();
  }
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 2min;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out, POLLIN, 0};
    poll(&p, 1, 50);
    char buf[32];
    const ssize_t n = read(out, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
    if (n == 0) break;
  }
  port = line.empty() ? 0 : static_cast<uint16_t>(std::stoi(line));
  return *child;
}

// Ends a stand-in and waits until it is gone, without reaping it (the registry reaps).
void end_server(const ask_ai_runtime::RuntimeChildPtr& c) {
  int pidfd = -1;
  {
    std::lock_guard lock(c->mu);
    c->process->close_stdin();
    pidfd = c->process->pidfd();
  }
  pollfd p{pidfd, POLLIN, 0};
  poll(&p, 1, 10'000);
}

}  // namespace

// Declared first: nothing in this program has created the registry yet.
TEST(RunningServerPort, NoRegistryYetAnswersNotFoundWithoutCreatingIt) {
  ASSERT_EQ(ask_ai_runtime::program_child_registry_if_created(), nullptr);
  EXPECT_EQ(running_server_port(), RunningServerPort{});
  EXPECT_EQ(ask_ai_runtime::program_child_registry_if_created(), nullptr);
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

TEST(RunningServerPort, NewestReadyServerThatRunsAndOwnsItsPortIsReported) {
  ask_ai_runtime::RuntimeChildRegistry registry;
  uint16_t older_port = 0, newer_port = 0, unready_port = 0;
  auto older = start_server(registry, older_port);
  auto newer = start_server(registry, newer_port);
  auto unready = start_server(registry, unready_port);
  ASSERT_TRUE(older && newer && unready);
  ASSERT_NE(older_port, 0);
  ASSERT_NE(newer_port, 0);
  registry.mark_ready(older, older_port);
  registry.mark_ready(newer, newer_port);
  EXPECT_EQ(running_server_port(registry), (RunningServerPort{true, newer_port}));  // not the unready one

  end_server(newer);  // its child has exited: passed over
  EXPECT_EQ(running_server_port(registry), (RunningServerPort{true, older_port}));

  registry.stop_server(*older);
  EXPECT_EQ(running_server_port(registry), RunningServerPort{});
  registry.shutdown_all();
}

TEST(RunningServerPort, AServerWhosePortIsHeldByAnotherProcessOrThatIsGoneIsNotReported) {
  ask_ai_runtime::RuntimeChildRegistry registry;
  Socket ours(true);
  uint16_t its_port = 0;
  auto server = start_server(registry, its_port);
  ASSERT_TRUE(server);
  registry.mark_ready(server, ours.port);  // the child runs, but this test process owns the port
  EXPECT_EQ(running_server_port(registry), RunningServerPort{});
  {
    uint16_t p = 0;
    auto dropped = start_server(registry, p);
    ASSERT_TRUE(dropped);
    registry.mark_ready(dropped, p);
    registry.stop_server(*dropped);
  }  // released: the registry's weak handle cannot be upgraded
  EXPECT_EQ(running_server_port(registry), RunningServerPort{});
  registry.shutdown_all();
}

TEST(RunningServerPort, LocksHeldElsewhereNeverMakeItWait) {
  ask_ai_runtime::RuntimeChildRegistry registry;
  uint16_t port = 0;
  auto server = start_server(registry, port);
  ASSERT_TRUE(server);
  registry.mark_ready(server, port);
  ASSERT_EQ(running_server_port(registry), (RunningServerPort{true, port}));
  auto ask_from_another_thread = [&] {
    RunningServerPort answer{true, 1};
    std::thread([&] { answer = running_server_port(registry); }).join();
    return answer;
  };
  {
    std::lock_guard held(server->mu);  // a server starting or stopping holds its child
    EXPECT_EQ(ask_from_another_thread(), RunningServerPort{});
  }
  EXPECT_EQ(running_server_port(registry), (RunningServerPort{true, port}));
  registry.shutdown_all();
}

// The program's own registry records each server for the reaper; a record that cannot be written
// (here the stand-in lies outside the runtimes folder) is journalled and the server still runs.
TEST(ProgramChildRegistry, AServerWhoseOrphanRecordCannotBeWrittenIsJournalledAndKeepsRunning) {
  vtest::TempDir data;
  local_runtime_orphans::install_registry(local_runtime_orphans::Registry::create(data.path(), "orphan-record-test"));
  ASSERT_TRUE(local_runtime_orphans::installed_registry());
  runtime_journal::ScopedCapture capture;
  auto& registry = ask_ai_runtime::program_child_registry();
  uint16_t port = 0;
  auto server = start_server(registry, port);
  ASSERT_TRUE(server);
  EXPECT_NE(port, 0);
  const auto failed = capture.sink().events_named("orphan_record_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].module, "local-ai");
  EXPECT_EQ(failed[0].fields["outcome"], "failed");
  EXPECT_EQ(failed[0].fields["reason_code"], "malformed");
  end_server(server);
  registry.stop_server(*server);
}

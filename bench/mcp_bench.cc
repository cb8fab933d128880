// A tools/call round trip through the MCP bridge program and a socket server standing in for the
// desktop program (target: p99 < 5 ms), beside the same call made in process straight over the
// socket, which is the floor the bridge adds its stdio hop and JSON work to.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "app_socket.h"
#include "bench_support.h"
#include "core/process.h"
#include "mcp/app_call.h"

namespace {

using Clock = std::chrono::steady_clock;

// Compares one tool call made directly over a socket with the same call sent through a child
// process. Both benchmarks talk to a socket server that reads a request and returns a fixed
// success frame, so the server's own work stays negligible. The child is started and initialised
// before timing, then each iteration writes one JSON line and waits for one line back. Latencies
// are collected by hand and ranked at the end.
mcp_test::AppSocket::Script instant() {
  return [](int fd) {
    (void)mcp_test::read_frame(fd);
    mcp_test::send_all(fd, mcp_test::frame(R"({"Ok":{"app_running":true,"mcp_enabled":true}})"));
  };
}

// Sorts in place and picks by integer rank: 2,000 samples give index 1,980 for p99. The early
// return keeps size() - 1 from wrapping on an empty vector.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_DirectSocketCall(benchmark::State& state) {
  mcp_test::AppSocket app(instant());
  vesperlyn_mcp::Request r;
  r.token = "t";
  r.tool = "vesperlyn_get_status";
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto v = vesperlyn_mcp::call(app.path(), r);
    if (!v) bench::die("direct call: " + v.error().code);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  percentiles(state, us);
}
BENCHMARK(BM_DirectSocketCall)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// One line from the child's standard output.
std::string read_line(int fd, std::string& pending) {
  // A read may bring part of a line or more than one. Bytes after the newline stay in pending for
  // the next call, so the caller must pass the same string each time.
  for (;;) {
    if (auto nl = pending.find('\n'); nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    // The five seconds apply to each wait for data, not to the whole line. A timeout and a poll
    // error both end the run.
    if (::poll(&p, 1, 5000) <= 0) bench::die("the bridge did not answer");
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) bench::die("the bridge closed its output");
    pending.append(buf, static_cast<size_t>(n));
  }
}

void BM_BridgeToolCall(benchmark::State& state) {
  mcp_test::AppSocket app(instant());
  core::process::SpawnOptions o;
  o.program = VESPERLYN_MCP_PROGRAM;
  o.env = {"VESPERLYN_MCP_ENDPOINT=" + app.path(), "VESPERLYN_MCP_TOKEN=t"};
  o.stdin_mode = core::process::Stdio::Pipe;
  auto child = core::process::Child::spawn(o);
  bench::check(child, "start the bridge");
  std::string pending;
  // Messages are separated by newlines, so the JSON passed in must not contain a raw one.
  const auto send = [&](const std::string& line) { bench::check(child->write_stdin(line + "\n", std::chrono::seconds(5)), "write"); };
  // The answer to this request is read before any tool call, or the first timed read would take it
  // for its own.
  send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})");
  (void)read_line(child->stdout_fd(), pending);
  // A notification has no id and gets no answer, so nothing is read here.
  send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::vector<double> us;
  int id = 1;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id++) + R"(,"method":"tools/call","params":{"name":"vesperlyn_get_status"}})");
    const std::string answer = read_line(child->stdout_fd(), pending);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // Checked after the clock stops. The match is on exact text, so it expects no space after the
    // colon.
    if (answer.find("\"isError\":false") == std::string::npos) bench::die("unexpected answer: " + answer);
  }
  percentiles(state, us);
  // End of input tells the bridge to finish, so this comes before the wait.
  child->close_stdin();
  (void)child->wait(std::chrono::seconds(10));
}
BENCHMARK(BM_BridgeToolCall)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();

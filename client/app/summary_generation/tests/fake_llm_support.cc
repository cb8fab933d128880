/*
 * Runs the scripted language-model server as a child process for one test and builds the event
 * lines its scripts stream. The constructor writes the script, spawns the server and waits for it
 * to print its port; base_url and requests then depend on that port, and the destructor ends the
 * child. Failures along the way are recorded as non-fatal test failures, so an object whose start
 * failed still exists with its port at -1.
 */
#include "fake_llm_support.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "testing/time_scale.h"

namespace summary_test {

using core::json::Value;
using namespace std::chrono_literals;

namespace {

// No newline is added here, because the server puts one after each scripted line.
std::string data_line(const Value& chunk) { return "data: " + core::json::write_compact(chunk); }

}  // namespace

std::string sse_delta(std::string_view text) { return data_line({{"choices", {{{"delta", {{"content", text}}}}}}}); }

std::string sse_finish(std::string_view reason) {
  return data_line({{"choices", {{{"delta", Value::object()}, {"finish_reason", reason}}}},
                    {"usage", {{"prompt_tokens", 11}, {"completion_tokens", 7}}},
                    {"timings", {{"predicted_per_second", 25.5}}}});
}

FakeLlmServer::FakeLlmServer(const vtest::TempDir& dir, const Value& answers, uint64_t n_ctx) {
  const auto script = dir.file("fake_llm_script.json");
  // The stream is a temporary, closed at the end of this statement, so the script is complete on
  // disk before the child reads it.
  std::ofstream(script) << core::json::write_compact(Value{{"answers", answers}, {"n_ctx", n_ctx}});
  core::process::SpawnOptions o;
  o.program = FAKE_LLM_SERVER;
  o.args = {script.string()};
  o.env = {"PATH=/usr/bin:/bin"};
  o.stderr_mode = core::process::Stdio::Null;
  o.new_process_group = true;
  auto child = core::process::Child::spawn(o);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return;
  }
  child_.emplace(std::move(*child));
  std::string line;
  // A script of many megabytes takes the server a while to read in the thread sanitizer's tree.
  const auto deadline = std::chrono::steady_clock::now() + 20s * vtest::kTimeScale;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    // The wait is cut into 200 ms slices so that the deadline is checked even while the child
    // stays silent. A read of 0 bytes means it closed its output, usually by exiting, and ends the
    // loop early.
    pollfd p{child_->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[64];
    const ssize_t n = ::read(child_->stdout_fd(), buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<size_t>(n));
    else if (n == 0) break;
  }
  if (!line.starts_with("port=")) {
    ADD_FAILURE() << "fake language-model server did not report its port: " << line;
    return;
  }
  port_ = std::stoi(line.substr(5));
}

FakeLlmServer::~FakeLlmServer() {
  // There is no child to end when the spawn failed.
  if (child_) (void)child_->terminate(2s);
}

std::string FakeLlmServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

Value FakeLlmServer::requests() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_connection_timeout(10s);
  c.set_read_timeout(10s);
  auto r = c.Get("/requests");
  // gtest's fatal assertions work only in functions that return void, hence a recorded failure and
  // an empty array.
  if (!r || r->status != 200) {
    ADD_FAILURE() << "could not fetch the fake server's requests";
    return Value::array();
  }
  auto parsed = core::json::parse(r->body);
  if (!parsed || !parsed->is_array()) {
    ADD_FAILURE() << "the fake server's requests are not a JSON array";
    return Value::array();
  }
  return *parsed;
}

}  // namespace summary_test

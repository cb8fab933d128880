#include "testing/display_test.h"

#include <thread>

#include "core/fs.h"

namespace vtest {

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void DisplayTest::SetUp() {
  server_ = XServer::shared();
  if (server_ == nullptr) GTEST_SKIP() << "Xvfb is not available";
}

std::vector<std::string> DisplayTest::probe_env(const std::string& bus) const {
  auto env = display_child_env(server_->display(), bus);
  env.push_back("HOME=" + out_.path().string());
  env.push_back("XDG_RUNTIME_DIR=" + out_.path().string());
  return env;
}

core::Result<ProbeRun> DisplayTest::run_probe(std::string_view name, const std::vector<std::string>& args,
                                              const ProbeOptions& options) const {
  RunOptions run_options;
  run_options.timeout = options.timeout;
  run_options.env = probe_env(options.session_bus);
  run_options.env.insert(run_options.env.end(), options.env.begin(), options.env.end());
  auto ran = TRY(run(test_binary_path(name), args, run_options));
  const std::string stderr_text = "\nstderr:\n" + ran.err;
  if (ran.timed_out) return core::fail(std::string(name) + " timed out" + stderr_text);
  if (!ran.exit_code) return core::fail(std::string(name) + " was ended by a signal" + stderr_text);
  if (*ran.exit_code != 0)
    return core::fail(std::string(name) + " exited with " + std::to_string(*ran.exit_code) + stderr_text);
  auto text = core::fs::read_file(out_.file("report.json"));
  if (!text) return core::fail(std::string(name) + " left no report: " + text.error().message + stderr_text);
  auto report = core::json::parse(*text);
  if (!report)
    return core::fail(std::string(name) + "'s report does not parse: " + report.error().message + "\n" + *text);
  return ProbeRun{std::move(ran), std::move(*text), std::move(*report)};
}

}  // namespace vtest

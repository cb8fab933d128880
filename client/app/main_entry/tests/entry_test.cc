#include <fcntl.h>
#include <fstream>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "main_entry/activation.h"
#include "main_entry/instance_lock.h"
#include "testing/child.h"
#include "testing/temp_dir.h"

namespace {

using namespace std::chrono_literals;

std::filesystem::path app_binary() { return vtest::test_binary_path("vesperlyn_app"); }

struct Env {
  vtest::TempDir home;
  vtest::TempDir runtime;
  Env() { std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all); }
  std::filesystem::path data_dir() const { return home.path() / "com.calbrest.vesperlyn"; }
  std::vector<std::string> vars() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + home.path().string(), "XDG_DATA_HOME=" + home.path().string(),
            "XDG_RUNTIME_DIR=" + runtime.path().string()};
  }
  vtest::RunResult run(std::vector<std::string> args) const {
    vtest::RunOptions o;
    o.env = vars();
    o.timeout = 20s;
    auto r = vtest::run(app_binary(), args, o);
    EXPECT_TRUE(r) << r.error().message;
    return *r;
  }
};

TEST(Entry, WorkerModesRunBeforeAnyFolderOrLock) {
  Env env;
  for (const char* mode : {"--query-audio-devices", "--speaker-inference-worker"}) {
    auto r = env.run({mode, "extra"});
    EXPECT_EQ(r.exit_code, 1) << mode;  // their subsystems are placeholders in this build
    EXPECT_NE(r.err.find("Not available in this build yet"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(env.data_dir())) << mode;
  }
  // The capture library beside the program answers; without an audio server it is unavailable.
  auto r = env.run({"--query-system-audio-permission", "extra"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "unavailable\n");
  EXPECT_FALSE(std::filesystem::exists(env.data_dir()));
}

TEST(Entry, EvaluationModesCheckTheirCommandLine) {
  Env env;
  auto r = env.run({"--evaluation-job"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "Usage: vesperlyn_app --evaluation-job <job.json>\n");
  r = env.run({"--evaluation-install", "a.json", "b.json"});
  EXPECT_EQ(r.exit_code, 2);
  r = env.run({"--evaluation-job", "job.json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("Evaluation failed: ")) << r.err;
}

TEST(Entry, WithoutADisplayItSaysSo) {
  Env env;
  auto r = env.run({"--query-audio-devices-later"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("needs a graphical display"), std::string::npos) << r.err;
}

TEST(Entry, ASecondInstanceBringsTheFirstForwardAndEndsWithZero) {
  Env env;
  std::filesystem::create_directories(env.data_dir() / "mcp");
  int fd = ::open((env.data_dir() / "mcp" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto socket = main_entry::activation_socket_path(env.data_dir(), env.runtime.path());
  ASSERT_TRUE(socket) << socket.error().message;
  std::atomic<int> activations{0};
  auto server = main_entry::ActivationServer::start(*socket, [&] { ++activations; });
  ASSERT_TRUE(server) << server.error().message;

  auto r = env.run({});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("startup_already_running"), std::string::npos) << r.err;
  EXPECT_EQ(activations.load(), 1);
  (*server)->stop();
  ::close(fd);
}

TEST(Entry, ALockFolderThatCannotBeMadeEndsWithOne) {
  Env env;
  std::filesystem::create_directories(env.data_dir());
  std::ofstream(env.data_dir() / "mcp") << "not a folder";
  auto r = env.run({});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("startup_instance_lock_failed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Vesperlyn could not acquire the instance lock: "), std::string::npos) << r.err;
}

TEST(InstanceLock, TriesTenTimesThenReportsHeld) {
  vtest::TempDir dir;
  core::ManualClock clock;
  auto first = main_entry::acquire_instance_lock(dir.path(), clock);
  ASSERT_EQ(first.outcome, main_entry::LockAttempt::Outcome::Acquired);
  const auto start = clock.mono_now();
  auto second = main_entry::acquire_instance_lock(dir.path(), clock);
  EXPECT_EQ(second.outcome, main_entry::LockAttempt::Outcome::Held);
  EXPECT_EQ(second.attempts, 10);
  EXPECT_EQ(clock.mono_now() - start, 9 * 150ms);
  first.file.reset();
  auto third = main_entry::acquire_instance_lock(dir.path(), clock);
  EXPECT_EQ(third.outcome, main_entry::LockAttempt::Outcome::Acquired);
  EXPECT_EQ(third.attempts, 1);
}

}  // namespace

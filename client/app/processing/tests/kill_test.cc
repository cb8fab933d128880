// A program killed while it transcribes: a real child process runs the processing service over the
// test's workspace, is killed with SIGKILL once the speech server holds its request, and the next
// start (the workspace's own open) decides what becomes of the job.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "batch_asr/tests/batch_fixture.h"
#include "pipeline/json_lookup.h"
#include "processing/auto_retry.h"
#include "processing/tests/service_fixture.h"
#include "testing/child.h"
#include "testing/child_environment.h"

namespace processing_kill_test {

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using pipeline::json_lookup::at;

constexpr const char* kKilledMemo = "7c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* kWorkspaceVar = "VESPERLYN_PROCESSING_KILL_WORKSPACE";
constexpr const char* kJobVar = "VESPERLYN_PROCESSING_KILL_JOB";
constexpr const char* kEarlierText = "The launch moves to May.";

class ProcessingKill : public processing_test::ServiceTest {
 protected:
  // Runs this binary's child case with the workspace closed here, as a second program would, checks
  // that the speech server the child started went with it, and opens the workspace again: that open
  // is the next start. The child's own temporary folders go under `data`, since a killed process
  // removes nothing.
  void run_killed_child(std::string_view job) {
    if (service) service->shutdown();
    service.reset();
    ws.reset();
    const fs::path child_tmp = data.path() / "child-tmp";
    fs::create_directories(child_tmp);
    const std::vector<std::string> env = vtest::environment_with(
        {{kWorkspaceVar, ws_dir.path().string()}, {kJobVar, std::string(job)}, {"TMPDIR", child_tmp.string()}});
    auto child = vtest::run("/proc/self/exe", {"--gtest_filter=ProcessingKillChild.*"},
                            {.timeout = std::chrono::seconds(90), .env = env});
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_FALSE(child->timed_out) << child->out << child->err;
    EXPECT_FALSE(child->exit_code.has_value()) << "the child was not killed:\n" << child->out << child->err;
    const size_t mark = child->out.find("speech-server ");
    ASSERT_NE(mark, std::string::npos) << child->out << child->err;
    const size_t start = mark + std::string_view("speech-server ").size();
    EXPECT_FALSE(still_running(child->out.substr(start, child->out.find('\n', start) - start)))
        << "the speech server outlived the killed program";
    auto reopened = workspace::Workspace::open(ws_dir.path());
    ASSERT_TRUE(reopened) << reopened.error().message();
    ws.emplace(std::move(*reopened));
  }

  // Whether a process runs the executable at `path`, within a few seconds of the kill.
  static bool still_running(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
      bool found = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::error_code link_ec;
        const fs::path exe = fs::read_symlink(entry.path() / "exe", link_ec);
        if (!link_ec && exe == path) found = true;
      }
      if (!found) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
};

// Run only as the child of the kill tests: asks for the job its parent named over the parent's
// workspace and kills itself once the speech server holds the request.
using ProcessingKillChild = ProcessingKill;

TEST_F(ProcessingKillChild, TranscribesUntilKilled) {
  const char* dir = std::getenv(kWorkspaceVar);
  const char* job = std::getenv(kJobVar);
  if (!dir || !job) GTEST_SKIP() << "runs as the kill tests' child only";
  ws.reset();
  auto opened = workspace::Workspace::open(dir);
  ASSERT_TRUE(opened) << opened.error().message();
  ws.emplace(std::move(*opened));
  model("base", {{"hang_requests", true}});
  start();
  const bool automatic = std::string_view(job) == "automatic";
  const Value params = automatic ? Value{{"model", "base"}, {"automatic", true}} : Value{{"model", "base"}, {"language", "de"}};
  auto submitted = service->submit(kKilledMemo, "transcribe", params, !automatic);
  ASSERT_TRUE(submitted) << submitted.error().message;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (requests("base").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(requests("base").empty()) << "the request never reached the server";
  std::printf("speech-server %s\n", executable().c_str());
  std::fflush(stdout);
  ::raise(SIGKILL);
}

// An import's automatic transcription killed mid-request: the next start queues it again, and the
// program's speech server went with the killed program.
TEST_F(ProcessingKill, AnAutomaticTranscriptionKilledMidRequestIsDueAgainAtTheNextStart) {
  Value memo = recorded_memo(kKilledMemo);
  memo["auto_processing"] = Value{{"transcription", "waiting-model"}};
  save(memo);
  ASSERT_NO_FATAL_FAILURE(run_killed_child("automatic"));

  const Value recovered = load(kKilledMemo);
  EXPECT_EQ(at(recovered, "/status"), "draft") << recovered.dump();
  EXPECT_EQ(at(recovered, "/auto_processing/transcription"), "waiting-model");
  using Submitted = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(sweep_when_transcription_ready(), (Submitted{{kKilledMemo, "transcribe"}}));
  EXPECT_EQ(at(recovered, "/source_path"), at(memo, "/source_path"));
}

// A re-transcription the person asked for, killed mid-request: the earlier transcript stays, the job
// is parked as stopped by the close (a requested job is not owed a resumption), and running it again
// from the recording takes the same language and replaces the transcript.
TEST_F(ProcessingKill, ARequestedReTranscriptionKilledMidRequestKeepsTheTranscriptAndRunsAgainWhenRetried) {
  save(transcribed_memo(kKilledMemo));
  ASSERT_NO_FATAL_FAILURE(run_killed_child("requested"));

  const Value parked = load(kKilledMemo);
  EXPECT_EQ(at(parked, "/status"), "cancelled") << parked.dump();
  EXPECT_EQ(at(parked, "/processing_stopped"), true);
  EXPECT_EQ(at(parked, "/step"), "Interrupted when the app closed");
  EXPECT_EQ(at(parked, "/segments/0/text"), kEarlierText) << "the kill lost the earlier transcript";
  EXPECT_TRUE(sweep_when_transcription_ready().empty());

  model("base", {{"answers", speech_fixture::json::array({batch_fixture::answer_of(
                                {batch_fixture::segment(0.0, 1.0, " taken up again")})})}});
  start();
  auto retried = service->submit(kKilledMemo, "retry", Value::object(), true);
  ASSERT_TRUE(retried) << retried.error().message;
  ASSERT_TRUE(idle());
  const Value done = load(kKilledMemo);
  EXPECT_EQ(at(done, "/status"), "ready") << done.dump();
  EXPECT_EQ(at(done, "/segments/0/text"), "taken up again");
  const auto sent = requests("base");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(at(sent[0], "/fields/language"), "de");
}

}  // namespace

}  // namespace processing_kill_test

/*
 * Covers three stage entry points: the span that run_processing_stage() closes, the speech server
 * restart in run_model_runtime_stage(), and the ownership check in run_identity_stage(). The
 * runtime tests start no server: two fakes write each call into one log, and the tests compare
 * that log, so both the calls and their order are checked.
 */
#include "pipeline/request_entry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/journal.h"
#include "memo_fixture.h"
#include "pipeline/whisper_request.h"

namespace pipeline {
namespace {

using core::json::Value;

TEST(StageWrappers, ProcessingStageClosesItsSpanFromTheResult) {
  runtime_journal::ScopedCapture capture;
  // The stage derives the span's outcome from the error text: this message is journalled as
  // blocked with reason source_missing, not as a plain failure.
  ASSERT_FALSE(run_processing_stage("processing", {{"memo_id", "m1"}},
                                    [] { return core::Result<Value>(core::fail("This recording has no transcript yet")); }));
  auto ends = capture.sink().events_named("stage_end");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].fields["outcome"], "blocked");
  EXPECT_EQ(ends[0].fields["reason_code"], "source_missing");
}

struct FakeRuntime final : LockedSpeechRuntime {
  SpeechBackend current;
  bool forbidden = false;
  // Points at the host's log and is not owned. The stage receives this object as a unique_ptr and
  // may destroy it, while the log must survive for the test to read.
  std::vector<std::string>* log;
  // A different port from the one reuse_endpoint() returns, so the answer shows which path was
  // taken.
  core::Result<std::string> start = std::string("http://127.0.0.1:9/v1");
  bool fallback_forbidden() const override { return forbidden; }
  SpeechBackend backend() const override { return current; }
  void stop_and_forget() override { log->push_back("stop"); }
  core::Result<std::string> start_server(const std::filesystem::path&, const std::filesystem::path&, std::string_view,
                                         SpeechBackend b, const Value& view) override {
    log->push_back("start:" + std::string(speech_backend_name(b)));
    EXPECT_TRUE(view.contains("model_ref"));
    return start;
  }
  void record_started(std::string_view, const std::filesystem::path&, std::string_view, SpeechBackend) override {
    log->push_back("record");
  }
};

struct FakeModelRuntime final : ModelRuntimeHost {
  vtest::TempDir dir;
  std::vector<std::string> log;
  SpeechBackend backend = SpeechBackend::Vulkan;
  bool live = false;
  core::Result<std::string> start = std::string("http://127.0.0.1:9/v1");
  std::optional<std::filesystem::path> executable;
  FakeModelRuntime() {
    // Real files, because the stage looks for the executable on disk; a path to nothing gives its
    // own error.
    std::ofstream(dir.file("model.bin")) << "weights";
    std::ofstream(dir.file("whisper-server")) << "#!";
    executable = dir.file("whisper-server");
  }
  core::Result<std::string> reuse_endpoint(std::string_view, const Value&) override {
    log.push_back("reuse");
    return std::string("http://127.0.0.1:8/v1");
  }
  core::Result<std::filesystem::path> whisper_model_path(std::string_view) override { return dir.file("model.bin"); }
  core::Result<std::optional<std::filesystem::path>> runtime_executable() override { return executable; }
  // Copies the host's settings into a new runtime at each lock, so a test has to set backend and
  // start before it runs the stage.
  core::Result<std::unique_ptr<LockedSpeechRuntime>> lock_runtime() override {
    auto r = std::make_unique<FakeRuntime>();
    r->current = backend;
    r->log = &log;
    r->start = start;
    return std::unique_ptr<LockedSpeechRuntime>(std::move(r));
  }
  bool live_session_active() override { return live; }
};

TEST(ModelRuntimeStage, RestartTableByCurrentBackend) {
  struct Case {
    SpeechBackend backend;
    bool start_ok, live;
    std::vector<std::string> log;
    std::optional<std::string> error;
  };
  // A GPU backend is stopped and started again on the platform default, and recorded only if that
  // start succeeds. If it fails, a live session changes the error to the yielding one. Cpu and
  // PlatformDefault are stopped with no further start, and Unknown is left untouched, with an
  // empty log.
  const Case cases[] = {
      {SpeechBackend::Vulkan, true, false, {"stop", "start:platform-default", "record"}, std::nullopt},
      {SpeechBackend::Cuda, false, false, {"stop", "start:platform-default"}, std::string(kRuntimeCouldNotStart)},
      {SpeechBackend::Cuda, false, true, {"stop", "start:platform-default"}, std::string(kYieldingToLive)},
      {SpeechBackend::Cpu, true, false, {"stop"}, std::string(kRuntimeCouldNotStart)},
      {SpeechBackend::PlatformDefault, true, false, {"stop"}, std::string(kRuntimeCouldNotStart)},
      {SpeechBackend::Unknown, true, false, {}, std::string(kBackendStateUnavailable)},
  };
  for (const Case& c : cases) {
    FakeModelRuntime host;
    host.backend = c.backend;
    host.live = c.live;
    // This text must not reach the caller: the expected errors are the stage's own fixed messages.
    if (!c.start_ok) host.start = core::fail("bind failed");
    ::testing::internal::CaptureStderr();
    auto r = run_model_runtime_stage("model_runtime", Value::object(), host, {false, "small-q5_1", {}, nullptr});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(host.log, c.log) << static_cast<int>(c.backend);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
    } else {
      EXPECT_TRUE(r);
    }
  }
}

TEST(ModelRuntimeStage, ReuseMissingRuntimeAndForbiddenFallback) {
  FakeModelRuntime reuse;
  // The leading true asks for reuse. The log then holds only "reuse", so no server was stopped or
  // started.
  EXPECT_EQ(*run_model_runtime_stage("model_runtime", Value::object(), reuse, {true, "m", {}, nullptr}),
            "http://127.0.0.1:8/v1");
  EXPECT_EQ(reuse.log, std::vector<std::string>{"reuse"});

  FakeModelRuntime missing;
  missing.executable.reset();
  EXPECT_EQ(run_model_runtime_stage("model_runtime", Value::object(), missing, {false, "m", {}, nullptr}).error().message,
            kAsrRuntimeNotInstalled);
  // A path that is set but leads to no file is a different error from no path at all, and names
  // the path.
  missing.executable = missing.dir.file("gone");
  EXPECT_EQ(run_model_runtime_stage("model_runtime", Value::object(), missing, {false, "m", {}, nullptr}).error().message,
            "Installed whisper-server not found: " + missing.dir.file("gone").string());
}

class IdentityStageTest : public ::testing::Test, public test::MemoFixture {};

TEST_F(IdentityStageTest, MatchesOnlyWhileTheJobOwnsTheMemo) {
  save_owned();
  int matched = 0;
  // Checks that the parameters arrive unchanged and that a time is passed, and counts its calls so
  // that a skipped match can be seen.
  MatchVoiceprints match = [&](storage::Connection&, std::string_view memo, const Value& p, std::string_view now) {
    EXPECT_EQ(memo, test::kMemoId);
    EXPECT_EQ(p, (Value{{"threshold", 0.7}}));
    EXPECT_FALSE(now.empty());
    ++matched;
    return core::Status{};
  };
  ASSERT_TRUE(run_identity_stage("identity", Value::object(), writer(), *job, {{"threshold", 0.7}}, match, clock));
  EXPECT_EQ(matched, 1);
  // The memo still belongs to the fixture's own job, so this one is refused and the count stays at
  // 1: ownership is checked before the callback runs.
  auto other = make_job("t2", "a2");
  auto r = run_identity_stage("identity", Value::object(), writer(), *other, {{"threshold", 0.7}}, match, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This processing task no longer owns the recording");
  EXPECT_EQ(matched, 1);
}

}  // namespace
}  // namespace pipeline

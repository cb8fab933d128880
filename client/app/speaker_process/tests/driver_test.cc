// Whole speaker runs against a real child: the probe program in the worker mode, with its fake
// engine or a raw script, started, driven and finished by the real code.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/journal.h"
#include "speaker_process/run.h"
#include "testing/temp_dir.h"

namespace sp = speaker_process;
namespace fs = std::filesystem;
using core::json::Value;

namespace {

// A clock whose sleeps move it on by a long step, so minutes of deadlines pass in a few polls.
class LeapingClock final : public core::Clock {
 public:
  explicit LeapingClock(std::chrono::seconds step) : step_(step) {}
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1'700'000'000)) + offset(); }
  MonoTime mono_now() const override { return MonoTime(std::chrono::hours(1)) + offset(); }
  bool sleep_for(std::chrono::nanoseconds, const core::CancelFlag* = nullptr) const override {
    ticks_.fetch_add(1);
    return true;
  }

 private:
  std::chrono::nanoseconds offset() const { return step_ * ticks_.load(); }
  std::chrono::seconds step_;
  mutable std::atomic<int64_t> ticks_{0};
};

// Whether a thread of this process carries `kernel_name` (the kernel keeps 15 bytes of a name).
bool thread_named(std::string_view kernel_name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    if (name == kernel_name) return true;
  }
  return false;
}

class SpeakerRun : public ::testing::Test {
 protected:
  SpeakerRun() {
    root_ = fs::canonical(tmp_.path());
    fs::create_directories(root_ / "store");
    fs::create_directories(root_ / "data" / "uploads" / "m1");
    std::ofstream(wav()) << "RIFF";
    previous_ = runtime_journal::set_sink(journal_);
  }
  ~SpeakerRun() override {
    sp::wait_for_reapers();
    runtime_journal::set_sink(previous_);
  }
  fs::path wav() const { return root_ / "data" / "uploads" / "m1" / "normalized.wav"; }
  void script(std::string_view json) { std::ofstream(root_ / "data" / "script.json") << json; }
  void engine(std::string_view json) { std::ofstream(root_ / "data" / "engine.json") << json; }

  sp::WorkerLaunch launch(const core::Clock* clock = nullptr, const sp::ProcessControl* control = nullptr) const {
    sp::WorkerLaunch l;
    l.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
    l.model_root = [this] { return core::Result<fs::path>(root_ / "store"); };
    l.data_root = [this] { return core::Result<fs::path>(root_ / "data"); };
    l.clock = clock;
    l.control = control;
    return l;
  }
  sp::StageResult run(double duration = 10, sp::DriverHooks hooks = {}, const core::Clock* clock = nullptr,
                      const sp::ProcessControl* control = nullptr) {
    sp::RunParameters p{wav(), std::nullopt, 2, false, duration};
    Value fields{{"task_id", "t1"}};
    sp::effective_os_major(false, fields);
    return sp::start_and_drive(p, launch(clock, control), fields, hooks);
  }
  std::string message(const sp::StageResult& r) {
    const auto* e = std::get_if<sp::StageError>(&r);
    if (!e) return "(output)";
    if (const auto* m = std::get_if<std::string>(e)) return *m;
    return "(stop)";
  }
  Value last(std::string_view event) {
    const auto entries = journal_->events_named(event);
    return entries.empty() ? Value() : entries.back().fields;
  }

  vtest::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<runtime_journal::MemorySink> journal_ = std::make_shared<runtime_journal::MemorySink>();
  std::shared_ptr<runtime_journal::Sink> previous_;
};

TEST_F(SpeakerRun, ASuccessfulWorkerGivesItsOutputAndIsReaped) {
  engine(R"({"lines":["{\"Stage\":[\"Begin\",\"diarizer-inference\",{}]}","{\"Progress\":[1,2]}",)"
         R"("{\"Progress\":[2,2]}","{\"Stage\":[\"End\",\"diarizer-inference\",{}]}"]})");
  std::vector<std::pair<int32_t, int32_t>> counts;
  std::vector<std::string> stages;
  sp::DriverHooks hooks;
  hooks.progress = [&](int32_t c, int32_t t) { counts.emplace_back(c, t); };
  hooks.stage_event = [&](sp::StagePhase, const std::string& name, Value) { stages.push_back(name); };
  const auto r = run(10, hooks);
  ASSERT_TRUE(std::holds_alternative<sp::DiarizationOutput>(r)) << message(r);
  const auto& out = std::get<sp::DiarizationOutput>(r);
  EXPECT_EQ(out.result.turns.size(), 2u);
  EXPECT_EQ(out.embeddings[1].values, (std::vector<float>{0.125f, 1.0f}));
  EXPECT_EQ(stages.size(), 2u);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts.back(), (std::pair<int32_t, int32_t>{2, 2}));
  const Value exit = last("child_exit");
  EXPECT_EQ(exit["outcome"], "success");
  EXPECT_EQ(exit["child_exited"], true);
  EXPECT_EQ(exit["exit_code"], 0);
  EXPECT_EQ(exit["embedding_count"], 2);
  EXPECT_EQ(last("child_spawn")["child_spawned"], true);
  // The start is announced with the stage and thread count, which the spawn record carries too.
  EXPECT_EQ(last("worker_spawn_requested")["stage"], "diarizer-inference");
  EXPECT_EQ(last("worker_spawn_requested")["num_threads"], 2);
  EXPECT_EQ(last("child_spawn")["num_threads"], 2);
}

TEST_F(SpeakerRun, TheWorkersOwnErrorReachesTheStageAsItsMessage) {
  engine(R"({"error":"Local speaker diarization failed"})");
  EXPECT_EQ(message(run()), "Local speaker diarization failed");
  EXPECT_EQ(last("child_exit")["outcome"], "failed");
}

TEST_F(SpeakerRun, AResultFollowedByExitOneIsAnUnexpectedExit) {
  script(R"({"read_request":true,"out":["{\"Result\":{\"Err\":\"x\"}}\n"],"exit":1})");
  EXPECT_EQ(message(run()), "Local speaker inference worker exited unexpectedly");
  const Value exit = last("child_exit");
  EXPECT_EQ(exit["outcome"], "failed");
  EXPECT_EQ(exit["reason_code"], "speaker_unexpected_exit");
  EXPECT_EQ(exit["exit_code"], 1);
}

TEST_F(SpeakerRun, ALineAfterTheResultIsInvalidOutput) {
  script(R"({"read_request":true,"out":["{\"Result\":{\"Err\":\"x\"}}\n{\"Stage\":[\"Detail\",\"vad\",{}]}\n"]})");
  EXPECT_EQ(message(run()), "Local speaker inference returned invalid output");
  EXPECT_EQ(last("child_exit")["reason_code"], "speaker_invalid_output");
}

TEST_F(SpeakerRun, AStreamOverTheTotalLimitIsOutputLimit) {
  // 21 lines of 1 MiB: the last one crosses 20 MiB.
  script(R"({"read_request":true,"pad_lines":{"count":21,"bytes":1048576}})");
  EXPECT_EQ(message(run()), "Local speaker inference exceeded its output limit");
}

TEST_F(SpeakerRun, ASilentWorkerStallsBeforeItsFirstCountOnTheInjectedClock) {
  // 600 s of audio: the first count is due 300 s after spawn, the overall end only at 1,500 s.
  script(R"({"read_request":true,"wait_stdin":true})");
  LeapingClock clock(std::chrono::seconds(20));
  EXPECT_EQ(message(run(600, {}, &clock)), "Local speaker inference timed out before the first embedding");
  const Value exit = last("child_exit");
  EXPECT_EQ(exit["outcome"], "timed_out");
  EXPECT_EQ(exit["timed_out"], true);
}

TEST_F(SpeakerRun, ACancelEndsTheRunWithinAPollAndIsObserved) {
  script(R"({"read_request":true,"wait_stdin":true})");
  std::atomic<int> polls{0};
  bool reader_named = false;
  sp::DriverHooks hooks;
  hooks.stop = [&]() -> std::optional<sp::Stop> {
    // While the worker runs, its event reader is a thread of this process under its own name.
    if (polls == 3) reader_named = thread_named("diarizer-infere");
    if (++polls > 3) return sp::Stop::cancelled();
    return std::nullopt;
  };
  const auto r = run(10, hooks);
  EXPECT_TRUE(reader_named);
  ASSERT_TRUE(std::holds_alternative<sp::StageError>(r));
  EXPECT_TRUE(std::holds_alternative<sp::Stop>(std::get<sp::StageError>(r)));
  EXPECT_EQ(polls.load(), 4);
  EXPECT_EQ(last("cancel_observed")["reason_code"], "cancelled");
  const Value exit = last("child_exit");
  EXPECT_EQ(exit["outcome"], "cancelled");
  // The worker leaves as soon as its lifeline closes; it is killed only when it has not left after
  // the one-second grace (a loaded machine can slow a sanitized child's exit that much).
  ASSERT_TRUE(exit.contains("duration_ms"));
  if (exit["exit_code"] != 0) {
    EXPECT_EQ(exit["signal"], SIGKILL) << exit.dump();
    EXPECT_GE(exit["duration_ms"].get<double>(), 1000.0) << exit.dump();
  }
}

TEST_F(SpeakerRun, AWorkerThatOutlivesTheWaitsIsLeftToTheReaper) {
  // The kills miss and the finishing waits pass on a manual clock; the worker leaves by itself a
  // second later and the reaper confirms it.
  script(R"({"read_request":true,"out":["{\"Failure\":\"PathRejected\"}\n"],"close_stdout":true,"sleep_ms":1000})");
  core::ManualClock clock;
  sp::ProcessControl control{[](pid_t, int) { return 0; }, &clock};
  EXPECT_EQ(message(run(10, {}, nullptr, &control)), "Local speaker inference rejected an audio or storage path");
  EXPECT_EQ(last("child_exit")["exit_status"], "termination_unconfirmed");
  EXPECT_EQ(last("child_exit")["child_exited"], false);
  sp::wait_for_reapers();
  const Value confirmed = last("worker_exit_confirmed");
  EXPECT_EQ(confirmed["child_exited"], true);
  EXPECT_EQ(confirmed["exit_code"], 0);
}

TEST_F(SpeakerRun, AnInvalidDurationStartsNothing) {
  EXPECT_EQ(message(run(-1)), "Local speaker inference received an invalid request");
  EXPECT_EQ(message(run(std::nan(""))), "Local speaker inference received an invalid request");
  EXPECT_TRUE(journal_->events_named("child_spawn").empty());
}

TEST_F(SpeakerRun, AMissingProgramIsASpawnFailure) {
  sp::WorkerLaunch l = launch();
  l.executable = [this] { return core::Result<fs::path>(root_ / "missing"); };
  Value fields{{"task_id", "t1"}};
  const auto r = sp::start_and_drive({wav(), std::nullopt, 2, false, 10}, l, fields, {});
  EXPECT_EQ(message(r), "Could not start local speaker inference");
  EXPECT_EQ(last("worker_spawn_failed")["reason_code"], "other");
}

}  // namespace

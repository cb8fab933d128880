// The speculative speaker run on its supervisor thread, against the stand-in worker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/journal.h"
#include "speaker_process/supervisor.h"
#include "testing/temp_dir.h"

namespace sp = speaker_process;
namespace fs = std::filesystem;
using core::json::Value;

namespace {

class SpeculativeRun : public ::testing::Test {
 protected:
  SpeculativeRun() : root_(fs::canonical(tmp_.path())) {
    fs::create_directories(root_ / "store");
    fs::create_directories(root_ / "data" / "uploads" / "m1");
    std::ofstream(wav()) << "RIFF";
    previous_ = runtime_journal::set_sink(journal_);
  }
  ~SpeculativeRun() override {
    sp::wait_for_reapers();
    runtime_journal::set_sink(previous_);
  }
  fs::path wav() const { return root_ / "data" / "uploads" / "m1" / "normalized.wav"; }
  std::unique_ptr<sp::SupervisorHandle> start() {
    sp::WorkerLaunch l;
    l.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
    l.model_root = [this] { return core::Result<fs::path>(root_ / "store"); };
    l.data_root = [this] { return core::Result<fs::path>(root_ / "data"); };
    return sp::SupervisorHandle::spawn({wav(), std::nullopt, 2, false, 10}, l, control_, Value{{"task_id", "t"}},
                                       core::real_clock());
  }
  Value last_end(std::string_view stage) {
    Value out;
    for (const auto& e : journal_->events_named("stage_end"))
      if (e.fields.value("stage", "") == stage) out = e.fields;
    return out;
  }

  vtest::TempDir tmp_;
  fs::path root_;
  std::shared_ptr<std::atomic<int32_t>> control_ = std::make_shared<std::atomic<int32_t>>(0);
  std::shared_ptr<runtime_journal::MemorySink> journal_ = std::make_shared<runtime_journal::MemorySink>();
  std::shared_ptr<runtime_journal::Sink> previous_;
};

TEST_F(SpeculativeRun, AJoinedRunGivesItsOutput) {
  auto h = start();
  ASSERT_TRUE(h);
  auto result = h->join();
  ASSERT_TRUE(std::holds_alternative<sp::DiarizationOutput>(result));
  h->end_overlap(result);
  EXPECT_EQ(last_end("speakers_overlap")["outcome"], "success");
}

TEST_F(SpeculativeRun, AnAbandonedRunIsStoppedWithinAPollAndNeverCommits) {
  std::ofstream(root_ / "data" / "engine.json") << R"({"sleep_ms":300000})";
  auto h = start();
  ASSERT_TRUE(h);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto before = std::chrono::steady_clock::now();
  h->abandon();
  // The stop is seen at the next poll and the worker leaves once its lifeline closes, long before
  // its engine would end (how soon on a loaded machine is not this test's business).
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(120));
  EXPECT_FALSE(h->joinable());
  const auto exits = journal_->events_named("child_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields["outcome"], "skipped");
  EXPECT_EQ(exits[0].fields["reason_code"], "asr_not_committed");
  EXPECT_EQ(last_end("speakers_join")["outcome"], "skipped");
  EXPECT_EQ(last_end("speakers_overlap")["outcome"], "skipped");
}

TEST_F(SpeculativeRun, ACancelledJobCancelsTheRun) {
  std::ofstream(root_ / "data" / "engine.json") << R"({"sleep_ms":30000})";
  auto h = start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  control_->store(1);
  auto result = h->join();
  ASSERT_TRUE(std::holds_alternative<sp::StageError>(result));
  EXPECT_EQ(std::get<sp::Stop>(std::get<sp::StageError>(result)), sp::Stop::cancelled());
  EXPECT_FALSE(journal_->events_named("cancel_observed").empty());
}

TEST_F(SpeculativeRun, AStopBeforeTheStartStartsNoWorker) {
  control_->store(2);
  auto h = start();
  auto result = h->join();
  EXPECT_EQ(std::get<sp::Stop>(std::get<sp::StageError>(result)), sp::Stop::retry());
  EXPECT_TRUE(journal_->events_named("child_spawn").empty());
  // The run's start is recorded before its stop check: the backend choice, then its "speakers"
  // span, ended by the stop.
  size_t backend = 0;
  for (const auto& e : journal_->events_named("stage_detail"))
    if (e.fields.value("stage", "") == "diarization_backend") {
      ++backend;
      EXPECT_EQ(e.fields["outcome"], "selected");
      EXPECT_EQ(e.fields["backend"], "sherpa-onnx");
      EXPECT_TRUE(e.fields.contains("os_gate_overridden"));
    }
  EXPECT_EQ(backend, 1u);
  EXPECT_EQ(last_end("speakers")["outcome"], "retry");
}

// A real clock that raises the job's control word at the driver thread's first reading after it is
// armed and holds that thread's time still from then on. Armed by the worker's last stage event,
// that reading is the driver's wait for the next event, after its last stop check; with its time
// held the wait ends only when the result (or the end of the stream) comes, never at the end of a
// poll, so the driver hands back the result without asking for a stop again, however slow the
// worker is. Past a generous real limit time moves again, so a run that never ends fails instead
// of hanging.
class RaisingClock final : public core::Clock {
 public:
  explicit RaisingClock(std::shared_ptr<std::atomic<int32_t>> control) : control_(std::move(control)) {}
  WallTime wall_now() const override { return core::real_clock().wall_now(); }
  MonoTime mono_now() const override {
    const auto now = core::real_clock().mono_now();
    std::lock_guard lock(mu_);
    if (armed_ && *armed_ == std::this_thread::get_id()) {
      control_->store(1);
      armed_.reset();
      held_ = {std::this_thread::get_id(), now};
    }
    if (held_ && held_->first == std::this_thread::get_id() && now - held_->second < std::chrono::seconds(120))
      return held_->second;
    return now;
  }
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel) const override {
    return core::real_clock().sleep_for(d, cancel);
  }
  void arm() {
    std::lock_guard lock(mu_);
    armed_ = std::this_thread::get_id();
  }

 private:
  std::shared_ptr<std::atomic<int32_t>> control_;
  mutable std::mutex mu_;
  mutable std::optional<std::thread::id> armed_;
  mutable std::optional<std::pair<std::thread::id, MonoTime>> held_;
};

// After the driver returned, only the stop slot replaces its result: a job cancelled just after
// the run finished leaves the run a success, and its worker is not finished as cancelled.
TEST_F(SpeculativeRun, AControlWordRaisedAfterTheDriverReturnedKeepsTheResult) {
  std::ofstream(root_ / "data" / "engine.json") << R"({"lines":["{\"Stage\":[\"Detail\",\"vad\",{\"marker\":true}]}"]})";
  RaisingClock clock(control_);
  sp::WorkerLaunch l;
  l.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
  l.model_root = [this] { return core::Result<fs::path>(root_ / "store"); };
  l.data_root = [this] { return core::Result<fs::path>(root_ / "data"); };
  l.clock = &clock;
  bool marker_seen = false;
  auto h = sp::SupervisorHandle::spawn(
      {wav(), std::nullopt, 2, false, 10}, l, control_, Value{{"task_id", "t"}}, core::real_clock(),
      [&](sp::StagePhase, const std::string&, Value detail) {
        if (detail.contains("marker")) {
          marker_seen = true;
          clock.arm();
        }
      });
  ASSERT_TRUE(h);
  auto result = h->join();
  ASSERT_TRUE(marker_seen);
  EXPECT_EQ(control_->load(), 1);  // raised after the driver's last stop check
  ASSERT_TRUE(std::holds_alternative<sp::DiarizationOutput>(result));
  EXPECT_TRUE(journal_->events_named("cancel_observed").empty());
  const auto exits = journal_->events_named("child_exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0].fields["outcome"], "success");
}

TEST_F(SpeculativeRun, TheStopRequestComesFromTheSlotThenTheControlWord) {
  EXPECT_EQ(sp::supervisor_stop_request(std::nullopt, 0), std::nullopt);
  EXPECT_EQ(sp::supervisor_stop_request(std::nullopt, 1), sp::Stop::cancelled());
  EXPECT_EQ(sp::supervisor_stop_request(std::nullopt, 2), sp::Stop::retry());
  EXPECT_EQ(sp::supervisor_stop_request(std::nullopt, 7), sp::Stop::cancelled());
  EXPECT_EQ(sp::supervisor_stop_request(sp::Stop::skipped("x"), 1), sp::Stop::skipped("x"));
  EXPECT_GE(sp::performance_core_count(), 1);
  EXPECT_LE(sp::performance_core_count(), 6);
}

// The worker's thread count by the machine's processors, with the physical cores standing in for
// the performance cores; read from a processors' topology folder laid out as the kernel lays it out.
TEST(SpeakerThreads, EightOrNineProcessorsTakeSixOnlyWithMoreThanSevenCores) {
  struct Case {
    unsigned logical;
    std::optional<unsigned> cores;
    int32_t threads;
  };
  for (const Case& c : std::vector<Case>{{0, std::nullopt, 1}, {2, 2u, 2}, {4, 2u, 4}, {6, 6u, 4}, {8, 4u, 4},
                                         {8, 8u, 6}, {9, 9u, 6}, {8, 7u, 4}, {9, std::nullopt, 4}, {10, 5u, 6},
                                         {16, std::nullopt, 6}}) {
    SCOPED_TRACE(testing::Message() << c.logical << " logical, " << (c.cores ? int(*c.cores) : -1) << " cores");
    EXPECT_EQ(sp::speaker_thread_count(c.logical, c.cores), c.threads);
  }

  vtest::TempDir root;
  auto cpu = [&](int n, int package, int core) {
    const auto dir = root.path() / ("cpu" + std::to_string(n)) / "topology";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "physical_package_id") << package << "\n";
    std::ofstream(dir / "core_id") << core << "\n";
  };
  EXPECT_EQ(sp::physical_core_count(root.path()), std::nullopt);
  // Four cores of two hyper-threads each on one package, a second package with one core, and
  // folders that are no processor.
  for (int n = 0; n < 8; ++n) cpu(n, 0, n % 4);
  cpu(8, 1, 0);
  std::filesystem::create_directories(root.path() / "cpufreq" / "topology");
  std::filesystem::create_directories(root.path() / "cpuidle");
  EXPECT_EQ(sp::physical_core_count(root.path()), 5u);
}

}  // namespace

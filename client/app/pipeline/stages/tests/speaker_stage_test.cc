/*
 * Runs the speaker stage from start to commit over a stored memo, with a fake host that answers
 * its questions and keeps what it is handed. A test saves a memo, sets the host's hashes, words or
 * worker outcome, runs the stage, and then reads the commits, the diagnostics, the journal and the
 * reloaded memo. Inference comes from a fake worker, from a speculative run that is joined, or in
 * the cancellation test from the process worker. The last tests check the thread count, speaker
 * count, message and progress rules without the stage.
 */
#include "pipeline/stages/speaker_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include "core/journal.h"
#include "pipeline/stages/speaker_worker.h"
#include "pipeline/tests/fake_job_host.h"
#include "speaker_process/worker_child.h"
#include "testing/temp_dir.h"

namespace pipeline {
namespace {

using core::json::Value;
using test::kMemoId;

// Keeps a copy of the request it gets, so an empty list proves that the stage stopped before
// inference. It reports progress up to the total before it returns, so the embeddings are already
// closed when the stage gets the outcome.
class FakeWorker final : public SpeakerWorker {
 public:
  SpeakerOutcome run(const SpeakerWorkerRequest& request, const Value&, EmbeddingProgress& progress) override {
    requests.push_back(request);
    progress.report(1, 2);
    progress.report(2, 2);
    if (on_run) on_run();
    return outcome;
  }
  // The value 1 under SPEAKER_00 is a marker: run_identity wraps it in "matched", and a test finds
  // it again in the commit input.
  SpeakerOutcome outcome = SpeakerInference{Value{{"backend", "worker"}, {"speaker_count", 2}}, Value{{"SPEAKER_00", 1}}};
  std::vector<SpeakerWorkerRequest> requests;
  std::function<void()> on_run;
};

// Holds references to the fixture and the job host, so both must outlive it. Its answers are fixed
// or come from public fields that a test sets before the run; commits and diagnostics are appended
// in call order.
class FakeSpeakerHost final : public SpeakerStageHost {
 public:
  explicit FakeSpeakerHost(test::MemoFixture& f, JobHost& jobs) : f_(f), jobs_(jobs) {}
  JobHost& jobs() override { return jobs_; }
  SpeakerWorker& worker() override { return real_worker ? *real_worker : fake_worker; }
  core::Result<Value> load_memo_for_processing(std::string_view) override { return f_.load(); }
  // Takes queued hashes from the front and falls back to "h1" once the queue is empty. With {"h1",
  // "h2"} the first call sees h1 and the second h2, which looks like a file that changed between
  // two checks.
  core::Result<std::string> sha256_file(const std::filesystem::path&) override {
    return hashes.empty() ? std::string("h1") : [&] {
      std::string h = hashes.front();
      hashes.erase(hashes.begin());
      return h;
    }();
  }
  // Equals the source_media_sha256 saved by the test fixture, so the source counts as unchanged
  // unless a test saves something else.
  core::Result<std::string> cached_file_sha256(const std::filesystem::path&) override { return std::string("src1"); }
  std::optional<int> helper_os_major() override { return 15; }
  uint32_t default_thread_count() override { return 4; }
  core::Result<Value> validate_cloud_words(const Value&, std::string_view, double) override { return words; }
  // Leaves the inference as it is and returns one counter, so a test can tell a counter that was
  // given from one that was not.
  core::Result<SpeakerRelabelling> relabel_speakers_in_order(const Value&, const Value&, SpeakerInference&) override {
    SpeakerRelabelling r;
    r.converged = true;
    r.rounds = 1;
    r.counters = {{"segment_overlap_count", 3}};
    return r;
  }
  core::Result<Value> run_identity(const Value&, ProcessingJob&, const Value& speakers) override {
    return Value{{"matched", speakers}};
  }
  core::Result<Value> commit_speaker_attribution(ProcessingJob&, const Value& input) override {
    commits.push_back(input);
    // The commit itself succeeds whatever the state says; a test sets commit_state to "failed" to
    // get a commit that was answered but rejected.
    return Value{{"revision", 5}, {"speaker_diarization", {{"state", commit_state}}}};
  }
  void write_diagnostic(const ProcessingJob&, std::string_view stage, const Value& fields) override {
    diagnostics.emplace_back(std::string(stage), fields);
  }

  FakeWorker fake_worker;
  // Not owned. When null, the fake is used; a test that sets it must keep the worker alive until
  // the stage returns.
  SpeakerWorker* real_worker = nullptr;
  std::vector<std::string> hashes;
  // One validated entry, enough for a cloud transcript to pass; adding an entry with another
  // status makes the words unusable.
  Value words = Value{{"validations", Value::array({Value{{"status", "validated"}}})}};
  std::string commit_state = "complete";
  std::vector<Value> commits;
  std::vector<std::pair<std::string, Value>> diagnostics;

 private:
  test::MemoFixture& f_;
  JobHost& jobs_;
};

class SpeakerStage : public ::testing::Test {
 protected:
  SpeakerStage() {
    // A memo in the middle of its speaker stage. The state "running" is the baseline: tests check
    // whether the stage replaced it with "failed" or left it alone.
    f.save_owned({{"status", "diarizing"}, {"revision", 4}, {"source_path", "/rec/a.m4a"},
                  {"audio_normalization", {{"source_media_sha256", "src1"}}},
                  {"speaker_diarization", {{"state", "running"}}}});
  }
  core::Status run(double duration = 12.0) {
    return run_speaker_stage(host, *f.job, "/rec/normalized.wav", Value::array({Value{{"id", 1}}}), duration);
  }
  // Gives the first diagnostic of that stage, or a null value if there was none, so a comparison
  // with an expected phase then fails.
  Value diagnostic(std::string_view stage) {
    for (const auto& [s, v] : host.diagnostics)
      if (s == stage) return v;
    return Value();
  }

  // The order matters: jobs is built from f, and host from both. Members are built from top to
  // bottom and destroyed in reverse, so the references stay valid.
  test::MemoFixture f;
  test::FakeJobHost jobs{f};
  FakeSpeakerHost host{f, jobs};
};

TEST_F(SpeakerStage, ResultIsOrderedIdentifiedAndCommitted) {
  runtime_journal::ScopedCapture capture;
  ASSERT_TRUE(run());
  ASSERT_EQ(host.commits.size(), 1u);
  const Value& input = host.commits[0];
  EXPECT_EQ(input["memo"]["provenance"]["asr"]["normalized_sha256"], "h1");  // recorded for the commit
  EXPECT_EQ(input["diarization"]["speaker_order"], "transcript-first-appearance-v1");
  EXPECT_EQ(input["diarization"]["audio_sha256"], "h1");
  EXPECT_EQ(input["identity"]["matched"]["SPEAKER_00"], 1);
  ASSERT_EQ(host.fake_worker.requests.size(), 1u);
  EXPECT_EQ(host.fake_worker.requests[0].threads, 4u);
  EXPECT_TRUE(host.fake_worker.requests[0].helper_gate);
  EXPECT_EQ(diagnostic("persistence")["phase"], "complete");
  EXPECT_EQ(diagnostic("source")["segment_count"], 1);
  bool counted = false;
  // The relabelling gave only the overlap count of 3, so the missing nearest-word count must read
  // as null and not as a made-up zero.
  for (const auto& e : capture.sink().events_named("stage_detail"))
    if (e.fields.value("stage", "") == "speaker_attribution")
      counted = e.fields["segment_overlap_count"] == 3 && e.fields["word_nearest_count"].is_null();
  EXPECT_TRUE(counted);
  // Embedding progress 2 of 2 closed the embeddings and reported the finish once more after the run.
  EXPECT_EQ(std::count(jobs.reported.begin(), jobs.reported.end(), "organize/speaker_finish"), 2);
}

// A job stopped before its worker would start starts no child, also with a duration the worker
// would refuse: the "speakers" span ends cancelled and nothing is recorded as a failure.
TEST_F(SpeakerStage, ACancelledJobStartsNoWorkerChildAndEndsCancelled) {
  namespace fs = std::filesystem;
  vtest::TempDir tmp;
  // Resolves symbolic links in the temporary path once, so the paths built from root are already
  // in resolved form.
  const fs::path root = fs::canonical(tmp.path());
  fs::create_directories(root / "store");
  fs::create_directories(root / "data" / "uploads" / "m1");
  const fs::path wav = root / "data" / "uploads" / "m1" / "normalized.wav";
  // The temporary stream is closed at the end of this statement, so the bytes are in the file
  // before the stage runs.
  std::ofstream(wav) << "RIFF";
  speaker_process::WorkerLaunch launch;
  launch.executable = [] { return core::Result<fs::path>(fs::path(SPEAKER_WORKER_PROBE)); };
  // Captures root by reference, so root has to be declared before the worker that may call this
  // later.
  launch.model_root = [&] { return core::Result<fs::path>(root / "store"); };
  launch.data_root = [&] { return core::Result<fs::path>(root / "data"); };
  auto worker = process_speaker_worker(launch);
  host.real_worker = worker.get();
  f.job->request["task_id"] = "t1";

  // NaN and -1.0 would be recorded as a failed request for a job that is not stopped. Here the
  // stop must win over that check, so the three durations have the same end.
  for (const double duration : {12.0, std::nan(""), -1.0}) {
    SCOPED_TRACE(duration);
    f.save_owned({{"speaker_diarization", {{"state", "running"}}}});
    f.job->cancel->store(kJobCancelled);
    // A new capture for each duration, so the counts below belong to this pass alone.
    runtime_journal::ScopedCapture journal;
    auto done = run_speaker_stage(host, *f.job, wav, Value::array({Value{{"id", 1}}}), duration);
    // Waits for child clean-up before the journal is read; otherwise a late child event could be
    // missed and the check for none would pass by luck.
    speaker_process::wait_for_reapers();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message, kProcessingCancelled);
    for (const char* event : {"worker_spawn_requested", "child_spawn", "child_exit"})
      EXPECT_TRUE(journal.sink().events_named(event).empty()) << event;
    std::vector<Value> ends;
    for (const auto& e : journal.sink().events_named("stage_end"))
      if (e.fields.value("stage", "") == "speakers") ends.push_back(e.fields);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["outcome"], "cancelled");
    EXPECT_TRUE(host.commits.empty());
    // The memo still says "running": a cancelled stage returns an error and leaves the stored
    // state to others.
    EXPECT_EQ(f.load()["speaker_diarization"]["state"], "running");
  }
}

TEST_F(SpeakerStage, InvalidDurationOrWorkerFailureIsRecordedAndTheJobGoesOn) {
  for (double d : {std::nan(""), std::numeric_limits<double>::infinity(), -1.0}) {
    f.save_owned({{"speaker_diarization", {{"state", "running"}}}});
    // The stage returns success although the request was refused. The failure is kept in the memo,
    // so a missing speaker result does not end the job.
    ASSERT_TRUE(run(d));
    Value memo = f.load();
    EXPECT_EQ(memo["speaker_diarization"]["state"], "failed");
    EXPECT_EQ(memo["speaker_diarization"]["error"], kInvalidSpeakerRequest);
  }
  EXPECT_TRUE(host.fake_worker.requests.empty());
  host.fake_worker.outcome = SpeakerFailure(SpeakerFailureKind::NoProgress);
  // The memo still holds the invalid-request error from the loop, so finding the timeout text
  // proves that this run wrote its own error.
  ASSERT_TRUE(run());
  EXPECT_EQ(f.load()["speaker_diarization"]["error"], "Local speaker inference timed out without progress");
  EXPECT_TRUE(host.commits.empty());
}

TEST_F(SpeakerStage, ChangedAudioOrSourceStopsTheStage) {
  // The transcript was made from audio with hash "other" but the file now hashes to "h1". Speaker
  // times would not fit that transcript, so the error asks for a new one.
  f.save_owned({{"provenance", {{"asr", {{"normalized_sha256", "other"}}}}}});
  auto retranscribe = run();
  ASSERT_FALSE(retranscribe);
  EXPECT_EQ(retranscribe.error().message, kRetranscribeAudioChanged);

  // A source path without a stored source hash cannot be compared, and the stage treats that as
  // changed audio, not as a pass.
  f.save_owned({{"source_path", "/rec/a.m4a"}, {"audio_normalization", Value::object()}});
  auto missing_source_hash = run();
  ASSERT_FALSE(missing_source_hash);
  EXPECT_EQ(missing_source_hash.error().message, kAudioChangedDuringSpeakers);

  // The source hash now matches "src1", so only the second audio hash can stop this run.
  f.save_owned({{"source_path", "/rec/a.m4a"}, {"audio_normalization", {{"source_media_sha256", "src1"}}}});
  host.hashes = {"h1", "h2"};  // changed while the worker ran
  auto changed = run();
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, kAudioChangedDuringSpeakers);
  EXPECT_TRUE(host.commits.empty());
}

TEST_F(SpeakerStage, CloudTranscriptNeedsValidatedWordsAndSkipsTheAudioCheck) {
  // The stored hash "other" stopped the stage in the test above; with the cloud profile it does
  // not.
  f.save_owned({{"provenance", {{"asr", {{"profile", "cloud"}, {"normalized_sha256", "other"}}}}}});
  f.job->request["speaker_count"] = 2;
  host.words = {{"validations", Value::array({Value{{"status", "validated"}}, Value{{"status", "missing"}}})}};
  auto done = run();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kCloudWordsUnavailable);
  // The worker was reached with the requested count, so the words are refused only after inference
  // has run. The at() call throws if there was no request.
  EXPECT_EQ(host.fake_worker.requests.at(0).speaker_count, 2);
}

TEST_F(SpeakerStage, RejectedCommitIsNotAnError) {
  host.commit_state = "failed";
  // A rejected commit still returns success; the rejection shows in the "persistence" diagnostic.
  ASSERT_TRUE(run());
  EXPECT_EQ(diagnostic("persistence")["phase"], "failed");
}

// Advances by being polled: take_progress adds one, and done turns true at the third poll. A
// caller that waits on done without taking progress would wait forever.
class FakeSpeculativeRun final : public SpeculativeSpeakerRun {
 public:
  bool owns_supervisor() const override { return owns; }
  Value view() const override { return Value{{"task_id", "t1"}}; }
  bool done() const override { return polls >= 3; }
  std::optional<std::pair<int32_t, int32_t>> take_progress() override {
    ++polls;
    if (on_poll) on_poll();
    return std::pair<int32_t, int32_t>{polls, 3};
  }
  SpeakerOutcome join() override { return outcome; }
  void end_parallel_span(const SpeakerOutcome& o) override { *ended = o; }
  void set_release_reason(std::string_view) override {}

  bool owns = true;
  int polls = 0;
  std::function<void()> on_poll;
  SpeakerOutcome outcome = SpeakerInference{Value{{"speaker_count", 1}}, Value::object()};
  // The stage takes ownership of the run, so the outcome passed to end_parallel_span is kept in
  // shared storage that the test can still read afterwards.
  std::shared_ptr<std::optional<SpeakerOutcome>> ended = std::make_shared<std::optional<SpeakerOutcome>>();
};

TEST_F(SpeakerStage, SpeculativeRunIsJoinedInsteadOfAWorker) {
  auto run_ptr = std::make_unique<FakeSpeculativeRun>();
  // Copies the shared pointer before run_ptr is moved into the stage; after the move run_ptr is
  // null.
  auto ended = run_ptr->ended;
  ASSERT_TRUE(run_speaker_stage(host, *f.job, "/rec/normalized.wav", Value::array(), 12.0, std::move(run_ptr)));
  EXPECT_TRUE(host.fake_worker.requests.empty());
  EXPECT_EQ(host.commits.size(), 1u);
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE(std::holds_alternative<SpeakerInference>(**ended));
  // Counters 1/3, 2/3 and 3/3 were forwarded; 3/3 finished the embeddings.
  EXPECT_EQ(jobs.progress.size(), 3u);
}

TEST_F(SpeakerStage, SpeculativeResultOfAnInterruptedJobIsARetry) {
  auto run_ptr = std::make_unique<FakeSpeculativeRun>();
  auto ended = run_ptr->ended;
  // Raises the flag from inside a poll, so the job is interrupted while the stage is waiting. The
  // run still joins with a good inference, which the stage must replace with a stop.
  run_ptr->on_poll = [this] { f.job->cancel->store(kJobInterrupted); };
  auto done = run_speaker_stage(host, *f.job, "/rec/normalized.wav", Value::array(), 12.0, std::move(run_ptr));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, kProcessingCancelled);
  ASSERT_TRUE(ended->has_value());
  // Unwraps three layers: the shared pointer, the optional, then the outcome variant. The failure
  // found there is itself a variant, read once more below.
  const auto* failure = std::get_if<SpeakerFailure>(&**ended);
  ASSERT_TRUE(failure);
  const auto* stopped = std::get_if<SpeakerStopped>(failure);
  ASSERT_TRUE(stopped);
  // The span learns that a retry is scheduled, while the caller gets the plain cancelled message
  // checked above.
  EXPECT_EQ(stopped->why.kind, StageInterruption::Kind::RetryScheduled);
  EXPECT_EQ(f.load()["speaker_diarization"]["state"], "running");
}

TEST(SpeakerStageRules, ThreadCountAndSpeakerCount) {
  // Builds a memo whose last speaker result ran with n threads, since that stored count is what
  // may be used again.
  const auto memo = [](Value n) {
    return Value{{"provenance", {{"speaker_diarization", {{"descriptor", {{"num_threads", n}}}}}}}};
  };
  EXPECT_EQ(speaker_thread_count(memo(3), Value::object(), 4), 3u);
  EXPECT_EQ(speaker_thread_count(memo(3), Value{{"speaker_count", nullptr}}, 4), 3u);
  // A forced speaker count drops the stored 3 and takes the default of 4; a null count above does
  // not.
  EXPECT_EQ(speaker_thread_count(memo(3), Value{{"speaker_count", 2}}, 4), 4u);
  // A stored count is used only if it is an integer in range: 0 is too low, 9 too high, 2.0 is a
  // floating-point number and "2" a string.
  for (const Value& n : {Value(0), Value(9), Value(2.0), Value("2")})
    EXPECT_EQ(speaker_thread_count(memo(n), Value::object(), 4), 4u) << n.dump();
  EXPECT_EQ(speaker_count_option(Value{{"speaker_count", 3}}), 3);
  EXPECT_EQ(speaker_count_option(Value{{"speaker_count", 3.0}}), std::nullopt);
  // Both are stops, but a retry reads as a cancelled job and a skip as discarded speculative work.
  EXPECT_EQ(speaker_failure_message(SpeakerFailure(SpeakerStopped{StageInterruption::retry_scheduled()})),
            kProcessingCancelled);
  EXPECT_EQ(speaker_failure_message(SpeakerFailure(SpeakerStopped{StageInterruption::skipped("x")})),
            "Speculative speaker inference discarded");
}

TEST(EmbeddingProgressRules, TotalOneFinishesAtOnceAndLaterCountsAreIgnored) {
  test::MemoFixture f;
  test::FakeJobHost jobs{f};
  EmbeddingProgress progress(jobs, *f.job);
  progress.report(1, 1);
  // Arrives after 1 of 1 has closed the embeddings, so it must not report a second finish; the
  // negative count below must not either.
  progress.report(2, 3);
  progress.report(-1, 3);
  ASSERT_EQ(jobs.progress.size(), 2u);
  EXPECT_EQ(jobs.progress[0].phase, "embeddings");
  EXPECT_EQ(jobs.reported, std::vector<std::string>{"organize/speaker_finish"});
}

}  // namespace
}  // namespace pipeline

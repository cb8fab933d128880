// One batch case through the real import sessions of a real workspace; the pipeline is a script,
// since cancellations, a job that never drains and a time limit are what the case must survive.
#include "evaluation_run/case_run.h"

#include <cerrno>
#include <deque>

#include "workspace/imports/tests/import_fixture.h"
#include "workspace/record_access.h"

namespace evaluation {
namespace {

namespace fs = std::filesystem;
using core::json::Value;
using namespace std::chrono_literals;

// What the pipeline does at each `has_active_job` question: the memo members it writes first,
// then whether a job is still registered. The last step repeats.
struct Step {
  // An empty object here means the step writes nothing, so whatever status the memo already has
  // stays in place for the case to read.
  Value memo;
  bool active;
};

// Drives `run_case` against a real workspace with a scripted pipeline. A test sets `steps_`, calls
// `run`, then reads `attempt_`, which `run_case` fills in place. The callbacks from `services()`
// hold `this`: they write the script's memo changes through the real writer and keep a record of
// submissions, stops and diagnostics labels. Those records pile up over several runs within one
// test, so a test that counts them has to count its earlier runs too.
class CaseRun : public import_test::ImportFixture {
 protected:
  void SetUp() override {
    ImportFixture::SetUp();
    fixture_ = run_.path() / "meeting.wav";
    write_fixture(import_test::make_wav(16000));
  }
  void write_fixture(const std::string& bytes) {
    fs::remove(fixture_);
    // The stream is a temporary, so it is closed and flushed at the end of this statement. Callers
    // can hash or copy the file straight away.
    std::ofstream(fixture_, std::ios::binary) << bytes;
  }
  // Hashed anew at each call, so the answer follows a later `write_fixture`. Copies made before
  // that keep the old digest.
  std::string fixture_sha() { return *core::sha256_file_hex(fixture_); }
  // Each case imports a copy of its own name: the import refuses a second file of one name.
  Value case_of(const std::string& id) {
    // The name comes from a counter and not from the id, so two cases with the same or an empty id
    // still get different files, case-1.wav and then case-2.wav.
    const fs::path copy = run_.path() / ("case-" + std::to_string(++cases_) + ".wav");
    fs::copy_file(fixture_, copy);
    return Value{{"id", id}, {"input_path", copy.string()}, {"sha256", *core::sha256_file_hex(copy)}};
  }

  // Loads the stored memo, lays the changes over it and saves the whole record, so members that
  // are not named survive. It works on `memo_id_`, which is empty until the first submission has
  // set it.
  void write_memo(const Value& changes) {
    with_writer([&](storage::Connection& c) {
      Value memo = *workspace_database::load_record(c, "memo", memo_id_);
      memo.update(changes);
      EXPECT_TRUE(workspace_database::save_record(c, "memo", memo));
      return 0;
    });
  }

  CaseServices services() {
    CaseServices s{.import = ctx()};
    s.submit = [this](std::string_view memo_id, std::string_view action, const Value& request, bool logged) {
      // The import chooses the memo's id, and this is where the test learns it. It has to be
      // stored before `write_memo` below, which loads the record by that id.
      memo_id_ = std::string(memo_id);
      submissions_.push_back(Value{{"action", action}, {"request", request}, {"logged", logged}});
      write_memo(Value{{"status", "transcribing"}});
      return core::Result<Value>(Value{{"accepted", true}});
    };
    // The stop marks the memo as cancelled at once but does not touch `steps_`. Whether a job
    // still counts as running afterwards is up to the next step of the script.
    s.stop_processing = [this](std::string_view) -> core::Status {
      ++stops_;
      write_memo(Value{{"status", "cancelled"}});
      return {};
    };
    s.has_active_job = [this] {
      // Copied and not referenced, because `pop_front` below would destroy the element. With one
      // step left nothing is popped, so that step answers all further questions and the deque
      // never runs empty.
      const Step step = steps_.size() > 1 ? steps_.front() : steps_.back();
      if (steps_.size() > 1) steps_.pop_front();
      // Written before the answer is given, so a case that hears that no job is left already finds
      // the final memo in the workspace.
      if (!step.memo.empty()) write_memo(step.memo);
      return step.active;
    };
    s.memo_snapshot = [this](std::string_view id) { return workspace::read_memo_snapshot(ws(), id); };
    // Leaves a visible mark on the memo, which lets a test see that the memo in the attempt went
    // through this view.
    s.timing_validation_view = [](Value& memo) { memo["timing_view"] = true; };
    // Echoes its arguments as the result, so the redaction choice can be read back from the
    // attempt, while `labels_` keeps the order of the captures.
    s.capture_diagnostics = [this](std::string_view label, const Value&, bool redact, bool scope) -> core::Result<Value> {
      labels_.emplace_back(label);
      return Value{{"label", label}, {"redact", redact}, {"scope", scope}};
    };
    s.voice_enrollment = [](std::string_view, const Value&) -> core::Result<Value> { return Value{{"enrolled", true}}; };
    s.clock = &clock_;
    return s;
  }
  core::Status run(const Value& test_case, const Value& job) {
    // The attempt starts as failed with an empty stage list, and `run_case` has to change that. It
    // is rebuilt on each call, so nothing from an earlier run can satisfy a later check. A case
    // without an id gets a null `fixture_id`.
    attempt_ = Value{{"fixture_id", test_case.value("id", Value())}, {"status", "failed"}, {"stages", Value::array()}};
    return run_case(services(), run_.path(), test_case, job, attempt_);
  }

  vtest::TempDir run_;
  fs::path fixture_;
  std::string memo_id_;
  std::vector<Value> submissions_;
  // The default script finishes at the first question: the memo becomes ready with its recognition
  // complete, and no job is registered. Tests that need another course replace the whole deque.
  std::deque<Step> steps_{{Value{{"status", "ready"}, {"asr_complete", true}}, false}};
  int stops_ = 0;
  int cases_ = 0;
  std::vector<std::string> labels_;
  Value attempt_;
};

TEST_F(CaseRun, ATranscriptionThatFinishesBeforeTheFirstPollIsCompleted) {
  const Value job{{"target", "transcription"}, {"model", "base"}, {"language", "en"}};
  ASSERT_TRUE(run(case_of("c1"), job)) << attempt_.dump();
  EXPECT_EQ(attempt_["memo_id"], memo_id_);
  EXPECT_TRUE(attempt_["import_seconds"].is_number_float());
  ASSERT_EQ(attempt_["stages"].size(), 1u);
  // The memo is "transcribing" only from the submission until the first question to the pipeline,
  // which already writes "ready". The stage has to be listed even though no poll ever found a job
  // running.
  EXPECT_EQ(attempt_["stages"][0]["stage"], "transcribing");
  EXPECT_EQ(attempt_["status"], "completed");
  EXPECT_EQ(attempt_["summary_requested"], false);
  EXPECT_EQ(attempt_["persisted"], true);
  EXPECT_EQ(attempt_["source_sha256_after"], fixture_sha());  // the copy has the same bytes
  EXPECT_EQ(attempt_["memo"]["timing_view"], true);
  EXPECT_EQ(attempt_["memo"]["title"], "c1");
  ASSERT_EQ(submissions_.size(), 1u);
  // The whole request is compared, so a member added or dropped shows up here. A window strategy
  // that the job does not name is passed on as null and not left out.
  EXPECT_EQ(submissions_[0], (Value{{"action", "transcribe"},
                                    {"logged", false},
                                    {"request", Value{{"model", "base"},
                                                      {"language", "en"},
                                                      {"whisper_window_strategy", nullptr},
                                                      {"summary_after_transcript", false}}}}));
  // The fixture arrived whole in the workspace.
  const Value memo = *workspace::read_memo_snapshot(ws(), memo_id_);
  EXPECT_EQ(*core::sha256_file_hex(memo["source_path"].get<std::string>()), fixture_sha());
}

TEST_F(CaseRun, FixturesThatNeverBecomeRecordings) {
  // The right digest in the wrong letter case. Its refusal shows that digests are compared as
  // text, character by character.
  std::string upper = fixture_sha();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The rows run from no path, through a digest that is wrong in case or in type, to a file that
  // does not exist. The last row's digest is wrong as well, yet the system's error is expected, so
  // opening the file comes before comparing digests.
  const struct {
    Value test_case;
    std::string message;
  } cases[] = {
      {Value{{"id", "x"}}, "Missing input path"},
      {Value{{"input_path", fixture_.string()}, {"sha256", upper}}, "Fixture hash changed before import"},
      {Value{{"input_path", fixture_.string()}, {"sha256", 5}}, "Fixture hash changed before import"},
      // A fixture that cannot be opened fails with the operating system's text alone.
      {Value{{"input_path", (fixture_.parent_path() / "gone.wav").string()}, {"sha256", upper}},
       core::os_error_text(ENOENT)},
  };
  for (const auto& c : cases) {
    auto r = run(c.test_case, Value{{"target", "transcription"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
    // No memo id means that the refusal came before anything was imported.
    EXPECT_FALSE(attempt_.contains("memo_id"));
  }
  EXPECT_TRUE(submissions_.empty());
  // An empty file: the import's own size rule answers.
  write_fixture("");
  // `case_of` hashes the empty copy itself, so the digest matches and the case gets as far as the
  // import.
  auto r = run(case_of("empty"), Value{{"target", "transcription"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "File is not valid audio");
}

TEST_F(CaseRun, AFixtureOfMoreThanOneChunkArrivesWhole) {
  // The header takes 44 bytes and a sample two. (1,048,577 - 44) / 2 rounds down to 524,266
  // samples, which makes a file of 1,048,576 bytes, and the extra "x" takes it one byte past 1
  // MiB.
  write_fixture(import_test::make_wav((1'048'577 - 44) / 2) + "x");
  ASSERT_TRUE(run(case_of("big"), Value{{"target", "transcription"}}));
  const Value memo = *workspace::read_memo_snapshot(ws(), memo_id_);
  EXPECT_EQ(fs::file_size(memo["source_path"].get<std::string>()), 1'048'577u);
}

TEST_F(CaseRun, TheOutcomeOfAProcessingJobDependsOnItsSavedSummary) {
  steps_ = {{Value{{"status", "ready"}, {"asr_complete", true}, {"error", "Summary failed"}}, false}};
  // The call succeeds although the attempt is marked failed below: the status returned tells
  // whether the case could be run, and the attempt tells how the pipeline's work ended.
  ASSERT_TRUE(run(case_of("p"), Value{{"target", "processing"}}));
  EXPECT_EQ(attempt_["status"], "failed");
  EXPECT_EQ(attempt_["error"], "Summary failed");
  EXPECT_EQ(attempt_["summary_requested"], true);
  EXPECT_EQ(attempt_["summary_saved"], false);
  EXPECT_EQ(submissions_[0]["action"], "generate");
  EXPECT_EQ(submissions_[0]["logged"], true);
  EXPECT_EQ(submissions_[0]["request"]["summary_after_transcript"], true);
}

TEST_F(CaseRun, CancellationTriggersAndTheOneRetry) {
  // Not a finite number of at least 0: never cancels.
  for (const Value& never : {Value(-1), Value("0")}) {
    ASSERT_TRUE(run(case_of("n"), Value{{"target", "transcription"}, {"cancel_after_seconds", never}}));
    EXPECT_FALSE(attempt_.contains("cancel_requested")) << never.dump();
    EXPECT_EQ(stops_, 0);
  }
  // 0 cancels at the first poll; the retry runs once and is never cancelled.
  steps_ = {{Value::object(), false}, {Value{{"status", "ready"}, {"asr_complete", true}}, false}};
  ASSERT_TRUE(run(case_of("c7"), Value{{"target", "transcription"},
                                       {"cancel_after_seconds", 0},
                                       {"retry_after_cancel", true},
                                       {"export_diagnostics", true}}));
  // The job still says to cancel after 0 seconds while the retry runs, so a second stop would be
  // counted here if the retry obeyed it.
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(attempt_["cancel_requested"], true);
  EXPECT_EQ(attempt_["before_retry"]["status"], "cancelled");
  EXPECT_EQ(attempt_["before_retry"]["memo"]["status"], "cancelled");
  EXPECT_EQ(attempt_["retry_count"], 1);
  EXPECT_EQ(attempt_["status"], "completed");
  EXPECT_TRUE(attempt_.contains("cancel_drain_ms"));
  // With a retry there are two bundles, one of the cancelled pass and one of the final state. The
  // suffix keeps their labels apart.
  EXPECT_EQ(labels_, (std::vector<std::string>{"c7-before-retry", "c7"}));
  EXPECT_EQ(attempt_["diagnostics"]["redact"], true);
  EXPECT_EQ(attempt_["diagnostic_sdk_flush"], true);
  EXPECT_EQ(submissions_.size(), 4u);  // one for each run above, two here
  // Cancelled without a retry: the status says so, and no enrolment runs.
  labels_.clear();
  steps_ = {{Value::object(), false}};
  // The id is removed altogether and not left empty. The diagnostics label then falls back to
  // "case".
  Value no_id = case_of("");
  no_id.erase("id");
  ASSERT_TRUE(run(no_id, Value{{"target", "transcription"},
                                 {"cancel_after_seconds", 0.0},
                                 {"evaluate_voiceprint_enrollment", true},
                                 {"export_diagnostics", true}}));
  EXPECT_EQ(attempt_["status"], "cancelled");
  EXPECT_FALSE(attempt_.contains("voiceprint_enrollment"));
  EXPECT_EQ(labels_, (std::vector<std::string>{"case"}));
}

TEST_F(CaseRun, ACancelMarkerFileAndTheSpeakerEmbeddingPhase) {
  // The job is still running when the embeddings phase shows up in the memo, which is what sets
  // off the cancel. The second step writes nothing and reports the job gone, so the stop's
  // "cancelled" stays as the final status.
  steps_ = {{Value{{"processing_progress", Value{{"phase", "embeddings"}, {"state", "running"}, {"total", 2}}}}, true},
            {Value::object(), false}};
  ASSERT_TRUE(run(case_of("e"), Value{{"target", "transcription"}, {"cancel_during_speaker_embeddings", true}}));
  EXPECT_EQ(attempt_["cancel_progress_phase"], "embeddings");
  EXPECT_EQ(attempt_["status"], "cancelled");

  steps_ = {{Value::object(), true}, {Value::object(), false}};
  // The marker is an empty file in the run's folder, so its presence is the signal and its content
  // plays no part. It exists before the case starts.
  std::ofstream(run_.path() / "cancel-diarize") << "";
  ASSERT_TRUE(run(case_of("m"), Value{{"target", "transcription"}, {"cancel_on_diarize_marker", true}}));
  EXPECT_EQ(attempt_["status"], "cancelled");
  // This case has a memo of its own to which no progress was written, so the phase is null and not
  // the "embeddings" of the run before.
  EXPECT_TRUE(attempt_["cancel_progress_phase"].is_null());
}

TEST_F(CaseRun, TheTimeLimitStopsTheCaseAndWaitsForThePipelineToDrain) {
  {
    // Integer limits only: 1.5 falls back to two hours; 0 ends after one full second.
    steps_ = {{Value::object(), true}};
    int polls = 0;
    auto s = services();
    // Keeps a copy of the scripted callback before the member is replaced. The new lambda captures
    // that copy by value; calling `s.has_active_job` from inside itself would recurse.
    auto active = s.has_active_job;
    // The first 19 questions get the script's answer, which is busy, and the twentieth says that
    // the job is gone. The case therefore ends by itself, without reaching a limit.
    s.has_active_job = [&, active] { return ++polls < 20 ? active() : false; };
    // Set by hand because `run` builds its own services and would lose the callbacks replaced
    // above.
    attempt_ = Value{{"stages", Value::array()}};
    ASSERT_TRUE(run_case(s, run_.path(), case_of("t"), Value{{"target", "transcription"}, {"timeout_seconds", 1.5}}, attempt_));
  }
  // Busy until it is stopped; then it drains on its third look.
  bool stopped = false;
  int looks_after_stop = 0;
  auto s = services();
  // Unlike the fixture's stop, this one only sets a flag and leaves the memo as it was.
  s.stop_processing = [&](std::string_view) -> core::Status {
    stopped = true;
    return {};
  };
  // The counter moves only once `stopped` is true, because `||` skips its right side before that.
  // Looks 1 and 2 after the stop still say busy, and look 3 says drained.
  s.has_active_job = [&] { return !stopped || ++looks_after_stop < 3; };
  attempt_ = Value{{"stages", Value::array()}};
  auto r = run_case(s, run_.path(), case_of("t0"), Value{{"target", "transcription"}, {"timeout_seconds", 0}}, attempt_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Evaluation attempt timed out and was cancelled");
  // With a limit of 0 the case still runs for a full second. The upper bound of 1.3 leaves some
  // room for the polling and the drain.
  EXPECT_GE(attempt_["processing_seconds"].get<double>(), 1.0);
  EXPECT_LE(attempt_["processing_seconds"].get<double>(), 1.3);
  // The memo is captured on a timeout as well, so a failed attempt still shows how far the
  // recording got.
  EXPECT_TRUE(attempt_.contains("memo"));
  auto records = journal_.sink().events_named("stage_detail");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().fields["worker_complete"], true);
  EXPECT_EQ(records.back().fields["reason_code"], "evaluation_timeout");

  // A pipeline that never drains ends the whole evaluation.
  s.has_active_job = [] { return true; };
  s.stop_processing = [](std::string_view) -> core::Status { return {}; };
  attempt_ = Value{{"stages", Value::array()}};
  r = run_case(s, run_.path(), case_of("t1"), Value{{"target", "transcription"}, {"timeout_seconds", 0}}, attempt_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Timed-out pipeline failed to drain; abort evaluation");
  records = journal_.sink().events_named("stage_detail");
  EXPECT_EQ(records.back().fields["worker_complete"], false);
  // The elapsed time shows that the case waited for the drain for about a minute or more before it
  // gave up.
  EXPECT_GE(records.back().fields["elapsed_ms"].get<int64_t>(), 60'000);
}

TEST_F(CaseRun, ASourceMissingOnceIsRetriedAfterItComesBack) {
  steps_ = {{Value{{"status", "failed"}}, false}, {Value{{"status", "ready"}, {"asr_complete", true}}, false}};
  fs::path source;
  auto s = services();
  auto submit = s.submit;
  // Looks at the source file at the moment of each submission and then hands over to the fixture's
  // own callback, which was copied above.
  s.submit = [&](std::string_view id, std::string_view action, const Value& request, bool logged) {
    const Value memo = *workspace::read_memo_snapshot(ws(), id);
    source = memo["source_path"].get<std::string>();
    // The first pass runs without its source; the retry has it again.
    EXPECT_EQ(fs::exists(source), submissions_.size() == 1) << submissions_.size();
    return submit(id, action, request, logged);
  };
  attempt_ = Value{{"stages", Value::array()}};
  ASSERT_TRUE(run_case(s, run_.path(), case_of("u"), Value{{"target", "transcription"}, {"source_unavailable_once", true}},
                       attempt_));
  EXPECT_EQ(attempt_["source_unavailable_once"], true);
  EXPECT_EQ(attempt_["before_retry"]["status"], "failed");
  EXPECT_EQ(attempt_["retry_count"], 1);
  EXPECT_EQ(attempt_["status"], "completed");
  EXPECT_TRUE(fs::exists(source));
  // The same path with another extension, so a source x.wav would be set aside as
  // x.evaluation-unavailable. Nothing may be left under that name once the case is over.
  fs::path backup = source;
  backup.replace_extension("evaluation-unavailable");
  EXPECT_FALSE(fs::exists(backup));
}

TEST_F(CaseRun, RetainedTranscriptsReplaceTheRecognisedOne) {
  const fs::path retained = run_.path() / "retained.json";
  // Replaces the retained file and returns the digest of what is now on disk. Each call overwrites
  // the file that earlier cases pointed at.
  const auto write_retained = [&](const Value& v) {
    std::ofstream(retained, std::ios::binary) << v.dump();
    return *core::sha256_file_hex(retained);
  };
  const Value segments = Value::array({Value{{"start", 0}, {"end", 1}, {"text", "edited"}}});
  const std::string retained_sha =
      write_retained(Value{{"fixture_sha256", fixture_sha()}, {"segments", segments}, {"speaker_names", {{"SPEAKER_00", "Ana"}}}});
  // Builds a new case each time, because each run imports its recording and the import refuses a
  // name it has seen. The digest is that of the first retained file, so tests that rewrite the
  // file have to set their own.
  const auto retained_case = [&] {
    Value c = case_of("r");
    c["retained_transcript_path"] = retained.string();
    c["retained_transcript_sha256"] = retained_sha;
    return c;
  };
  Value test_case = retained_case();

  auto r = run(test_case, Value{{"target", "transcription"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Retained transcripts require processing evaluation");
  EXPECT_TRUE(attempt_.contains("memo_id"));  // imported before the refusal

  // The script writes no transcript, so the segments and speaker names checked below can only come
  // from the retained file.
  steps_ = {{Value::object(), false}};
  test_case = retained_case();
  auto kept = run(test_case, Value{{"target", "processing"}});
  ASSERT_TRUE(kept) << kept.error().message;
  EXPECT_EQ(attempt_["source_role"], "retained-edited-transcript; ASR not executed in this attempt");
  EXPECT_EQ(attempt_["memo"]["segments"], segments);
  EXPECT_EQ(attempt_["memo"]["speaker_names"]["SPEAKER_00"], "Ana");
  EXPECT_EQ(attempt_["memo"]["speaker_diarization"]["origin"], "retained-edited-transcript");

  // In the first row the file is right and only the digest is wrong. The other two carry the right
  // digest, so they pass the identity check and are refused for what they contain: another
  // fixture's hash, or segments that are not a list.
  const struct {
    Value file;
    bool right_digest;
    const char* message;
  } refusals[] = {
      {Value{{"fixture_sha256", fixture_sha()}, {"segments", segments}}, false, "Retained transcript identity changed"},
      {Value{{"fixture_sha256", "0"}, {"segments", segments}}, true, "Retained transcript does not match the fixture"},
      {Value{{"fixture_sha256", fixture_sha()}, {"segments", "x"}}, true, "Retained transcript does not match the fixture"},
  };
  for (const auto& c : refusals) {
    const std::string digest = write_retained(c.file);
    test_case = retained_case();
    test_case["retained_transcript_sha256"] = c.right_digest ? digest : std::string(64, 'a');
    auto refused = run(test_case, Value{{"target", "processing"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.message);
  }
  // Over 16 MiB: refused before it is hashed or read.
  std::ofstream(retained, std::ios::binary) << std::string(kRetainedTranscriptMaxBytes + 1, ' ');
  test_case = retained_case();
  auto big = run(test_case, Value{{"target", "processing"}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "Retained transcript identity changed");
  // A retained transcript that is not there: the system's description with its error number.
  test_case = retained_case();
  test_case["retained_transcript_path"] = (run_.path() / "gone.json").string();
  auto gone = run(test_case, Value{{"target", "processing"}});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, core::os_error_text(ENOENT));
}

}  // namespace
}  // namespace evaluation

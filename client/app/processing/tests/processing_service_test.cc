// The processing service end to end: a real workspace, the real media core for normalisation and
// the stand-in speech server started as a real child through the speech runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "asr_result/asr_result.h"
#include "core/fault.h"
#include "batch_asr/tests/batch_fixture.h"
#include "core/journal.h"
#include "local_ai_runtime/tests/speech_server_fixture.h"
#include "locale/locale_state.h"
#include "model_catalog/speech_models.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/task_memo_update.h"
#include "processing/tests/fake_admission_models.h"
#include "processing/tests/workspace_support.h"
#include "processing/commit.h"
#include "pipeline/stages/speaker_stage.h"
#include "pipeline/stages/stop_processing.h"
#include "processing/local_transcriber.h"
#include "processing/plan.h"
#include "processing/tests/journal_support.h"
#include "processing/tests/service_fixture.h"
#include "processing/processing_service.h"
#include "result_backup/result_backup.h"
#include "summaries/summary_store.h"
#include "processing/auto_retry.h"
#include "processing_progress/error_class.h"
#include "workspace/recovery.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace processing_service_test {

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using pipeline::json_lookup::at;
using namespace batch_fixture;

constexpr const char* kMemo = "1f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";
constexpr const char* kOther = "2a2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1c";

// Faults in kMemo's job; with a writer, in the middle of a memo write that holds it.
class ThrowingStage final : public processing::PostTranscriptStage {
 public:
  explicit ThrowingStage(workspace_database::WorkspaceWriter* writer = nullptr) : writer_(writer) {}
  std::string_view name() const override { return "speakers"; }
  core::Status run(pipeline::ProcessingJob& job, const fs::path&, const Value&) override {
    if (job.memo_id != kMemo) return {};
    if (writer_) {
      auto held = workspace_database::lock_writer(*writer_);
      (void)held.guard.connection().exec("BEGIN");
      throw std::runtime_error("boom");
    }
    throw std::runtime_error("boom");
  }

 private:
  workspace_database::WorkspaceWriter* writer_;
};

class FakeCloud final : public processing::CloudTranscriber {
 public:
  std::function<void()> during;
  int calls = 0;
  core::Result<Value> transcribe(pipeline::ProcessingJob&, const fs::path&, double) override {
    ++calls;
    if (during) during();
    return Value{{"run_id", "r1"}};
  }
};

// The program's media core, with a hook while the audio is extracted.
using processing_test::HookedMedia;

class UnreadySpeakers final : public processing::SpeakerModels, public pipeline::SpeakerWorker {
 public:
  bool ready() override { return false; }
  pipeline::SpeakerWorker& worker() override { return *this; }
  pipeline::SpeakerOutcome run(const pipeline::SpeakerWorkerRequest&, const Value&, pipeline::EmbeddingProgress&) override {
    return {};
  }
};

// The shared service fixture, with two answers of the speech server, four scans of speech and the
// service's own reports (transcriptions asked for, transcripts committed, job ends) kept.
class ProcessingServiceTest : public processing_test::ServiceTest {
 protected:
  ProcessingServiceTest() {
    model("base", {{"answers", json::array({answer_of({segment(0.0, 1.0, " hello there")}),
                                            answer_of({segment(0.0, 1.0, " again")})})}});
    detector->scans.clear();
    processing_test::queue_speech_scans(*detector, 4);
  }
  // The service's hooks write into this class's members: it stops before they go.
  ~ProcessingServiceTest() override {
    if (service) service->shutdown();
    service.reset();
  }

  void start(processing::ServiceParts extra = {}) {
    extra.transcription_requested = [this](std::string_view task_id, std::string_view memo_id, std::string_view mode) {
      std::lock_guard lock(events_mu);
      transcriptions_requested.push_back({{"task_id", task_id}, {"memo_id", memo_id}, {"mode", mode}});
    };
    extra.transcript_committed = [this](const Value& memo, const std::string& task_id) {
      std::lock_guard lock(events_mu);
      committed.push_back({{"memo", memo}, {"task_id", task_id}});
    };
    extra.job_ended = [this](const processing::JobEndReport& end) {
      std::lock_guard lock(events_mu);
      job_ends.push_back(end);
    };
    ServiceTest::start(std::move(extra));
  }
  // The "task" events of the task diagnostics for one memo, as {"task", "stage", "fields"}:
  // the ends of its jobs, or (`queued`) the admissions.
  std::vector<Value> task_events_of(const std::string& id = kMemo, bool queued = false) {
    std::lock_guard lock(events_mu);
    std::vector<Value> out;
    for (const Value& e : task_events)
      if (e["stage"] == "task" && at(e, "/fields/memo_id") == id && (at(e, "/fields/phase") == "queued") == queued)
        out.push_back(e);
    return out;
  }
  std::vector<processing::JobEndReport> job_ends_of(const std::string& id = kMemo) {
    std::lock_guard lock(events_mu);
    std::vector<processing::JobEndReport> out;
    for (const auto& e : job_ends)
      if (e.memo_id == id) out.push_back(e);
    return out;
  }

  Value load(const std::string& id = kMemo) { return ServiceTest::load(id); }
  Value recorded_memo(const std::string& id = kMemo) { return ServiceTest::recorded_memo(id); }
  std::vector<runtime_journal::Entry> terminal(const std::string& id = kMemo) {
    std::vector<runtime_journal::Entry> out;
    for (auto& e : journal.sink().events_named("job_terminal"))
      if (at(e.fields, "/memo_id") == id) out.push_back(e);
    return out;
  }

  std::vector<processing::JobEndReport> job_ends;  // guarded by events_mu
  std::vector<Value> committed;                    // guarded by events_mu
  std::vector<Value> transcriptions_requested;     // guarded by events_mu
};

// The snapshot an admission stores: the summary part with the default template for an attempt
// that may summarise, the placeholder for one that only identifies speakers, and a refusal that
// writes nothing for a template the catalogue does not know. Either names default speakers in the
// recording's language.
TEST_F(ProcessingServiceTest, AdmissionSnapshotsTheSummaryPartOrTheSpeakerPlaceholder) {
  start();
  Value russian = recorded_memo();
  russian["language"] = "ru";
  save(russian);
  Value transcribed = recorded_memo(kOther);
  transcribed["asr_complete"] = true;
  transcribed["status"] = "ready";
  transcribed["speaker_names"] = {{"S1", "Ann"}};
  transcribed["transcription_language_preference"] = "zh-CN";
  save(transcribed);

  auto unknown = service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"template", "poetry"}}, true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown summary template: poetry");
  EXPECT_EQ(processing_test::without_update_stamp(load()), processing_test::without_update_stamp(russian));

  // A speaker count belongs to a speaker request only: a transcription does not keep one.
  auto summarising = service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"speaker_count", 3}}, true);
  ASSERT_TRUE(summarising) << summarising.error().message;
  const Value snapshot = at(*summarising, "/processing_request/snapshot");
  EXPECT_FALSE(snapshot.contains("speaker_count")) << snapshot.dump();
  EXPECT_EQ(at(snapshot, "/template/id"), "general-summary") << snapshot.dump();
  EXPECT_TRUE(at(snapshot, "/template/version").is_string());
  EXPECT_EQ(at(*summarising, "/generation/template_id"), "general-summary");
  EXPECT_EQ(at(*summarising, "/generation/template_name"), at(snapshot, "/template/name"));
  EXPECT_EQ(at(snapshot, "/language"), "English");
  // Stored with the transcript it was asked on; only the running job starts from none.
  EXPECT_EQ(at(snapshot, "/source_segments"), russian["segments"]);
  EXPECT_EQ(at(snapshot, "/source_complete"), false);
  EXPECT_EQ(at(snapshot, "/speaker_label_locale"), "ru");
  ASSERT_TRUE(idle());

  auto speakers = service->submit(kOther, "diarize", Value::object(), true);
  ASSERT_TRUE(speakers) << speakers.error().message;
  const Value placeholder = at(*speakers, "/processing_request/snapshot");
  EXPECT_EQ(at(placeholder, "/template"), (Value{{"id", "speaker-identification"}, {"name", "Speaker identification"}}));
  EXPECT_EQ(at(placeholder, "/language"), "");
  EXPECT_FALSE(placeholder.contains("language_preference"));
  EXPECT_EQ(at(placeholder, "/id"), at(*speakers, "/generation/id"));
  EXPECT_EQ(at(placeholder, "/memo_id"), kOther);
  EXPECT_EQ(at(placeholder, "/source_revision"), 2);
  EXPECT_EQ(at(placeholder, "/source_segments"), Value::array());
  EXPECT_EQ(at(placeholder, "/speaker_names"), Value::object());
  EXPECT_EQ(at(placeholder, "/source_complete"), true);
  EXPECT_EQ(at(placeholder, "/speaker_label_locale"), "zh-CN");
  // A speaker request transcribes nothing: no transcription language; its empty summary language
  // is journalled as none, since the journal's language field admits no empty text.
  EXPECT_FALSE(placeholder.contains("asr_language")) << placeholder.dump();
  EXPECT_FALSE(placeholder.contains("asr_language_preference")) << placeholder.dump();
  {
    const auto queued = journal.sink().events_named("queued");
    ASSERT_FALSE(queued.empty());
    EXPECT_TRUE(queued.back().fields["language"].is_null()) << queued.back().fields.dump();
    EXPECT_TRUE(queued.back().fields["asr_language"].is_null()) << queued.back().fields.dump();
  }
  ASSERT_TRUE(idle());
}

// Each admission tells the task diagnostics that the attempt is queued, and the diagnostics
// bridge when the attempt transcribes.
TEST_F(ProcessingServiceTest, AdmissionRecordsTheQueuedTaskAndTheRequestedTranscription) {
  start();
  save(recorded_memo());
  Value transcribed = recorded_memo(kOther);
  transcribed["asr_complete"] = true;
  transcribed["status"] = "ready";
  transcribed["revision"] = 5;
  save(transcribed);
  struct Case {
    std::string memo, mode;
    Value request;
    Value revision, model_id;
    bool transcribes;
  };
  const std::vector<Case> cases = {
      {kMemo, "transcribe", Value{{"model", "base"}, {"operation_id", "6F9619FF-8B86-4011-B42D-00C04FC964FF"}}, 2, "base",
       true},
      {kOther, "diarize", Value::object(), 5, "large-v3-turbo-q5_0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto admitted = service->submit(c.memo, c.mode, c.request, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    const Value task_id = at(*admitted, "/generation/id");
    ASSERT_TRUE(task_id.is_string()) << admitted->dump();
    const auto queued = task_events_of(c.memo, true);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0]["task"], task_id);
    EXPECT_FALSE(queued[0]["fields"].contains("outcome"));
    Value fields = queued[0]["fields"];
    EXPECT_TRUE(at(fields, "/started_at").is_string());
    EXPECT_TRUE(at(fields, "/operation_id").is_string());
    EXPECT_EQ(at(fields, "/operation_id"), at(*admitted, "/generation/log_operation_id"));
    if (c.request.contains("operation_id")) {
      EXPECT_EQ(at(fields, "/operation_id"), c.request["operation_id"]);
    }
    fields.erase("started_at");
    fields.erase("operation_id");
    EXPECT_EQ(at(fields, "/model_id"), c.model_id) << fields.dump();
    fields.erase("model_id");
    // A transcribing attempt starts over from the transcript it is about to make.
    EXPECT_EQ(fields, (Value{{"task_id", task_id},
                             {"memo_id", c.memo},
                             {"kind", c.mode},
                             {"phase", "queued"},
                             {"revision", c.revision},
                             {"source_revision", c.revision}}));
    ASSERT_TRUE(idle());
  }
  std::lock_guard lock(events_mu);
  ASSERT_EQ(transcriptions_requested.size(), 1u);
  EXPECT_EQ(transcriptions_requested[0],
            (Value{{"task_id", at(task_events[0], "/task")}, {"memo_id", kMemo}, {"mode", "transcribe"}}));
}

TEST_F(ProcessingServiceTest, TranscribesARecordingEndToEnd) {
  start();
  save(recorded_memo());
  auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(at(*admitted, "/status"), "queued");
  ASSERT_TRUE(idle());

  const Value memo = load();
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/revision"), 3);
  ASSERT_TRUE(at(memo, "/segments").is_array());
  ASSERT_EQ(memo["segments"].size(), 1u);
  EXPECT_EQ(memo["segments"][0]["text"], "hello there");
  EXPECT_EQ(at(memo, "/segments/0/speaker_attribution/reason"), "not-yet-aligned");
  EXPECT_EQ(at(memo, "/segments/0/recognition"), asr_result::unverified_record());
  EXPECT_EQ(at(memo, "/provenance/asr/recovery_evidence"), Value::array());
  EXPECT_EQ(at(memo, "/provenance/asr/profile"), "local");
  EXPECT_EQ(at(memo, "/provenance/asr/model"), "base");
  EXPECT_EQ(at(memo, "/provenance/asr/runtime_version"), "1.0");  // the installed package's
  EXPECT_EQ(at(memo, "/provenance/asr/result_contract/implemented_checks"), Value::array({"empty-lexical-output"}));
  EXPECT_EQ(at(memo, "/auto_processing/transcription"), "complete");
  EXPECT_EQ(at(memo, "/generation/phase"), "transcript-ready");
  // The transcription's own spans carry the task they belong to.
  const auto vad = stage_ends("vad", kMemo);
  ASSERT_FALSE(vad.empty());
  EXPECT_EQ(at(vad[0], "/task_id"), at(*admitted, "/processing_request/snapshot/task_id")) << vad[0].dump();
  // The fixture has no speaker subsystem: the hand-off the commit left pending is settled.
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "not_applicable");
  EXPECT_EQ(at(memo, "/speaker_diarization/reason"), "speakers_unavailable");
  ASSERT_TRUE(at(memo, "/audio_normalization").is_object());
  EXPECT_EQ(memo["audio_normalization"].size(), 3u);
  EXPECT_EQ(at(memo, "/audio_normalization/contract"), "normalized-audio-v1");
  EXPECT_EQ(at(memo, "/audio_normalization/normalized_sha256"), at(memo, "/provenance/asr/normalized_sha256"));
  EXPECT_TRUE(at(memo, "/processing_request").is_null());

  // The previous transcript was kept in the same transaction.
  {
    auto g = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(g);
    EXPECT_TRUE(result_backup::has_result_backup(g->connection(), kMemo));
  }

  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "complete");
  EXPECT_EQ(at(ends[0].fields, "/reason_code"), "complete");
  EXPECT_EQ(at(ends[0].fields, "/asr_outcome"), "complete");
  EXPECT_EQ(at(ends[0].fields, "/summary_outcome"), "skipped");
  EXPECT_EQ(at(ends[0].fields, "/worker_complete"), true);
  EXPECT_EQ(at(ends[0].fields, "/notify_transcript"), true);
  EXPECT_EQ(at(ends[0].fields, "/revision"), 3);
  EXPECT_EQ(at(ends[0].fields, "/mode"), "transcribe");
  EXPECT_EQ(at(ends[0].fields, "/task_id"), at(*admitted, "/processing_request/snapshot/task_id"));
  EXPECT_EQ(at(ends[0].fields, "/attempt_id"), at(*admitted, "/processing_request/snapshot/attempt_id"));
  // The record holds the normal end's members and nothing else of the task.
  std::set<std::string> members;
  for (const auto& [key, value] : ends[0].fields.items()) members.insert(key);
  EXPECT_EQ(members, (std::set<std::string>{"task_id", "memo_id", "mode", "operation_id", "attempt_id",
                                            "parent_span_id", "revision", "asr_outcome", "speaker_outcome",
                                            "summary_outcome", "worker_complete", "stage", "outcome", "reason_code",
                                            "cancelled", "deferred", "failed_stage", "notify_transcript",
                                            "elapsed_ms"}));
  // The task diagnostics and the diagnostics bridge hear of the end once.
  const auto task_ends = task_events_of();
  ASSERT_EQ(task_ends.size(), 1u);
  EXPECT_EQ(task_ends[0]["task"], at(ends[0].fields, "/task_id"));
  EXPECT_EQ(task_ends[0]["fields"], (Value{{"memo_id", kMemo}, {"phase", "complete"}}));
  const auto reported = job_ends_of();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(Value(reported[0].task_id), at(ends[0].fields, "/task_id"));
  EXPECT_EQ(reported[0].mode, "transcribe");
  EXPECT_TRUE(reported[0].succeeded);
  EXPECT_FALSE(reported[0].cancelled);
  EXPECT_FALSE(reported[0].source_complete);
  {
    std::lock_guard lock(events_mu);
    ASSERT_EQ(committed.size(), 1u);
    EXPECT_EQ(at(committed[0], "/task_id"), at(ends[0].fields, "/task_id"));
    EXPECT_EQ(at(committed[0], "/memo/revision"), 3);
    EXPECT_EQ(at(committed[0], "/memo/provenance/asr/model"), "base");
  }
  // The test model's name is no known model id; every record of this module must pass as is.
  for (const auto& refused : processing_test::refused_records(journal.sink()))
    EXPECT_FALSE(refused.starts_with("pipeline/")) << refused;
  // Recognition reported the seconds it had done.
  bool counted = false;
  for (const auto& e : journal.sink().events_named("progress"))
    counted = counted || (at(e.fields, "/progress_phase") == "asr" && at(e.fields, "/progress_unit") == "audio_seconds");
  EXPECT_TRUE(counted);
  const auto last_progress = journal.sink().events_named("progress_terminal");
  ASSERT_EQ(last_progress.size(), 1u);
  EXPECT_EQ(at(last_progress[0].fields, "/outcome"), "complete");
  EXPECT_EQ(at(last_progress[0].fields, "/progress_percent"), 100);
  EXPECT_TRUE(journal.sink().events_named("progress_rejected").empty());
  const auto announced = journal.sink().events_named("result_notification_emitted");
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(at(announced[0].fields, "/phase"), "in_app");
  EXPECT_EQ(at(announced[0].fields, "/outcome"), "complete");
  // The duration was unknown at the start: the plan waited for normalisation and was fixed once.
  const auto plans = journal.sink().events_named("progress_plan");
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_EQ(at(plans[0].fields, "/progress_stage"), "organize");
  EXPECT_EQ(at(memo, "/processing_progress/state"), "complete");
  EXPECT_EQ(at(memo, "/processing_progress/percent"), 100);
  EXPECT_EQ(at(memo, "/processing_progress/attempt"), at(memo, "/generation/log_attempt_id"));
  EXPECT_EQ(at(memo, "/processing_progress/completed_stages"), Value::array({"organize"}));
  EXPECT_EQ(at(memo, "/transcription_stage_success/attempt_id"), at(memo, "/generation/log_attempt_id"));

  // Progress reaches the front end phase by phase; the result comes last.
  std::lock_guard lock(events_mu);
  ASSERT_GE(events.size(), 3u);
  for (size_t i = 0; i + 1 < events.size(); ++i) EXPECT_EQ(events[i].first, "recording-progress") << i;
  EXPECT_EQ(events.back().first, "recording-result-ready");
  EXPECT_EQ(events.back().second, (Value{{"id", kMemo},
                                          {"folder_id", nullptr},
                                          {"title", "Standup"},
                                          {"revision", 3},
                                          {"notes", false},
                                          {"summary_id", nullptr}}));
}

// Each phase the job enters reaches the analytics tracker as the phase it stands for: the audio's
// preparation, the recognition and the transcript's commit.
TEST_F(ProcessingServiceTest, TheJobsProgressPhasesReachTheAnalyticsTracker) {
  processing::ServiceParts parts;
  std::vector<std::string> phases;  // guarded by events_mu
  parts.analytics.processing_event = [&](std::string_view task_id, std::string_view stage, std::string_view phase) {
    std::lock_guard lock(events_mu);
    phases.push_back(std::string(task_id) + " " + std::string(stage) + " " + std::string(phase));
  };
  start(std::move(parts));
  save(recorded_memo());
  auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  ASSERT_EQ(at(load(), "/status"), "ready");
  const std::string task = at(*admitted, "/generation/id").get<std::string>();
  std::lock_guard lock(events_mu);
  for (const char* phase : {"prepare", "infer", "save"})
    EXPECT_NE(std::ranges::find(phases, task + " transcription " + phase), phases.end()) << phase;
  for (const std::string& seen : phases) EXPECT_FALSE(seen.starts_with(task + " summary ")) << seen;
}

TEST_F(ProcessingServiceTest, TheWorkerPlansTheJobFromTheMemoAndTheRequest) {
  start();
  struct Case {
    const char* name;
    std::string mode;
    Value duration;
    Value request;
    bool pending;               // the plan waits for the measured duration
    bool planned;               // a plan is stored in the request
    std::vector<std::string> organize;  // the organize phases of the plan
  };
  const std::vector<std::string> asr = {"prepare", "asr", "commit"};
  const std::vector<std::string> speakers = {"prepare", "asr", "speakers", "embeddings", "speaker_finish", "commit"};
  const std::vector<Case> cases = {
      {"twelve hours is known", "transcribe", 43200, Value::object(), false, true, asr},
      {"longer is not", "transcribe", 43200.5, Value::object(), true, true, asr},
      {"zero", "transcribe", 0, Value::object(), true, true, asr},
      {"missing", "transcribe", nullptr, Value::object(), true, true, asr},
      {"speakers", "diarize", 60, Value::object(), false, true, speakers},
      {"cloud route", "transcribe", 60, {{"cloud_transcription", {{"model_id", "m"}}}, {"diarize", true}}, false, true, asr},
      {"mind map", "mindmap", 60, Value::object(), false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value memo = recorded_memo();
    memo["duration"] = c.duration;
    memo["generation"] = {{"needs_asr", true}};
    save(memo);
    pipeline::ProcessingJob job;
    job.memo_id = kMemo;
    job.mode = c.mode;
    job.request = c.request;
    job.request["batch_model"] = "small-q5_1";
    processing::plan_job_progress(*service, job);
    EXPECT_EQ(at(job.request, "/progress_plan_pending") == true, c.pending);
    EXPECT_EQ(job.initial_plan.filled(), c.planned && !c.pending);
    if (!c.planned) {
      EXPECT_TRUE(at(job.request, "/progress_plan").is_null());
      continue;
    }
    const auto plan = processing_progress::load_eta_calibration(at(job.request, "/progress_plan"));
    ASSERT_TRUE(plan);
    std::vector<std::string> phases;
    for (const auto& u : plan->units)
      if (u.stage == "organize") phases.push_back(u.phase);
    EXPECT_EQ(phases, c.organize);
    EXPECT_EQ(plan->route, at(c.request, "/cloud_transcription").is_object() ? "cloud" : "whisper");
  }

  // The model's cost shapes the budgets: the small model starts in 7 s and needs 0.07 s per
  // second of audio.
  Value memo = recorded_memo();
  memo["duration"] = 100;
  memo["generation"] = {{"needs_asr", true}};
  save(memo);
  pipeline::ProcessingJob job;
  job.memo_id = kMemo;
  job.mode = "transcribe";
  job.request = {{"batch_model", "small-q5_1"}};
  processing::plan_job_progress(*service, job);
  const auto plan = job.initial_plan.get();
  ASSERT_TRUE(plan);
  ASSERT_TRUE(plan->find_unit("organize", "prepare"));
  ASSERT_TRUE(plan->find_unit("organize", "asr"));
  EXPECT_EQ(plan->find_unit("organize", "prepare")->budget_ms, 7000u);
  EXPECT_EQ(plan->find_unit("organize", "asr")->budget_ms, 7000u);
  const auto unknown = processing::speech_cost_profile(pipeline::ProcessingJob{});
  EXPECT_EQ(unknown.startup_seconds, 13.0);
  EXPECT_EQ(unknown.diarization_platform, 2);
}

TEST_F(ProcessingServiceTest, RefusalsWriteNothingAndGiveBackVersionAccess) {
  start();
  // A stored request made from revision 1: the memo (revision 2) changed since.
  const Value stale = {{"mode", "retry"},
                       {"snapshot", {{"task_id", "t0"}}},
                       {"source_revision", 1},
                       {"source_fingerprint", "00"}};
  struct Case {
    const char* name;
    Value memo_extra;
    std::string mode;
    Value request;
    bool interactive;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"busy", {{"status", "transcribing"}}, "transcribe", Value::object(), true, "This recording is already being processed"},
      {"deleted", {{"deleted_at", "2024-01-01T00:00:00+00:00"}}, "transcribe", Value::object(), true,
       "Restore this recording before processing"},
      {"speaker count", Value::object(), "diarize", {{"speaker_count", 21}}, true, "Speaker count must be between 1 and 20"},
      {"model not text", Value::object(), "transcribe", {{"model", 3}}, true, "Transcription model must be a catalog ID"},
      {"stopped", {{"processing_stopped", true}}, "generate", {{"automatic", true}}, false,
       "Automatic processing was stopped for this recording"},
      {"strategy", Value::object(), "transcribe", {{"whisper_window_strategy", "fancy"}}, true,
       "Unsupported Whisper window strategy"},
      {"preparing", {{"recorder_reconstruction", {{"state", "preparing"}}}}, "transcribe", Value::object(), true,
       "Wait for recorder audio classification and timing preparation to finish"},
      {"ready retry", {{"status", "ready"}}, "retry", Value::object(), true,
       "This recording is already processed; choose Retranscribe or Generate summary explicitly"},
      {"speaker revision differs", Value::object(), "diarize", {{"speaker_count", 2}, {"revision", 1}}, true,
       "The recording changed. Reopen speaker management and try again."},
      {"speaker revision missing", Value::object(), "diarize", {{"speaker_count", 2}}, true,
       "The recording changed. Reopen speaker management and try again."},
      {"continuation of a deleted memo", {{"deleted_at", "2024-01-01T00:00:00+00:00"}, {"processing_request", stale}},
       "retry", Value::object(), true, "Recording was deleted; processing result was preserved from overwriting Trash"},
      // A ready memo waiting for a model reads without its stored request: nothing to continue.
      {"ready and waiting for a model",
       {{"status", "ready"}, {"auto_processing", {{"summary", "waiting-model"}}}, {"processing_request", stale}},
       "retry", Value::object(), true,
       "This recording is already processed; choose Retranscribe or Generate summary explicitly"},
  };
  const uint64_t accesses = version_access::gate().active_accesses();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value memo = recorded_memo();
    memo.update(c.memo_extra, true);
    save(memo);
    const Value before = load();
    auto r = service->submit(kMemo, c.mode, c.request, c.interactive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(processing_test::without_update_stamp(load()), processing_test::without_update_stamp(before));
    EXPECT_EQ(version_access::gate().active_accesses(), accesses);
    EXPECT_FALSE(ai->has_active_job());
  }
  // The refusals that depend on installed models and destinations.
  auto models = std::make_shared<processing_test::FakeModels>();
  service->shutdown();
  service.reset();
  ai = std::make_shared<pipeline::AiService>();
  processing::ServiceParts parts;
  parts.models = models;
  parts.speakers = std::make_shared<UnreadySpeakers>();
  Value cloud;  // null: the audio stays local
  parts.authorize_cloud_audio = [&cloud](std::string_view, const Value&) -> core::Result<Value> { return cloud; };
  start(std::move(parts));
  const Value transcribed = {{"asr_complete", true}, {"status", "ready"}};
  const Value manual = {{"cloud_submission", {{"mode", "manual"}}}};
  const Value intent = {{"recorder_reconstruction_intent", {{"enabled", true}}}};
  struct ModelCase {
    const char* name;
    std::function<void()> arrange;
    Value memo_extra;
    std::string mode;
    Value request;
    std::string error;
  };
  const std::vector<ModelCase> model_cases = {
      {"reconstruction pending", [] {}, {{"asr_complete", true}, {"recorder_reconstruction", {{"state", "claimed"}}}},
       "generate", intent, "Finish conversation reconstruction and speaker identification before generating a summary"},
      {"merged without speakers", [] {}, {{"merged", true}, {"speaker_diarization", {{"state", "failed"}}}},
       "transcribe", intent, "Finish conversation reconstruction and speaker identification before generating a summary"},
      {"audio not confirmed", [&] { cloud = Value{{"model_id", "c1"}, {"language", "en"}, {"submission", "automatic"}}; },
       Value::object(), "generate", manual, "Review and confirm both the audio and summary destinations before generating"},
      {"speaker models", [] {}, transcribed, "diarize", Value::object(),
       "Install and verify speaker diarization models in Settings first"},
      {"summary model", [&] { models->summary_ready = false; }, transcribed, "generate", Value::object(),
       "Install and verify the selected AI model in Settings first"},
      {"not a batch model", [&] { models->batch = false; }, Value::object(), "transcribe", Value::object(),
       "Choose a supported batch transcription model"},
      {"entry role", [&] { models->entry["role"] = "live"; }, Value::object(), "transcribe", Value::object(),
       "Choose a supported batch transcription model"},
      {"files", [&] { models->files_verify = false; }, Value::object(), "transcribe", Value::object(),
       "Model file checksum mismatch"},
      {"runtime", [&] { models->runtime_usable = false; }, Value::object(), "transcribe", Value::object(),
       "Install and verify the local transcription runtime first"},
      {"language", [] {}, Value::object(), "transcribe", {{"language", "fr"}},
       "The requested language is unavailable for the selected model; choose a supported language in Transcription "
       "Settings"},
      {"no languages", [&] { models->entry.erase("languages"); }, Value::object(), "transcribe", Value::object(),
       "The requested language is unavailable for the selected model; choose a supported language in Transcription "
       "Settings"},
  };
  for (const ModelCase& c : model_cases) {
    SCOPED_TRACE(c.name);
    *models = processing_test::FakeModels{};
    cloud = Value();
    c.arrange();
    Value memo = recorded_memo();
    memo.update(c.memo_extra, true);
    save(memo);
    const Value before = load();
    auto r = service->submit(kMemo, c.mode, c.request, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(processing_test::without_update_stamp(load()), processing_test::without_update_stamp(before));
    EXPECT_EQ(version_access::gate().active_accesses(), accesses);
    EXPECT_FALSE(ai->has_active_job());
  }

  // A second request while the first is queued is refused by the registry.
  save(recorded_memo());
  auto hold = inference_queue::acquire(ai->inference());
  // While a live recording runs, a model that cannot be verified now does not stop admission.
  *models = processing_test::FakeModels{};
  models->files_verify = false;
  inference_queue::LIVE_SESSIONS.store(1);
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
  EXPECT_EQ(models->verifications, 1);
  auto again = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This recording is already being processed");
  inference_queue::LIVE_SESSIONS.store(0);
}

// Every request for a recording with an attempt queued or running is refused, the user's own as
// much as the program's: the program's automatic work, a user's request for the same kind of work
// and a second request of the user's all meet "already being processed", and no second job runs.
TEST_F(ProcessingServiceTest, ARequestForABusyRecordingIsRefused) {
  start();
  Value memo = recorded_memo();
  memo["segments"] = Value::array();
  save(memo);
  inference_queue::LIVE_SESSIONS.store(1);  // the job waits in the queue
  ASSERT_TRUE(service->submit(kMemo, "generate", Value{{"automatic", true}, {"model", "base"}}, false));
  ASSERT_EQ(at(load(), "/status"), "queued");
  const Value before = load();

  for (const auto& [mode, request, interactive] :
       std::vector<std::tuple<std::string, Value, bool>>{{"transcribe", Value{{"confirm", true}}, true},
                                                         {"generate", Value::object(), true},
                                                         {"generate", Value{{"automatic", true}}, false},
                                                         {"diarize", Value{{"speaker_count", 2}, {"revision", 2}}, true}}) {
    auto refused = service->submit(kMemo, mode, request, interactive);
    ASSERT_FALSE(refused) << mode;
    EXPECT_EQ(refused.error().message, "This recording is already being processed") << mode;
  }
  EXPECT_EQ(processing_test::without_update_stamp(load()), processing_test::without_update_stamp(before));
  // Still the one job of the program's request.
  EXPECT_EQ(task_events_of(kMemo, true).size(), 1u);
  inference_queue::LIVE_SESSIONS.store(0);
  service->shutdown();

  // The user's own running request is not joined by a second one.
  service.reset();
  ai = std::make_shared<pipeline::AiService>();
  start();
  memo = recorded_memo();
  save(memo);
  inference_queue::LIVE_SESSIONS.store(1);
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"confirm", true}}, true));
  auto again = service->submit(kMemo, "transcribe", Value{{"confirm", true}}, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This recording is already being processed");
  // The registry answers before the language and the window strategy are looked at, also when the
  // memo no longer shows the attempt.
  Value shown_ready = load();
  shown_ready["status"] = "ready";
  save(shown_ready);
  for (const Value& request : {Value{{"language", "fr"}}, Value{{"whisper_window_strategy", "fancy"}}}) {
    auto refused = service->submit(kMemo, "transcribe", request, true);
    ASSERT_FALSE(refused) << request.dump();
    EXPECT_EQ(refused.error().message, "This recording is already being processed") << request.dump();
  }
  inference_queue::LIVE_SESSIONS.store(0);
}

// A retry that continues a stored attempt takes its stored snapshot as it is: a template the
// request names that the catalogue does not hold does not refuse it.
TEST_F(ProcessingServiceTest, ARetainedRetryKeepsItsStoredSnapshotWhateverItsTemplate) {
  start();
  Value memo = recorded_memo();
  memo["asr_complete"] = true;
  memo["status"] = "failed";
  memo["processing_request"] =
      pipeline::resumable_request(memo, {{"task_id", "t0"}, {"template", {{"id", "poetry"}, {"name", "Poetry"}}}}, "retry");
  save(memo);
  auto hold = inference_queue::acquire(ai->inference());
  auto r = service->submit(kMemo, "retry", Value{{"template", "sonnets"}}, true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(at(*r, "/processing_request/snapshot/template/id"), "poetry");
}

// A continuation whose stored source changed marks the memo failed and runs nothing; requests
// that do not continue, or that name their own speaker count, are not checked against it.
TEST_F(ProcessingServiceTest, AContinuationOfAChangedSourceMarksTheMemoFailed) {
  start();
  struct Case {
    const char* name;
    std::string mode;
    Value request;
    bool rejected;
  };
  const std::vector<Case> cases = {
      {"retry", "retry", Value::object(), true},
      {"speakers", "diarize", Value::object(), true},
      {"resumed recording", "transcribe", {{"resume_recording", true}, {"model", "base"}}, true},
      {"transcribe", "transcribe", {{"model", "base"}}, false},
      {"speaker count", "diarize", {{"speaker_count", 2}, {"revision", 2}}, false},
  };
  const uint64_t accesses = version_access::gate().active_accesses();
  auto hold = inference_queue::acquire(ai->inference());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value memo = recorded_memo();
    memo["asr_complete"] = true;
    memo["status"] = "failed";
    memo["processing_request"] = pipeline::resumable_request(memo, {{"task_id", "t0"}}, "retry");
    memo["segments"][0]["text"] = "edited words";
    save(memo);
    journal.sink().clear();
    auto r = service->submit(kMemo, c.mode, c.request, true);
    const auto rejections = journal.sink().events_named("continuation_rejected");
    if (!c.rejected) {
      EXPECT_TRUE(rejections.empty());
      EXPECT_TRUE(!r || at(*r, "/status") == "queued");
      service->shutdown();
      service.reset();
      ai = std::make_shared<pipeline::AiService>();
      hold = inference_queue::acquire(ai->inference());
      start();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "The transcript changed during generation. Generate again using the current transcript; existing "
              "summaries were preserved.");
    const Value after = load();
    EXPECT_EQ(at(after, "/status"), "failed");
    EXPECT_EQ(at(after, "/auto_processing/summary"), "failed");
    EXPECT_EQ(at(after, "/error"), r.error().message);
    EXPECT_EQ(at(after, "/segments"), memo["segments"]);
    EXPECT_EQ(at(after, "/processing_request"), memo["processing_request"]);
    ASSERT_EQ(rejections.size(), 1u);
    EXPECT_EQ(rejections[0].fields,
              (Value{{"task_id", "t0"}, {"memo_id", kMemo}, {"reason_code", "source-changed"}, {"outcome", "failed"}}));
    EXPECT_EQ(version_access::gate().active_accesses(), accesses);
    EXPECT_FALSE(ai->has_active_job());
  }
}

// Without a model in the request the preferences choose the batch model, and the choice is journalled.
TEST_F(ProcessingServiceTest, TheBatchModelIsTheRequestsOrThePreferredOne) {
  processing::ServiceParts parts;
  parts.models = std::make_shared<processing_test::FakeModels>();
  start(std::move(parts));
  const Value no_override = {{"id", "preferences"}};
  const std::string recommended =
      model_catalog::candidate_batch_model(no_override, locale::current_locale());
  struct Case {
    const char* name;
    Value preferences;
    Value request;
    std::string model;
    std::string resolution;
    bool fallback;
  };
  const std::vector<Case> cases = {
      {"fixed by the user", {{"id", "preferences"}, {"batch_model_override", "small-q5_1"}}, Value::object(),
       "small-q5_1", "fixed", false},
      {"recommended for the language", no_override, Value::object(), recommended, "language", false},
      {"named by the request", no_override, {{"model", "small-q5_1"}}, "small-q5_1", "explicit",
       recommended != "small-q5_1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto g = workspace_database::lock_writer_checked(ws->writer());
      ASSERT_TRUE(g);
      ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences", c.preferences));
    }
    save(recorded_memo());
    journal.sink().clear();
    auto hold = inference_queue::acquire(ai->inference());
    auto r = service->submit(kMemo, "transcribe", c.request, true);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(at(*r, "/processing_request/snapshot/batch_model"), c.model);
    EXPECT_EQ(at(*r, "/last_transcription_choice/model"), c.model);
    const auto resolved = journal.sink().events_named("batch_model_resolved");
    ASSERT_EQ(resolved.size(), 1u);
    EXPECT_EQ(at(resolved[0].fields, "/model_id"), c.model);
    EXPECT_EQ(at(resolved[0].fields, "/resolution"), c.resolution);
    EXPECT_EQ(at(resolved[0].fields, "/fallback"), c.fallback);
    const auto saved = journal.sink().events_named("transcription_choice_saved");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(at(saved[0].fields, "/task_id"), at(*r, "/generation/id"));
    EXPECT_EQ(processing_test::refused_records(journal.sink()), std::vector<std::string>{});
    service->shutdown();
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    processing::ServiceParts again;
    again.models = std::make_shared<processing_test::FakeModels>();
    start(std::move(again));
  }
}

// The languages of an attempt come from the request, else the recording, else the preferences;
// a transcription that follows the interface falls back to what the model offers.
TEST_F(ProcessingServiceTest, TheLanguagesComeFromTheRequestTheRecordingOrThePreferences) {
  auto models = std::make_shared<processing_test::FakeModels>();
  processing::ServiceParts parts;
  parts.models = models;
  start(std::move(parts));
  const Value offered = Value::array({"auto", "en", "de"});
  struct Case {
    const char* name;
    Value memo_extra;
    Value request;
    Value preferences;
    Value languages;  // the model's
    std::string asr_language, asr_preference;
    bool converged;
    std::string summary_language, summary_preference;  // empty: follows the interface
  };
  const std::vector<Case> cases = {
      {"request", {{"language", "en"}}, {{"language", "de"}, {"summary_language", " Deutsch "}}, Value::object(),
       offered, "de", "de", false, "Deutsch", "Deutsch"},
      {"recording's preference", {{"transcription_language_preference", "de"}, {"language", "en"},
                                  {"summary_language", "Français"}},
       Value::object(), {{"transcription_language", "en"}}, offered, "de", "de", false, "Français", "Français"},
      {"recording's language", {{"language", "de"}}, Value::object(), Value::object(), offered, "de", "de", false, "",
       ""},
      {"preferences", Value::object(), Value::object(),
       {{"transcription_language", "de"}, {"default_summary_language", "日本語"}}, offered, "de", "de", false, "日本語",
       "日本語"},
      {"interface, model offers auto", Value::object(), Value::object(), Value::object(), Value::array({"auto", "fr"}),
       "auto", "follow-interface", true, "", ""},
      {"interface, model offers two", Value::object(), Value::object(), Value::object(), Value::array({"fr", "it"}),
       "fr", "follow-interface", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    *models = processing_test::FakeModels{};
    models->entry["languages"] = c.languages;
    {
      auto g = workspace_database::lock_writer_checked(ws->writer());
      ASSERT_TRUE(g);
      Value prefs = c.preferences;
      prefs["id"] = "preferences";
      ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences", prefs));
    }
    Value memo = recorded_memo();
    memo.update(c.memo_extra, true);
    save(memo);
    Value request = c.request;
    request["model"] = "small-q5_1";
    journal.sink().clear();
    auto hold = inference_queue::acquire(ai->inference());
    auto r = service->submit(kMemo, "transcribe", request, true);
    ASSERT_TRUE(r) << r.error().message;
    const Value snapshot = at(*r, "/processing_request/snapshot");
    EXPECT_EQ(at(snapshot, "/asr_language"), c.asr_language);
    EXPECT_EQ(at(snapshot, "/asr_language_preference"), c.asr_preference);
    EXPECT_EQ(journal.sink().events_named("language_policy_converged").size(), c.converged ? 1u : 0u);
    if (c.summary_preference.empty()) {
      EXPECT_EQ(at(snapshot, "/language_preference"), "follow-interface");
      EXPECT_TRUE(at(snapshot, "/language").is_string() && !snapshot["language"].get<std::string>().empty());
    } else {
      EXPECT_EQ(at(snapshot, "/language"), c.summary_language);
      EXPECT_EQ(at(snapshot, "/language_preference"), c.summary_preference);
    }
    service->shutdown();
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    processing::ServiceParts next;
    next.models = models;
    start(std::move(next));
  }
}

// Others waiting for the models see whether a queued job transcribes or only summarises.
TEST_F(ProcessingServiceTest, AQueuedJobWaitsAsTheWorkItDoes) {
  struct Case {
    const char* name;
    std::string mode;
    bool transcribed;
    std::string_view label;
  };
  const std::vector<Case> cases = {
      {"summary of a finished transcript", "generate", true, "summary"},
      {"transcription", "transcribe", true, "transcription"},
      {"summary that needs a transcript first", "generate", false, "transcription"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    start();
    Value memo = recorded_memo();
    memo["asr_complete"] = c.transcribed;
    memo["status"] = "ready";
    save(memo);
    // A live session holds the job back at the head of the queue.
    inference_queue::LIVE_SESSIONS.store(1);
    auto r = service->submit(kMemo, c.mode, Value{{"model", "base"}}, true);
    ASSERT_TRUE(r) << r.error().message;
    auto probe = inference_queue::enqueue(ai->inference(), inference_queue::Chat{});
    std::string label;
    auto turn = probe.wait_turn([&] { return !label.empty(); }, false, [&](const inference_queue::WaitStatus& s) {
      if (s.waiting_for) label = inference_queue::kind_label(s.waiting_for->owner);
    });
    EXPECT_FALSE(turn);
    EXPECT_EQ(label, c.label);
    inference_queue::LIVE_SESSIONS.store(0);
    service->shutdown();
  }
}

// Automatic speaker identification runs while it is pending and gives up after its second attempt.
TEST_F(ProcessingServiceTest, AutomaticSpeakerIdentificationGivesUpAfterTwoAttempts) {
  start();
  auto waiting = [this](Value speakers) {
    Value memo = recorded_memo();
    memo["status"] = "ready";
    memo["asr_complete"] = true;
    memo["speaker_diarization"] = std::move(speakers);
    return memo;
  };
  const Value automatic = {{"automatic", true}};
  const uint64_t accesses = version_access::gate().active_accesses();
  struct Case {
    const char* name;
    Value speakers;
    std::string error;
    Value speakers_after;  // null: the memo is left as it was
  };
  const std::vector<Case> cases = {
      {"settled", {{"state", "complete"}}, "Automatic speaker identification is no longer pending", nullptr},
      {"third attempt", {{"state", "waiting-model"}, {"resume_when_ready", true}, {"attempt_count", 2}},
       "Automatic speaker identification was interrupted twice. Retry speaker identification when ready.",
       {{"state", "failed"},
        {"resume_when_ready", false},
        {"attempt_count", 2},
        {"error", "Automatic speaker identification was interrupted twice. Retry speaker identification when ready."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save(waiting(c.speakers));
    const Value before = load();
    auto r = service->submit(kMemo, "diarize", automatic, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    if (c.speakers_after.is_null()) EXPECT_EQ(load(), before);
    else {
      // The new state is stamped; the rest is compared as it stands.
      Value after = at(load(), "/speaker_diarization");
      EXPECT_EQ(at(after, "/stage"), "identifying_speakers");
      EXPECT_TRUE(at(after, "/updated_at").is_string());
      after.erase("stage");
      after.erase("updated_at");
      EXPECT_EQ(after, c.speakers_after);
    }
    EXPECT_EQ(version_access::gate().active_accesses(), accesses);
    EXPECT_FALSE(ai->has_active_job());
  }
  // The second attempt is admitted and counted.
  auto hold = inference_queue::acquire(ai->inference());
  save(waiting({{"state", "waiting-model"}, {"resume_when_ready", true}, {"attempt_count", 1}}));
  auto r = service->submit(kMemo, "diarize", automatic, false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(at(*r, "/speaker_diarization/attempt_count"), 2);
  EXPECT_EQ(at(*r, "/speaker_diarization/attempt_task_id"), at(*r, "/generation/id"));
  EXPECT_EQ(at(*r, "/speaker_diarization/state"), "pending");
  EXPECT_EQ(at(*r, "/step"), "Waiting to identify speakers");
  service->shutdown();
}

// A continuation of an unchanged source carries on with the stored attempt's parameters; only its
// identities and its source are renewed.
TEST_F(ProcessingServiceTest, ARetainedAttemptKeepsItsParametersAndRenewsItsIdentities) {
  auto models = std::make_shared<processing_test::FakeModels>();
  models->batch = false;  // the stored model left the catalogue's batch list since
  models->summary_ready = false;
  processing::ServiceParts parts;
  parts.models = models;
  start(std::move(parts));
  Value memo = recorded_memo();
  memo["status"] = "ready";
  memo["asr_complete"] = true;
  memo["speaker_names"] = {{"S1", "Ann"}};
  memo["generation"] = {{"id", "t0"}, {"log_attempt_id", "a0"}};
  const Value kept = {{"task_id", "t0"},
                      {"attempt_id", "a0"},
                      {"batch_model", "small-q5_1"},
                      {"asr_language", "de"},
                      {"whisper_window_strategy", "context-v1"},
                      {"language", "Deutsch"},
                      {"template", {{"id", "meeting"}, {"name", "Meeting"}}},
                      {"summary_requested", true},
                      {"automatic", true},  // the earlier attempt was automatic, this one is the user's
                      {"source_segments", Value::array()}};
  memo["processing_request"] = pipeline::resumable_request(memo, kept, "retry");
  save(memo);
  auto hold = inference_queue::acquire(ai->inference());
  auto r = service->submit(kMemo, "retry", {{"summary_language", "English"}, {"model", nullptr}}, true);
  ASSERT_TRUE(r) << r.error().message;
  const Value snapshot = at(*r, "/processing_request/snapshot");
  for (const char* key : {"/batch_model", "/asr_language", "/whisper_window_strategy", "/language", "/template"})
    EXPECT_EQ(at(snapshot, key), at(kept, key)) << key;
  EXPECT_EQ(at(snapshot, "/task_id"), at(*r, "/generation/id"));
  EXPECT_EQ(at(snapshot, "/id"), at(snapshot, "/task_id"));
  EXPECT_NE(at(snapshot, "/task_id"), "t0");
  EXPECT_EQ(at(snapshot, "/attempt_id"), at(*r, "/generation/log_attempt_id"));
  EXPECT_NE(at(snapshot, "/attempt_id"), "a0");
  EXPECT_EQ(at(snapshot, "/previous_task_id"), "t0");
  EXPECT_EQ(at(snapshot, "/previous_attempt_id"), "a0");
  EXPECT_EQ(at(snapshot, "/source_revision"), 2);
  EXPECT_EQ(at(snapshot, "/source_segments"), memo["segments"]);
  EXPECT_EQ(at(snapshot, "/speaker_names"), memo["speaker_names"]);
  EXPECT_EQ(at(snapshot, "/source_complete"), true);
  EXPECT_EQ(at(snapshot, "/summary_requested_manually"), true);
  EXPECT_FALSE(snapshot.contains("automatic"));
  EXPECT_EQ(at(*r, "/generation/needs_asr"), false);
  EXPECT_EQ(at(*r, "/status"), "queued");
  // The stored request now names the memo's current source, so the next continuation is retained too.
  EXPECT_EQ(pipeline::stored_request_current(*r), true);
  EXPECT_TRUE(journal.sink().events_named("continuation_rejected").empty());
  service->shutdown();
}

// The context strategy scans on the worker while recognition is under way: the hooks there change
// the recording between the start of the attempt and its commit.
TEST_F(ProcessingServiceTest, ARevisionBumpDuringTranscriptionKeepsTheStoredTranscript) {
  start();
  save(recorded_memo());
  Value stored_segments;
  detector->during_scan = [&] {
    Value memo = load();
    memo["revision"] = 7;
    stored_segments = memo["segments"];
    save(memo);
  };
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"whisper_window_strategy", "context-v1"}}, true));
  ASSERT_TRUE(idle());
  const Value memo = load();
  EXPECT_EQ(at(memo, "/status"), "failed");
  EXPECT_EQ(at(memo, "/error"), processing::kTranscriptChanged);
  EXPECT_EQ(at(memo, "/segments"), stored_segments);
  EXPECT_EQ(at(memo, "/revision"), 7);
  auto g = workspace_database::lock_writer_checked(ws->writer());
  ASSERT_TRUE(g);
  EXPECT_FALSE(result_backup::has_result_backup(g->connection(), kMemo));
}

TEST_F(ProcessingServiceTest, ChangedAudioDuringTranscriptionRefusesTheCommit) {
  start();
  Value memo = recorded_memo();
  const fs::path source = memo["source_path"].get<std::string>();
  save(memo);
  const Value before = load();
  detector->during_scan = [&] { write_wav(source, tone(4 * 16000, 2000)); };
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"whisper_window_strategy", "context-v1"}}, true));
  ASSERT_TRUE(idle());
  const Value after = load();
  EXPECT_EQ(at(after, "/status"), "failed");
  EXPECT_EQ(at(after, "/error"), processing::kAudioChangedDuringAsr);
  EXPECT_EQ(at(after, "/segments").dump(), at(before, "/segments").dump());
  EXPECT_EQ(at(after, "/revision"), 2);
}

// A recording with a live translation is refined against the recognised transcript before the
// commit; a refinement that fails (here: the job was asked to give way) commits nothing.
TEST_F(ProcessingServiceTest, ALiveTranslationIsNotLeftBehindByANewTranscript) {
  std::vector<Value> refined_for;
  processing::ServiceParts parts;
  parts.refine_translations = [&refined_for](const Value& memo, const std::vector<Value>& segments,
                                             const std::function<bool()>&) -> core::Result<std::vector<Value>> {
    refined_for.push_back(memo);
    EXPECT_FALSE(segments.empty()) << "refinement sees the segments about to be committed";
    return core::fail("Bilingual refinement yielded before publication");
  };
  start(std::move(parts));
  Value memo = recorded_memo();
  memo["recording"] = {{"live_transcript", {{"translation", {{"enabled", true}, {"text", "Bonjour"}}}}}};
  save(memo);
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
  ASSERT_TRUE(idle());
  const Value after = load();
  EXPECT_EQ(at(after, "/status"), "failed");
  EXPECT_EQ(at(after, "/error"), "Bilingual refinement yielded before publication");
  EXPECT_EQ(at(after, "/segments/0/text"), "old words");
  EXPECT_EQ(at(after, "/revision"), 2);
  ASSERT_EQ(refined_for.size(), 1u);
  EXPECT_EQ(at(refined_for[0], "/recording/live_transcript/translation/enabled"), true);
}

TEST_F(ProcessingServiceTest, AFaultInTheJobBodySettlesItAndTheNextJobRuns) {
  // A fault inside a memo write leaves the writer poisoned and a transaction open; the worker's
  // recovery takes both away before it settles the memo.
  for (const bool inside_write : {false, true}) {
    SCOPED_TRACE(inside_write ? "fault inside a memo write" : "fault outside the writer");
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    journal.sink().clear();
    detector->calls = 0;
    detector->scans.clear();
    processing_test::queue_speech_scans(*detector, 4);
    {
      std::lock_guard lock(events_mu);
      events.clear();
      task_events.clear();
      job_ends.clear();
    }
    processing::ServiceParts parts;
    parts.stages.push_back(std::make_shared<ThrowingStage>(inside_write ? &ws->writer() : nullptr));
    start(std::move(parts));
    save(recorded_memo(kMemo));
    save(recorded_memo(kOther));
    auto hold = std::make_optional(inference_queue::acquire(ai->inference()));
    ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
    ASSERT_TRUE(service->submit(kOther, "transcribe", Value{{"model", "base"}}, true));
    hold.reset();
    ASSERT_TRUE(idle());
    EXPECT_FALSE(ws->writer().poisoned());
    EXPECT_EQ(at(load(kMemo), "/status"), "failed");
    EXPECT_EQ(at(load(kMemo), "/error"), processing::kStoppedUnexpectedly);
    EXPECT_EQ(at(load(kOther), "/status"), "ready");
    EXPECT_FALSE(ai->has_active_job());
    EXPECT_EQ(at(load(kMemo), "/step"), "Processing failed");
    EXPECT_EQ(at(load(kMemo), "/generation/phase"), "failed");
    const auto ends = terminal(kMemo);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(at(ends[0].fields, "/outcome"), "failed");
    EXPECT_EQ(at(ends[0].fields, "/reason_code"), "task_panicked");
    EXPECT_EQ(at(ends[0].fields, "/committed"), true);
    const auto task_ends = task_events_of(kMemo);
    ASSERT_EQ(task_ends.size(), 1u);
    EXPECT_EQ(task_ends[0]["fields"], (Value{{"memo_id", kMemo}, {"phase", "failed"}}));
    EXPECT_TRUE(job_ends_of(kMemo).empty());
    ASSERT_EQ(task_events_of(kOther).size(), 1u);
    EXPECT_EQ(at(task_events_of(kOther)[0], "/fields/phase"), "complete");
    for (const auto& refused : processing_test::refused_records(journal.sink()))
      EXPECT_FALSE(refused.starts_with("pipeline/")) << refused;
    std::lock_guard lock(events_mu);
    EXPECT_NE(std::find(events.begin(), events.end(), std::pair<std::string, Value>{"recording-progress", {{"id", kMemo}}}),
              events.end());
  }
}

// A stop during recognition: the memo reads as paused and the progress the stop wrote stays.
TEST_F(ProcessingServiceTest, AStoppedJobKeepsTheStoppedProgressOfItsAttempt) {
  start();
  save(recorded_memo());
  Value stopped_progress;
  detector->during_scan = [&] {
    if (!stopped_progress.is_null()) return;
    Value memo = load();
    stopped_progress = Value{{"version", 1},
                             {"state", "stopped"},
                             {"attempt", at(memo, "/generation/log_attempt_id")},
                             {"stage", "organize"},
                             {"percent", 7}};
    memo["processing_progress"] = stopped_progress;
    save(memo);
    ai->cancel_registered(kMemo);
  };
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"whisper_window_strategy", "context-v1"}},
                              true));
  ASSERT_TRUE(idle());
  const Value memo = load();
  EXPECT_EQ(at(memo, "/status"), "cancelled");
  EXPECT_EQ(at(memo, "/step"), "Paused");
  EXPECT_EQ(at(memo, "/error"), "");
  EXPECT_EQ(at(memo, "/generation/phase"), "cancelled");
  EXPECT_EQ(at(memo, "/processing_progress"), stopped_progress);
  EXPECT_EQ(at(memo, "/segments/0/text"), "old words");
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "cancelled");
  EXPECT_EQ(at(ends[0].fields, "/cancelled"), true);
  EXPECT_EQ(at(ends[0].fields, "/asr_outcome"), "cancelled");
  EXPECT_EQ(at(ends[0].fields, "/notify_transcript"), false);
  const auto task_ends = task_events_of();
  ASSERT_EQ(task_ends.size(), 1u);
  EXPECT_EQ(task_ends[0]["fields"], (Value{{"memo_id", kMemo}, {"phase", "cancelled"}}));
  const auto reported = job_ends_of();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_FALSE(reported[0].succeeded);
  EXPECT_TRUE(reported[0].cancelled);
  std::lock_guard lock(events_mu);
  for (const auto& [event, payload] : events) EXPECT_NE(event, "recording-result-ready");
}

// A job waiting behind other local work is the service's queued job: the library reads its place,
// and a stop withdraws it before it runs, so the recording takes a new request at once.
TEST_F(ProcessingServiceTest, AStoppedQueuedJobLeavesTheQueueBeforeItRuns) {
  start();
  save(recorded_memo(kMemo));
  save(recorded_memo(kOther));
  auto hold = std::make_optional(inference_queue::acquire(ai->inference()));
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
  ASSERT_TRUE(service->submit(kOther, "transcribe", Value{{"model", "base"}}, true));
  EXPECT_EQ(ai->queued_jobs(), (std::vector<std::string>{kMemo, kOther}));

  auto stopped = pipeline::stop_memo_processing(*ai, ws->writer(), kOther, false, nullptr, core::real_clock());
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(ai->queued_jobs(), std::vector<std::string>{kMemo});
  const auto ends = terminal(kOther);
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/reason_code"), "queued_cancel_before_worker");
  EXPECT_EQ(at(ends[0].fields, "/kind"), "stop");
  // The recording is free for a new request, which runs after the first job.
  auto again = service->submit(kOther, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(ai->queued_jobs(), (std::vector<std::string>{kMemo, kOther}));
  hold.reset();
  ASSERT_TRUE(idle());
  EXPECT_EQ(at(load(kOther), "/status"), "ready");
  ASSERT_EQ(terminal(kOther).size(), 2u);
  EXPECT_EQ(at(terminal(kOther)[1].fields, "/outcome"), "complete");
  EXPECT_EQ(job_ends_of(kOther).size(), 1u);
}

TEST_F(ProcessingServiceTest, ShutdownWhileWaitingLeavesTheMemoQueued) {
  start();
  save(recorded_memo());
  auto hold = inference_queue::acquire(ai->inference());
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
  const Value queued = load();
  service->shutdown();
  EXPECT_EQ(load(), queued);
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/reason_code"), "shutdown_requested");
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "deferred");
  auto refused = service->submit(kMemo, "transcribe", Value::object(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, processing::kCancelledDuringShutdown);
}

// A quit while the speech server takes the request and never answers: the shutdown cancels the
// request and ends within its wait, and the job is settled as a cancelled one, "Paused", with its
// automatic state cancelled, so the next start's recovery does not queue it again by itself.
TEST_F(ProcessingServiceTest, AQuitWhileTheSpeechServerHangsEndsAndLeavesTheJobPaused) {
  model("base", {{"hang_requests", true}});
  start();
  Value memo = recorded_memo();
  memo["auto_processing"] = Value{{"transcription", "waiting-model"}};
  save(memo);
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"automatic", true}}, false));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (requests("base").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(requests("base").empty()) << "the request never reached the server";

  EXPECT_TRUE(service->shutdown(processing::kQuitWait)) << "the worker was still in its request";
  const Value left = load();
  EXPECT_EQ(at(left, "/status"), "cancelled");
  EXPECT_EQ(at(left, "/step"), "Paused");
  EXPECT_EQ(at(left, "/error"), "");
  EXPECT_EQ(at(left, "/generation/phase"), "cancelled");
  EXPECT_EQ(at(left, "/auto_processing/transcription"), "cancelled");
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "cancelled");
  EXPECT_EQ(at(ends[0].fields, "/cancelled"), true);

  {
    auto g = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace::recover_interrupted_processing(g->connection()));
  }
  const Value recovered = load();
  EXPECT_EQ(at(recovered, "/status"), "cancelled");
  EXPECT_TRUE(sweep_when_transcription_ready().empty());
}

// A job the user stopped before the quit stays stopped.
TEST_F(ProcessingServiceTest, AJobTheUserStoppedBeforeTheQuitIsNotLeftForRecovery) {
  model("base", {{"hang_requests", true}});
  start();
  save(recorded_memo());
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (requests("base").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(requests("base").empty());
  Value stopped = load();
  stopped["processing_stopped"] = true;
  save(stopped);
  EXPECT_TRUE(service->shutdown(processing::kQuitWait));
  EXPECT_EQ(at(load(), "/status"), "cancelled");
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "cancelled");
}

// A transcription the user asked for again, stopped by a quit: it is settled as cancelled
// ("Paused"), the next start leaves it so (automatic processing owes nothing), and what the
// recording's page then offers, a retry, runs the same attempt again with its parameters.
TEST_F(ProcessingServiceTest, ARequestedTranscriptionTheQuitStoppedIsPausedAndRunsAgainWhenRetried) {
  model("base", {{"hang_requests", true}});
  start();
  save(transcribed_memo(kMemo));
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"language", "de"}}, true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (requests("base").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(requests("base").empty()) << "the request never reached the server";
  EXPECT_TRUE(service->shutdown(processing::kQuitWait));
  EXPECT_EQ(at(load(), "/status"), "cancelled");
  EXPECT_EQ(at(load(), "/step"), "Paused");

  // The next start.
  {
    auto g = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace::recover_interrupted_processing(g->connection()));
  }
  const Value parked = load();
  EXPECT_EQ(at(parked, "/status"), "cancelled");
  EXPECT_EQ(at(parked, "/step"), "Paused");
  EXPECT_TRUE(sweep_when_transcription_ready().empty());
  model("base", {{"answers", speech_fixture::json::array({batch_fixture::answer_of(
                                {batch_fixture::segment(0.0, 1.0, " taken up again")})})}});
  // A new program: its own service and speech runtime, whose server reads the model afresh.
  service.reset();
  ai = std::make_shared<pipeline::AiService>();
  runtime = std::make_unique<local_ai_runtime::WhisperRuntime>(host);
  start();

  auto retried = service->submit(kMemo, "retry", Value::object(), true);
  ASSERT_TRUE(retried) << retried.error().message;
  ASSERT_TRUE(idle());
  const Value done = load();
  EXPECT_EQ(at(done, "/status"), "ready") << done.dump();
  EXPECT_EQ(at(done, "/segments/0/text"), "taken up again");
  const auto sent = requests("base");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(at(sent[1], "/fields/language"), "de");
}

// A live session preempts the running job; both routes come back at the front with a new attempt.
// A live session that preempts a local attempt requeues it; a cloud-route attempt is cancelled.
TEST_F(ProcessingServiceTest, APreemptedLocalJobIsRequeuedAndACloudJobCancelled) {
  for (const bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    auto fake = std::make_shared<FakeCloud>();
    processing::ServiceParts parts;
    if (cloud) {
      parts.cloud = fake;
      parts.authorize_cloud_audio = [](std::string_view, const Value&) -> core::Result<Value> {
        return Value{{"language", "en"}, {"submission", "auto"}};
      };
    }
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    start(std::move(parts));
    save(recorded_memo());
    std::jthread ender;
    auto preempt = [&] {
      inference_queue::LIVE_SESSIONS.store(1);
      ai->pause_active_job();
      ender = std::jthread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        inference_queue::end_live_session(ai->inference(), false);
      });
    };
    int runs = 0;
    if (cloud) {
      fake->during = [&] {
        if (runs++ == 0) preempt();
      };
    } else {
      detector->during_scan = [&] {
        if (runs++ == 0) preempt();
      };
    }
    ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"whisper_window_strategy", "context-v1"}}, true));
    const std::string first_attempt = at(load(), "/generation/log_attempt_id").get<std::string>();
    ASSERT_TRUE(idle());
    const auto starts = journal.sink().events_named("worker_start");
    if (cloud) {
      EXPECT_EQ(fake->calls, 1);
      EXPECT_EQ(starts.size(), 1u);
      const auto reported = job_ends_of();
      ASSERT_FALSE(reported.empty());
      EXPECT_TRUE(reported.back().cancelled);
    } else {
      EXPECT_NE(at(load(), "/generation/log_attempt_id"), first_attempt);
      EXPECT_GE(starts.size(), 2u);
    }
    journal.sink().clear();
    service->shutdown();
  }
}

// An edit of the transcript while a speakers-only job prepares the audio: the job stops before the
// later stages and the edit stays.
TEST_F(ProcessingServiceTest, ATranscriptEditedDuringTheJobStopsItBeforeTheLaterStages) {
  HookedMedia media;
  processing::ServiceParts parts;
  parts.media = &media;
  start(std::move(parts));
  Value memo = recorded_memo();
  memo["asr_complete"] = true;
  memo["status"] = "ready";
  save(memo);
  const Value edited = Value::array({{{"id", 0}, {"text", "edited words"}, {"start", 0}, {"end", 1}}});
  media.during = [&] {
    Value now = load();
    now["segments"] = edited;
    now["revision"] = 3;
    save(now);
  };
  ASSERT_TRUE(service->submit(kMemo, "diarize", Value::object(), true));
  ASSERT_TRUE(idle());
  const Value after = load();
  EXPECT_EQ(at(after, "/segments"), edited);
  EXPECT_EQ(at(after, "/revision"), 3);
  EXPECT_EQ(at(after, "/warning"), pipeline::kTranscriptChangedDuringSpeakers) << after.dump();
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "failed");
}

// A merged recorder conversation whose speakers are not identified is held for its reconstruction
// after the transcript is committed.
TEST_F(ProcessingServiceTest, AMergedConversationIsHeldForItsSpeakersAfterTheTranscript) {
  start();
  Value memo = recorded_memo();
  memo["merged"] = true;
  memo["recorder_reconstruction_intent"] = {{"enabled", true}};
  save(memo);
  auto admitted = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  const Value after = load();
  EXPECT_EQ(at(after, "/segments/0/text"), "hello there");
  EXPECT_EQ(at(after, "/status"), "waiting_speakers") << after.dump();
  EXPECT_EQ(at(after, "/step"), "Combined · speaker identification needs attention");
  EXPECT_EQ(at(after, "/recorder_reconstruction/speaker_stage"), "failed");
  EXPECT_EQ(at(after, "/recorder_summary_state"), "held_for_reconstruction");
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "complete");
}

// A job stopped while it waits for the live session to end is not run again: it ends in the queue
// with one outcome, and its memo is left for the stop to settle.
TEST_F(ProcessingServiceTest, APreemptedJobStoppedWhileWaitingEndsWithoutRunningAgain) {
  start();
  save(recorded_memo());
  int runs = 0;
  detector->during_scan = [&] {
    if (runs++ != 0) return;
    inference_queue::LIVE_SESSIONS.store(1);
    ai->pause_active_job();
  };
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"whisper_window_strategy", "context-v1"}},
                              true));
  // The worker waits for the live session; the stop comes meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (at(load(), "/generation/phase") != "waiting-realtime" && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(at(load(), "/generation/phase"), "waiting-realtime");
  ai->cancel_registered(kMemo);
  ASSERT_TRUE(idle());
  inference_queue::end_live_session(ai->inference(), false);

  EXPECT_EQ(runs, 1);
  EXPECT_EQ(journal.sink().events_named("worker_start").size(), 1u);
  // The preempted attempt's worker span gets a scheduled retry as its chain event, once, timed.
  std::vector<Value> worker_ends;
  for (auto& e : journal.sink().events_named("stage_end"))
    if (e.module == "chain" && at(e.fields, "/stage") == "worker") worker_ends.push_back(e.fields);
  EXPECT_TRUE(journal.sink().events_named("stage_retry").empty());
  ASSERT_EQ(worker_ends.size(), 1u);
  EXPECT_EQ(at(worker_ends[0], "/outcome"), "retry");
  EXPECT_EQ(at(worker_ends[0], "/reason_code"), "retry_scheduled");
  EXPECT_TRUE(at(worker_ends[0], "/span_id").is_string());
  EXPECT_TRUE(at(worker_ends[0], "/elapsed_ms").is_number_unsigned());
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/stage"), "queue");
  EXPECT_EQ(at(ends[0].fields, "/outcome"), "cancelled");
  EXPECT_EQ(at(ends[0].fields, "/run_returned"), true);
  EXPECT_TRUE(at(ends[0].fields, "/committed").is_null());
  const auto task_ends = task_events_of();
  ASSERT_EQ(task_ends.size(), 1u);
  EXPECT_EQ(task_ends[0]["fields"],
            (Value{{"memo_id", kMemo}, {"phase", "cancelled"}, {"stage", "queue"}, {"committed", nullptr}}));
  const auto reported = job_ends_of();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_FALSE(reported[0].succeeded);
  EXPECT_TRUE(reported[0].cancelled);
  EXPECT_FALSE(ai->has_active_job());
}

// The user's pause holds the transcription at its next safe point. A resume lets it go on within
// the same attempt; a live recording that starts meanwhile wakes it, and the job waits for the
// live session to end and then runs again first.
TEST_F(ProcessingServiceTest, APausedTranscriptionWaitsAndGoesOnAfterward) {
  enum class Then { Resume, LiveRecording };
  // Every run is answered alike, whichever speech server child answers it.
  model("base", {{"answers", json::array({answer_of({segment(0.0, 1.0, " hello there")})})}});
  for (const Then then : {Then::Resume, Then::LiveRecording}) {
    SCOPED_TRACE(then == Then::Resume ? "resume" : "live recording");
    core::ManualClock clock;
    processing::ServiceParts parts;
    parts.clock = &clock;
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    detector->calls = 0;
    start(std::move(parts));
    save(recorded_memo());
    const size_t sent_before = requests("base").size();
    int scans = 0;
    core::Result<Value> asked = Value();
    detector->during_scan = [&] {
      if (scans++ == 0) asked = ai->request_transcription_pause(kMemo, std::nullopt, true);
    };
    ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}, {"whisper_window_strategy", "context-v1"}},
                                true));
    const auto eventually = [](const std::function<bool()>& done) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return done();
    };
    ASSERT_TRUE(eventually([&] { return !journal.sink().events_named("paused").empty(); }));
    ASSERT_TRUE(asked) << asked.error().message;
    EXPECT_EQ(at(*asked, "/asr_pause"), "pausing");
    Value view = load();
    EXPECT_EQ(at(view, "/status"), "transcribing");
    ai->annotate_transcription_pause(view);
    EXPECT_EQ(at(view, "/asr_pause"), "paused");
    // Held, not ended: the memo keeps its transcript and no window went to the speech server.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(service->wait_idle(std::chrono::milliseconds(0)) && at(load(), "/status") == "ready");
    EXPECT_EQ(at(load(), "/segments/0/text"), "old words");
    EXPECT_EQ(requests("base").size(), sent_before);
    const std::string first_attempt = at(load(), "/generation/log_attempt_id").get<std::string>();

    std::jthread ender;
    if (then == Then::Resume) {
      clock.advance(std::chrono::seconds(5));
      auto resumed = ai->request_transcription_pause(kMemo, std::nullopt, false);
      ASSERT_TRUE(resumed) << resumed.error().message;
      // The answer is the state at the moment it is read: the worker may already have gone on.
      const Value& state = at(*resumed, "/asr_pause");
      EXPECT_TRUE(state == "resuming" || state == "running") << state.dump();
    } else {
      inference_queue::LIVE_SESSIONS.store(1);
      ai->pause_active_job();
      ASSERT_TRUE(eventually([&] { return at(load(), "/step") == processing::kWaitingForLive; }));
      EXPECT_EQ(at(load(), "/generation/phase"), "waiting-realtime");
      // While the live session runs the worker only waits: the job does not start again.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(journal.sink().events_named("worker_start").size(), 1u);
      EXPECT_EQ(at(load(), "/step"), processing::kWaitingForLive);
      inference_queue::end_live_session(ai->inference(), false);
    }
    ASSERT_TRUE(idle());

    const Value memo = load();
    EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
    EXPECT_EQ(at(memo, "/segments/0/text"), "hello there");
    EXPECT_EQ(journal.sink().events_named("paused").size(), 1u);
    EXPECT_GT(requests("base").size(), sent_before);
    const auto resumed = journal.sink().events_named("resumed");
    const auto interrupted = journal.sink().events_named("pause_interrupted");
    const auto starts = journal.sink().events_named("worker_start");
    if (then == Then::Resume) {
      ASSERT_EQ(resumed.size(), 1u);
      EXPECT_EQ(at(resumed[0].fields, "/elapsed_ms"), 5000);
      EXPECT_TRUE(interrupted.empty());
      EXPECT_EQ(starts.size(), 1u);
      EXPECT_EQ(at(memo, "/generation/log_attempt_id"), first_attempt);
    } else {
      EXPECT_TRUE(resumed.empty());
      ASSERT_EQ(interrupted.size(), 1u);
      EXPECT_EQ(at(interrupted[0].fields, "/attempt_id"), first_attempt);
      EXPECT_EQ(starts.size(), 2u);
      EXPECT_NE(at(memo, "/generation/log_attempt_id"), first_attempt);
    }
    EXPECT_EQ(terminal().size(), 1u);
    // The pause events pass the journal's vocabulary as they are.
    for (const auto& refused : processing_test::refused_records(journal.sink()))
      EXPECT_FALSE(refused.starts_with("pipeline/")) << refused;
    journal.sink().clear();
    service->shutdown();
  }
}

// A later stage that settles the speakers, as a finished speaker identification leaves them.
class SettlingSpeakers final : public processing::PostTranscriptStage {
 public:
  explicit SettlingSpeakers(workspace_database::WorkspaceWriter& writer) : writer_(writer) {}
  std::string_view name() const override { return "speakers"; }
  core::Status run(pipeline::ProcessingJob& job, const fs::path&, const Value&) override {
    return pipeline::update_memo_under_task(writer_, job.task_ref(), {"speaker_diarization"}, false,
                                            [](Value& m) { m["speaker_diarization"]["state"] = "complete"; });
  }

 private:
  workspace_database::WorkspaceWriter& writer_;
};

// A merged recorder conversation is held for its reconstruction until the speakers are settled.
TEST_F(ProcessingServiceTest, AMergedConversationIsHeldUntilItsSpeakersAreSettled) {
  struct Case {
    const char* name;
    bool merged;
    bool speakers_settled;
    const char* status;
    Value speaker_stage;
    Value summary_state;
  };
  const Case cases[] = {
      {"speakers pending", true, false, "waiting_speakers", "failed", "held_for_reconstruction"},
      {"speakers settled", true, true, "ready", "complete", nullptr},
      {"not merged", false, false, "ready", nullptr, nullptr},
  };
  model("base", {{"answers", json::array({answer_of({segment(0.0, 1.0, " hello there")})})}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processing::ServiceParts parts;
    if (c.speakers_settled) parts.stages.push_back(std::make_shared<SettlingSpeakers>(ws->writer()));
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    start(std::move(parts));
    Value memo = recorded_memo();
    memo["merged"] = c.merged;
    memo["recorder_reconstruction_intent"] = {{"enabled", true}};
    save(memo);
    ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
    ASSERT_TRUE(idle());
    const Value after = load();
    EXPECT_EQ(at(after, "/segments/0/text"), "hello there");
    EXPECT_EQ(at(after, "/status"), c.status) << after.dump();
    EXPECT_EQ(at(after, "/recorder_reconstruction/speaker_stage"), c.speaker_stage);
    EXPECT_EQ(at(after, "/recorder_summary_state"), c.summary_state);
    if (c.speaker_stage == "failed") {
      EXPECT_EQ(at(after, "/step"), "Combined · speaker identification needs attention");
    }
    EXPECT_EQ(terminal().size(), 1u);
    journal.sink().clear();
    service->shutdown();
  }
}

TEST(LocalCommitTest, ANoSpeechTranscriptIsReadyAtOnce) {
  pipeline::ProcessingJob job;
  job.memo_id = kMemo;
  job.request = {{"task_id", "t1"}, {"asr_language", "de"}};
  processing::LocalAsrCommit in;
  in.duration = 3;
  in.model = "base";
  in.run_info = {{"segmentation", {{"strategy", "context-v1"}}}, {"passages", Value::array()}};
  Value memo{{"id", kMemo}};
  core::ManualClock clock;
  processing::apply_local_asr_result(memo, job, in, clock);
  EXPECT_EQ(memo["revision"], 1);
  EXPECT_EQ(memo["status"], "ready");
  EXPECT_EQ(memo["progress"], 100);
  EXPECT_EQ(memo["step"], "No speech detected");
  EXPECT_EQ(memo["speaker_diarization"]["reason"], "no_speech");
  EXPECT_EQ(at(memo, "/provenance/asr/vad"), processing::kDefaultVad);
  EXPECT_EQ(at(memo, "/provenance/asr/result_contract/recovery"), "empty-pack-or-loop-continuous-halves-v1");
  EXPECT_FALSE(memo.contains("recorder_transcription_state"));
}

// A recording whose summaries may not start on their own is left ready with its summary "off",
// not still waiting for a transcript that has arrived.
TEST_F(ProcessingServiceTest, ATranscriptWhoseSummaryIsNotPermittedEndsWithTheSummaryOff) {
  start();
  {
    auto g = workspace_database::lock_writer_checked(ws->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                Value{{"id", "preferences"}, {"auto_summarize", false}}));
  }
  struct Case {
    const char* name;
    Value extra;
    Value recorder_summary_state;  // null: not set
  };
  const std::vector<Case> cases = {
      {"own recording", Value::object(), nullptr},
      {"recorder import", {{"recorder_device_id", "rec-1"}}, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value memo = recorded_memo();
    memo["auto_processing"] = {{"summary", "waiting-transcript"}};
    memo.update(c.extra, true);
    save(memo);
    // A recorder import summarises unless its device says no; this one has no device setting.
    if (!c.recorder_summary_state.is_null()) {
      processing::ServiceParts parts;
      parts.device_auto_summarize = [](std::string_view) -> std::optional<bool> { return false; };
      service->shutdown();
      service.reset();
      ai = std::make_shared<pipeline::AiService>();
      start(std::move(parts));
    }
    auto admitted = service->submit(kMemo, "generate", Value{{"automatic", true}, {"model", "base"}}, false);
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value after = load();
    EXPECT_EQ(at(after, "/asr_complete"), true) << after.dump();
    EXPECT_EQ(at(after, "/status"), "ready");
    EXPECT_EQ(at(after, "/step"), "Transcript ready");
    EXPECT_EQ(at(after, "/auto_processing/summary"), "off");
    EXPECT_EQ(at(after, "/recorder_summary_state"), c.recorder_summary_state);
    EXPECT_EQ(terminal().size(), 1u);
    journal.sink().clear();
  }
}

// Only a local transcription on the Whisper runtime reads the window strategy: a summary of a
// finished transcript or a model of another runtime neither refuses nor stores one.
TEST_F(ProcessingServiceTest, OnlyAWhisperTranscriptionReadsTheWindowStrategy) {
  struct Case {
    const char* name;
    const char* runtime;
    bool transcribed;
    std::string mode;
    std::optional<std::string> error;  // none: admitted
  };
  const std::vector<Case> cases = {
      {"whisper transcription", "whisper", false, "transcribe", "Unsupported Whisper window strategy"},
      {"summary of a finished transcript", "whisper", true, "generate", std::nullopt},
      {"another runtime", "other", false, "transcribe", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (service) service->shutdown();
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    auto models = std::make_shared<processing_test::FakeModels>();
    models->entry["runtime"] = c.runtime;
    processing::ServiceParts parts;
    parts.models = models;
    start(std::move(parts));
    Value memo = recorded_memo();
    if (c.transcribed) {
      memo["asr_complete"] = true;
      memo["status"] = "ready";
      memo["speaker_diarization"] = {{"state", "complete"}};
    }
    save(memo);
    const Value before = load();
    auto hold = inference_queue::acquire(ai->inference());
    auto r = service->submit(kMemo, c.mode, Value{{"model", "base"}, {"whisper_window_strategy", "fancy"}}, true);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, *c.error);
      EXPECT_EQ(processing_test::without_update_stamp(load()), processing_test::without_update_stamp(before));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    const Value snapshot = at(*r, "/processing_request/snapshot");
    EXPECT_FALSE(snapshot.is_object() && snapshot.contains("whisper_window_strategy")) << snapshot.dump();
    service->shutdown();
  }
}

// After a fault the job keeps its inference turn until the failed memo is settled, so no other
// user of the models starts on a recording that still reads as running.
TEST_F(ProcessingServiceTest, AFaultedJobHoldsItsTurnUntilItsMemoIsSettled) {
  processing::ServiceParts parts;
  parts.stages.push_back(std::make_shared<ThrowingStage>());
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;  // status at each event for the memo, turn held
  parts.events = [&](std::string_view event, const Value& payload) {
    if (event != "recording-progress" || at(payload, "/id") != kMemo) return;
    const std::string status = at(load(), "/status").is_string() ? at(load(), "/status").get<std::string>() : "";
    std::lock_guard lock(mu);
    seen.emplace_back(status, ai->inference()->holder() != nullptr);
  };
  start(std::move(parts));
  save(recorded_memo(kMemo));
  ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
  ASSERT_TRUE(idle());
  ASSERT_EQ(at(load(), "/status"), "failed");
  std::lock_guard lock(mu);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, "failed");
  EXPECT_TRUE(seen.back().second);
}

// Summary models that count the look-ups of their files.
class CountingSummaryModels final : public processing::SummaryModels {
 public:
  std::atomic<int> lookups{0};
  core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() override {
    return std::optional<pipeline::InstalledLlmRuntime>(pipeline::InstalledLlmRuntime{true, "cpu"});
  }
  core::Result<bool> model_files_installed(std::string_view) override {
    ++lookups;
    return true;
  }
  core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view) override {
    return pipeline::AnswerModelEntry{true, true};
  }
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(
      std::string_view, const std::shared_ptr<std::atomic<int32_t>>&) override {
    return core::fail("No summary server in this test");
  }
};

// A job stopped as its summary is being prepared does not go on to look up the model's files.
TEST_F(ProcessingServiceTest, AJobStoppedBeforeTheSummaryLooksUpNoModel) {
  auto models = std::make_shared<CountingSummaryModels>();
  processing::ServiceParts parts;
  parts.summary = models;
  parts.events = [&](std::string_view event, const Value& payload) {
    if (event == "recording-progress" && at(payload, "/id") == kMemo && at(load(), "/processing_progress/stage") == "summary")
      ai->cancel_registered(kMemo);
  };
  start(std::move(parts));
  save(recorded_memo());
  ASSERT_TRUE(service->submit(kMemo, "generate", Value{{"model", "base"}}, true));
  ASSERT_TRUE(idle());
  EXPECT_EQ(at(load(), "/asr_complete"), true);
  EXPECT_EQ(models->lookups.load(), 0);
  const auto ends = terminal();
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(at(ends[0].fields, "/cancelled"), true);
}

}  // namespace

// The disk fills while the audio is converted: the conversion writes into a device that is always
// full and every workspace write meets a full disk. Nothing stays busy: the failure (or a Cancel
// pressed meanwhile, which stops at once) is written as soon as space is freed, the speaker step
// that never ran is left as it was, the failure says the disk is full, and the recording is
// transcribed again without a restart.
TEST_F(ProcessingServiceTest, AFullDiskDuringTheConversionEndsTheJobOnceSpaceIsFreed) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Case {
    bool cancel_while_full;
    const char* status;
    const char* step;
    const char* speakers;
  };
  for (const Case& c : {Case{false, "failed", "Processing failed", "pending"},
                        Case{true, "cancelled", "Paused", "pending"}}) {
    SCOPED_TRACE(c.cancel_while_full ? "cancelled while full" : "left alone");
    core::fault::disarm_all();
    journal.sink().clear();
    HookedMedia media;
    processing::ServiceParts parts;
    parts.media = &media;
    start(std::move(parts));
    save(recorded_memo());
    std::atomic<bool> full{false};
    media.at_output = [&](const fs::path& out) {
      if (full.exchange(true)) return;
      fs::create_directories(out.parent_path());
      fs::remove(out);
      fs::create_symlink("/dev/full", out);
      core::fault::arm("storage.write", ENOSPC, 1, 1 << 30);  // every write until disarmed
    };
    ASSERT_TRUE(service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true));
    // The settlement has tried to write the failure, and tries again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (core::fault::hits("storage.write") < 3 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(core::fault::hits("storage.write"), 3);
    EXPECT_EQ(at(load(), "/status"), "checking");
    if (c.cancel_while_full) {
      // The stop answers the stopped recording though it cannot be stored yet.
      auto stopped = pipeline::stop_memo_processing(*ai, ws->writer(), kMemo, false, nullptr, core::real_clock());
      ASSERT_TRUE(stopped) << stopped.error().message;
      EXPECT_EQ(at(*stopped, "/status"), c.status) << stopped->dump();
      EXPECT_EQ(at(load(), "/status"), "checking");
    }
    core::fault::disarm_all();  // space is freed
    ASSERT_TRUE(idle());
    const Value memo = load();
    EXPECT_EQ(at(memo, "/status"), c.status) << memo.dump();
    EXPECT_EQ(at(memo, "/step"), c.step);
    EXPECT_EQ(at(memo, "/speaker_diarization/state"), c.speakers) << memo.dump();
    if (!c.cancel_while_full) {
      const auto ends = terminal();
      ASSERT_EQ(ends.size(), 1u);
      EXPECT_EQ(at(ends[0].fields, "/outcome"), "failed");
      EXPECT_EQ(at(ends[0].fields, "/speaker_outcome"), "wait");
      const std::string error = at(memo, "/error").get<std::string>();
      EXPECT_EQ(error, "audio extraction failed: extract_audio_wav: audio conversion failed: No space left on device");
      EXPECT_EQ(processing_progress::classify_error(error), "disk_full");
    }
    std::error_code ec;
    EXPECT_FALSE(fs::is_symlink(data.path() / "uploads" / kMemo / "normalized.partial.wav", ec));

    auto again = service->submit(kMemo, "transcribe", Value{{"model", "base"}}, true);
    ASSERT_TRUE(again) << again.error().message;
    ASSERT_TRUE(idle());
    EXPECT_EQ(at(load(), "/status"), "ready") << load().dump();
    service->shutdown();
    service.reset();
    ai = std::make_shared<pipeline::AiService>();
    processing_test::queue_speech_scans(*detector, 4);
  }
}

}  // namespace processing_service_test

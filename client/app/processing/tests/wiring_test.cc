// The processing service as the application installs it: the voice_api routes, the import
// submission, the automatic-processing pass after a saved recording and the quit path reach it by
// name; the summary step runs against the stand-in language-model server, a real child of ours.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "app_runtime/app.h"
#include "app_setup/processing_install.h"
#include "batch_asr/tests/batch_fixture.h"
#include "cloud_ai/tests/cloud_fixture.h"
#include "cloud_speech/runs.h"
#include "cloud_speech/tests/speech_fixture.h"
#include "core/fault.h"
#include "core/journal.h"
#include "core/process.h"
#include "core/time.h"
#include "inference_queue/inference_queue.h"
#include "journal_support.h"
#include "local_ai_runtime/tests/speech_server_fixture.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/stages/mind_map.h"
#include "processing/auto_retry.h"
#include "processing_progress/error_class.h"
#include "processing_status/busy_status.h"
#include "processing/local_transcriber.h"
#include "speaker_enrollment/install.h"
#include "speaker_identity/speaker_store.h"
#include "processing/readiness.h"
#include "processing/speaker_host.h"
#include "processing/tests/fake_admission_models.h"
#include "processing/tests/service_fixture.h"
#include "processing/tests/workspace_support.h"
#include "speaker_models/model_install.h"
#include "recording/memo_save.h"
#include "recording_windows/recording_windows.h"
#include "runtime_journal/field_rules.h"
#include "runtime_journal/journal.h"
#include "shell/headless/headless_shell.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summaries/summary_edits.h"
#include "summaries/summary_store.h"
#include "summary_generation/tests/fake_llm_support.h"
#include "testing/temp_dir.h"
#include "workspace/imports/import_services.h"
#include "workspace/open_steps.h"
#include "workspace/owners.h"
#include "workspace/router/register.h"
#include "workspace/router/voice_api_router.h"
#include "workspace_database/record_store.h"
#include "app_setup/router_wiring.h"

namespace wiring_test {

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using pipeline::json_lookup::at;
using namespace batch_fixture;
using namespace std::chrono_literals;

constexpr const char* kMemo = "3c2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";
constexpr const char* kWaiting = "4d2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1c";
constexpr const char* kNotDue = "5e2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1d";
constexpr const char* kOther = "6f2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1e";
constexpr const char* kFromRecorder = "7a2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1f";

using summary_test::sse_delta;
std::string finished() { return summary_test::sse_finish("stop"); }

// A server handle over the stand-in; stopping it only marks it stopped.
class HeldServer final : public pipeline::SummaryServer {
 public:
  explicit HeldServer(std::string base) : base_(std::move(base)) {}
  std::string base_address() const override { return base_; }
  std::string access_key() const override { return "held-key"; }
  uint64_t context_window() const override { return 16384; }
  void stop() override { stopped_ = true; }
  bool alive() override { return !stopped_; }

 private:
  std::string base_;
  std::atomic<bool> stopped_{false};
};

// Installed summary models served by the stand-in at `base` ("/v1" left off); without a base,
// obtaining a server fails, so each run of the summary stage is counted and fails the job.
class ServedModels final : public processing::SummaryModels {
 public:
  explicit ServedModels(std::string base = {}, bool installed = true) : files(installed), base_(std::move(base)) {}
  core::Result<std::optional<pipeline::InstalledLlmRuntime>> installed_runtime() override {
    return std::optional<pipeline::InstalledLlmRuntime>(pipeline::InstalledLlmRuntime{true, "cpu"});
  }
  core::Result<bool> model_files_installed(std::string_view) override { return files.load(); }
  core::Result<pipeline::AnswerModelEntry> managed_answer_model(std::string_view) override {
    return pipeline::AnswerModelEntry{true, true};
  }
  core::Result<std::shared_ptr<pipeline::SummaryServer>> obtain_server(std::string_view, const std::shared_ptr<std::atomic<int32_t>>&) override {
    ++runs;
    if (base_.empty()) return core::fail("counted");
    return std::shared_ptr<pipeline::SummaryServer>(std::make_shared<HeldServer>(base_));
  }
  std::atomic<int> runs{0};
  std::atomic<bool> files;  // the summary model's files are installed

 private:
  std::string base_;
};

// A duration history that always knows an estimate and counts what the stage asks of it.
class CountingEtaHistory final : public pipeline::SummaryEtaHistory {
 public:
  std::optional<pipeline::SummaryEstimate> estimate(const pipeline::SummaryEtaKey& key, uint64_t chars) override {
    std::lock_guard lock(mu);
    keys.push_back(key);
    source_chars = chars;
    return pipeline::SummaryEstimate{30, 2, 1, 1};
  }
  bool revise_total(pipeline::SummaryRevisionState&, double, double) override { return false; }
  void record_sample(const pipeline::SummaryEtaKey&, uint64_t, uint64_t) override { ++samples; }
  std::mutex mu;
  std::vector<pipeline::SummaryEtaKey> keys;  // guarded by mu
  uint64_t source_chars = 0;                  // guarded by mu
  std::atomic<int> samples{0};
};

std::string without_v1(std::string base) {
  if (base.ends_with("/v1")) base.resize(base.size() - 3);
  return base;
}



// The language model's answers to one summary run: the notes, then the action items and the
// visual summary.
Value summary_run(const std::string& notes) {
  return Value::array({Value{{"lines", {sse_delta(notes), finished()}}},
                       Value{{"lines", {sse_delta("- Ana books the venue"), finished()}}},
                       Value{{"lines", {sse_delta("## Launch\nThe launch moves to May."), finished()}}}});
}
constexpr const char* kLaunchPlanNotes =
    R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"The launch moves to May.","topic":"Launch"}]}],"title":"Launch plan"})";

class ProcessingWiring : public ::testing::Test, public speech_fixture::SpeechServerFixture {
 protected:
  ProcessingWiring() : app_(shell_, app_dir_.path()) {
    saved_imports_ = workspace::import_services();
    saved_save_ = recording::save_services();
    // The workspace opens as the program opens it, with its speaker tables and voiceprint key.
    saved_steps_ = workspace::open_steps();
    speaker_enrollment::install_services();
    auto opened = workspace::Workspace::open(ws_dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    ws_ = workspace::router::manage_workspace(app_, std::move(*opened));
    processing_test::create_summary_tables(ws_->writer());
    model("small-q5_1", {{"answers", json::array({answer_of({segment(0.0, 1.0, " routed words")})})}});
    // One scan per transcription of the longest test.
    processing_test::queue_speech_scans(*detector_, 12);
  }
  ~ProcessingWiring() override {
    if (service_) service_->shutdown();
    app_.tasks.shutdown();
    workspace::set_import_services(*saved_imports_);
    recording::set_save_services(*saved_save_);
    workspace::set_open_steps(*saved_steps_);
  }

  // The summary tests identify no speakers unless they bring speaker models: the speaker
  // subsystem's own models are never ready here.
  void install(processing::ServiceParts parts = {}) {
    if (!program_speakers_ && !parts.speakers) parts.identify_speakers = false;
    if (!parts.models) parts.models = std::make_shared<processing_test::FakeModels>();
    if (parts.data_root.empty()) parts.data_root = data_.path();
    auto writer = [this]() -> workspace_database::WorkspaceWriter* { return &ws_->writer(); };
    parts.transcriber = std::make_shared<processing::RuntimeTranscriber>(*runtime, detector_, writer);
    service_ = processing::install(app_, std::make_shared<pipeline::AiService>(), std::move(parts));
  }

  Value recorded(const std::string& id, Value extra = Value::object()) {
    const fs::path wav = data_.path() / (id + ".wav");
    write_wav(wav, tone(4 * 16000));
    Value memo{{"id", id},
               {"title", "Planning"},
               {"status", "recorded"},
               {"revision", 2},
               {"source_path", wav.string()},
               {"segments", Value::array()}};
    memo.update(extra, true);
    return memo;
  }
  void save(const Value& memo) { processing_test::save_memo(ws_->writer(), memo); }
  Value load_locked(storage::Connection& conn, const std::string& id = kMemo) {
    auto m = workspace_database::load_record(conn, "memo", id);
    return m ? *m : Value::object();
  }
  Value load(const std::string& id) { return processing_test::load_memo(ws_->writer(), id); }
  workspace::Answer route(const std::string& method, const std::string& path, Value body) {
    return workspace::route_voice_api_request(app_, *ws_, {method, path, std::move(body)});
  }
  bool idle() { return service_->wait_idle(60s); }
  size_t terminals(const std::string& id) {
    size_t n = 0;
    for (auto& e : journal_.sink().events_named("job_terminal"))
      if (at(e.fields, "/memo_id") == id) ++n;
    return n;
  }

  // Records or fields that the journal's writer would refuse, and so lose.
  std::vector<std::string> refused_records() { return processing_test::refused_records(journal_.sink()); }

  runtime_journal::ScopedCapture journal_;
  vtest::TempDir app_dir_, ws_dir_, data_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  std::shared_ptr<processing::ProcessingService> service_;
  std::shared_ptr<const workspace::ImportServices> saved_imports_;
  std::shared_ptr<const recording::SaveServices> saved_save_;
  std::shared_ptr<const workspace::OpenSteps> saved_steps_;
  bool program_speakers_ = false;  // install() keeps the program's speaker models
};

using processing_test::ScriptedSpeakers;

TEST_F(ProcessingWiring, TheTranscribeRouteReachesTheServiceAndTheJobRunsToReady) {
  install();
  save(recorded(kMemo));
  auto unconfirmed = route("POST", std::string("memos/") + kMemo + "/transcribe", Value{{"model", "small-q5_1"}});
  ASSERT_FALSE(unconfirmed);
  EXPECT_EQ(unconfirmed.error().message, "Confirm before replacing the transcript");

  auto admitted = route("POST", std::string("memos/") + kMemo + "/transcribe", Value{{"confirm", true}, {"model", "small-q5_1"}});
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(at(*admitted, "/status"), "queued");
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  ASSERT_TRUE(at(memo, "/segments").is_array());
  ASSERT_EQ(memo["segments"].size(), 1u);
  EXPECT_EQ(memo["segments"][0]["text"], "routed words");
  EXPECT_EQ(terminals(kMemo), 1u);
  EXPECT_EQ(refused_records(), std::vector<std::string>{});

  // A refusal of the service comes back through the route unchanged.
  save(recorded(kOther, {{"deleted_at", "2024-01-01T00:00:00+00:00"}}));
  auto refused = route("POST", std::string("memos/") + kOther + "/transcribe", Value{{"confirm", true}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Restore this recording before processing");
}

// A speech server that fails on the backend it runs on (the stand-in fails under that backend's
// environment) is moved once to the platform's default backend inside a "model_runtime" span, and
// the job ends ready; under a backend the user chose the failed request ends the job.
TEST_F(ProcessingWiring, ASpeechServerFailingOnItsBackendMovesToTheFallbackOnlyUnderTheAutomaticChoice) {
  struct Case {
    local_ai_runtime::BackendPreference preference;
    const char* status;
    size_t restarts;
  };
  const Case cases[] = {{local_ai_runtime::BackendPreference::Auto, "ready", 1},
                        {local_ai_runtime::BackendPreference::Cpu, "failed", 0}};
  const fs::path model_file = model("small-q5_1", {{"fail_on_env", "CUDA_VISIBLE_DEVICES=-1"},
                                                   {"answers", json::array({answer_of({segment(0.0, 1.0, " moved words")})})}});
  install();
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.preference));
    journal_.sink().clear();
    host->preference = c.preference;
    ASSERT_TRUE(runtime->start_server(model_file, local_ai_runtime::InferenceBackend::Vulkan, json::object(), nullptr));
    save(recorded(kMemo));
    auto admitted = route("POST", std::string("memos/") + kMemo + "/transcribe", Value{{"confirm", true}, {"model", "small-q5_1"}});
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value memo = load(kMemo);
    EXPECT_EQ(at(memo, "/status"), c.status) << memo.dump();

    const auto restarts = journal_.sink().events_named("whisper_restart_requested");
    ASSERT_EQ(restarts.size(), c.restarts);
    size_t wrapper_spans = 0;
    for (const auto& e : journal_.sink().events_named("stage_begin"))
      if (at(e.fields, "/stage") == "model_runtime" && !e.fields.contains("runtime_port")) ++wrapper_spans;
    EXPECT_EQ(wrapper_spans, c.restarts);
    if (c.restarts == 0) continue;
    EXPECT_EQ(restarts[0].fields["backend"], "platform-default");
    EXPECT_EQ(restarts[0].fields["reason_code"], "retry");
    // The second server started without the failing backend's environment, under the job's task.
    const auto started = starts("small-q5_1");
    ASSERT_GE(started.size(), 2u);
    EXPECT_EQ(started[started.size() - 2]["env"], json::array({"CUDA_VISIBLE_DEVICES=-1"}));
    EXPECT_EQ(started.back()["env"], json::array());
    EXPECT_EQ(memo["segments"][0]["text"], "moved words");
    const auto spawned = journal_.sink().events_named("child_spawn");
    ASSERT_FALSE(spawned.empty());
    EXPECT_EQ(spawned.back().fields["memo_id"], kMemo);
  }
}

// The transcript's provenance names the speech model and carries the memo's own assets list; a
// model the catalogue no longer knows ends the job before recognition.
TEST_F(ProcessingWiring, TheProvenanceTakesTheSpeechModelAndTheMemosAssets) {
  auto models = std::make_shared<processing_test::FakeModels>();
  models->entry["assets"] = Value::array(
      {{{"file", "ggml-small-q5_1.bin"}, {"bytes", 190085487}, {"sha256", "ae85e4a9"}, {"url", "https://models.invalid/a"}},
       {{"file", "vocab.json"}, {"bytes", 12}, {"sha256", "0b1c"}}});
  processing::ServiceParts parts;
  parts.models = models;
  install(std::move(parts));
  save(recorded(kMemo, {{"assets", Value::array({"attachment.png"})}}));
  ASSERT_TRUE(service_->submit(kMemo, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/provenance/asr/model"), "small-q5_1");
  EXPECT_EQ(at(memo, "/provenance/asr/runtime"), "whisper");
  EXPECT_EQ(at(memo, "/provenance/asr/assets"), Value::array({"attachment.png"}));
  EXPECT_TRUE(at(memo, "/provenance/asr/runtime_version").is_string());

  // The model leaves the catalogue while the job waits for its turn.
  save(recorded(kOther));
  {
    auto hold = inference_queue::acquire(service_->ai().inference());
    ASSERT_TRUE(service_->submit(kOther, "transcribe", Value{{"model", "small-q5_1"}}, true));
    models->unknown_model = true;
  }
  ASSERT_TRUE(idle());
  const Value refused = load(kOther);
  EXPECT_EQ(at(refused, "/status"), "failed") << refused.dump();
  EXPECT_EQ(at(refused, "/error"), "Unknown speech model");
  EXPECT_EQ(at(refused, "/segments"), Value::array());
  EXPECT_EQ(at(refused, "/revision"), 2);
}

TEST_F(ProcessingWiring, ImportsAndSavedRecordingsSubmitThroughTheService) {
  install();
  // An import asking for processing is admitted as a "generate" request of the import.
  save(recorded(kMemo));
  auto imported = workspace::import_calls::submit_processing(kMemo, Value{{"model", "small-q5_1"}});
  ASSERT_TRUE(imported) << imported.error().message;
  EXPECT_EQ(at(*imported, "/generation/kind"), "generate");
  ASSERT_TRUE(idle());

  // The sweep after a saved recording, with transcription ready, submits the memo whose automatic
  // transcription waits and whose retry is due; the one whose retry lies in the future stays as it
  // was, and so does a recorder's memo.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  save(recorded(kWaiting, {{"auto_processing", {{"transcription", "waiting-model"}, {"summary", "off"}}}}));
  const Value not_due = recorded(kNotDue, {{"auto_processing", {{"transcription", "waiting-model"}, {"summary", "off"}}},
                                           {"auto_retry", {{"attempts", 1}, {"next_at", now + 3600}}}});
  save(not_due);
  const Value before = load(kNotDue);
  save(recorded(kFromRecorder, {{"auto_processing", {{"transcription", "waiting-model"}, {"summary", "off"}}},
                                {"recorder_device_id", "recorder-1"}}));
  const Value recorder_before = load(kFromRecorder);
  service_->ai().merge_status(Value{{"asr", true}});
  auto pass = recording::save_services()->start_automatic_processing;
  ASSERT_TRUE(pass);
  pass();
  app_.tasks.wait_idle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(terminals(kWaiting), 1u);
  EXPECT_TRUE(at(load(kWaiting), "/generation/id").is_string());
  EXPECT_EQ(load(kNotDue), before);
  EXPECT_EQ(terminals(kNotDue), 0u);
  EXPECT_EQ(load(kFromRecorder), recorder_before);
  EXPECT_EQ(terminals(kFromRecorder), 0u);
  EXPECT_EQ(refused_records(), std::vector<std::string>{});

  // The quit path's stop reaches the service: later requests are refused.
  processing::shutdown_ai_service(app_);
  save(recorded(kOther));
  auto late = route("POST", std::string("memos/") + kOther + "/transcribe", Value{{"confirm", true}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "Processing cancelled during shutdown");
}

TEST(AutoRetry, DueFollowsTheRecordOfTheSameOperation) {
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* name;
    Value memo;
    bool due;
  };
  const Value op{{"operation_id", "op-1"}};
  const std::vector<Case> cases = {
      {"no record", Value{{"auto_processing", op}}, true},
      {"other operation, exhausted", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-0"}, {"exhausted", true}, {"failed_at", now}}}}, true},
      {"attempts ran out", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-1"}, {"attempts", 3}, {"exhausted", false}}}}, false},
      {"next attempt later", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-1"}, {"attempts", 2}, {"next_at", now + 1}}}}, false},
      {"next attempt now", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-1"}, {"attempts", 2}, {"next_at", now}}}}, true},
      {"next_at a fraction", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-1"}, {"attempts", 1}, {"next_at", now + 0.5}}}}, true},
      {"exhausted an hour and a second ago", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-1"}, {"exhausted", true}, {"failed_at", now - 3601}}}}, true},
      {"exhausted a second short of an hour", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-1"}, {"exhausted", true}, {"failed_at", now - 3599}}}}, false},
      {"exhausted without a failure time", Value{{"auto_processing", op}, {"auto_retry", {{"operation_id", "op-1"}, {"exhausted", true}, {"failed_at", 0}}}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(processing::auto_retry_due(c.memo, now), c.due);
  }
}

TEST_F(ProcessingWiring, AFailedAutomaticAttemptIsCountedAndAManualRequestClearsTheCount) {
  install();
  // The speech model is not installed, so the automatic attempt fails.
  save(recorded(kWaiting, {{"auto_processing", {{"transcription", "waiting-model"}, {"summary", "off"}, {"operation_id", "op-7"}}}}));
  ASSERT_TRUE(service_->submit(kWaiting, "generate", Value{{"automatic", true}, {"model", "large-v3-q5_0"}}, false));
  ASSERT_TRUE(idle());
  Value memo = load(kWaiting);
  EXPECT_EQ(at(memo, "/status"), "failed") << memo.dump();
  EXPECT_EQ(at(memo, "/auto_retry/attempts"), 1);
  EXPECT_EQ(at(memo, "/auto_retry/operation_id"), "op-7");
  service_->ai().merge_status(Value{{"asr", true}});
  EXPECT_TRUE(processing::resume_deferred_processing(*service_, nullptr).empty());

  ASSERT_TRUE(service_->submit(kWaiting, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  memo = load(kWaiting);
  EXPECT_TRUE(memo.contains("auto_retry"));
  EXPECT_TRUE(at(memo, "/auto_retry").is_null());
  EXPECT_EQ(at(memo, "/status"), "ready");
  EXPECT_EQ(refused_records(), std::vector<std::string>{});
}

// A request of the user's renews the memo's "updated_at" and reports it to the recorder
// diagnostics even when the memo holds no retry record and admission then refuses the request.
TEST_F(ProcessingWiring, AUsersRequestSavesTheMemoWithoutARetryRecordBeforeAdmission) {
  std::mutex mu;
  std::vector<Value> told;  // guarded by mu
  processing::ServiceParts parts;
  parts.journal_processing = [&](const Value& memo) {
    std::lock_guard lock(mu);
    told.push_back(memo);
  };
  install(std::move(parts));
  Value changed = recorded(kWaiting, {{"status", "failed"}, {"asr_complete", true}, {"updated_at", "2020-01-01T00:00:00Z"}});
  changed["segments"] = Value::array({{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "edited words"}}});
  changed["processing_request"] = {{"mode", "generate"},
                                   {"snapshot", {{"task_id", "t0"}, {"template", "general"}}},
                                   {"source_revision", 1},
                                   {"source_fingerprint", "stale"}};
  save(changed);
  ASSERT_FALSE(service_->submit(kWaiting, "retry", Value::object(), true));
  std::lock_guard lock(mu);
  ASSERT_FALSE(told.empty());
  const Value& first = told.front();
  EXPECT_EQ(at(first, "/status"), "failed");
  EXPECT_EQ(at(first, "/error"), Value()) << first.dump();
  EXPECT_TRUE(at(first, "/updated_at").is_string());
  EXPECT_NE(at(first, "/updated_at"), "2020-01-01T00:00:00Z");
  EXPECT_FALSE(first.contains("auto_retry")) << "no record is added where there was none";
}

TEST_F(ProcessingWiring, TheSummaryStepWritesTheNotesFromTheLocalModel) {
  summary_test::FakeLlmServer llm(data_, summary_run(kLaunchPlanNotes), 16384);
  processing::ServiceParts parts;
  parts.summary = std::make_shared<ServedModels>(without_v1(llm.base_url()));
  install(std::move(parts));
  save(recorded(kMemo, {{"status", "ready"},
                        {"asr_complete", true},
                        {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "The launch moves to May."}},
                                                   {{"id", 1}, {"start", 4.0}, {"end", 8.0}, {"text", "Ana will book the venue."}}})}}));
  auto admitted = route("POST", std::string("memos/") + kMemo + "/generate", Value::object());
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/step"), "Summary saved");
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "complete");
  EXPECT_EQ(processing_test::summary_documents_of(ws_->writer(), kMemo), 1);
  EXPECT_EQ(refused_records(), std::vector<std::string>{});
}

// Keys in memory, and the format rules of pre-send processing with no privacy model selected.
struct CloudServices {
  cloud_ai::CloudPorts saved = cloud_ai::installed_cloud_ports();
  CloudServices() {
    cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>());
    cloud_ai::CloudPorts ports = saved;
    ports.privacy = std::make_shared<redaction::PrivacyModelHost>();
    cloud_ai::set_cloud_ports(ports);
  }
  ~CloudServices() {
    cloud_ai::set_cloud_ports(saved);
    cloud_ai::set_secret_store(nullptr);
  }
};

// A cloud model chosen for notes writes them when the person asks, with no local language model
// installed: allowed to write automatically, or with the destination the page showed confirmed.
// The request reaches the service on 127.0.0.1 with the transcript protected before it is sent,
// the local model is never started and the notes are saved from the service's answer.
TEST_F(ProcessingWiring, WriteNotesGoesToTheCloudModelChosenForNotes) {
  CloudServices cloud_services;
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(cloud_ai::create_tables(g->connection()));
    ASSERT_TRUE(redaction::create_plan_table(g->connection()));
  }
  vtest::LoopbackServer provider;
  provider.handle("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    const Value notes{{"title", "Launch plan"}, {"markdown", "## Plan\nThe launch moves to May [S0]."}};
    res.set_content(cloud_ai::testing_fixture::chat_reply(core::json::write_compact(notes)), "application/json");
  });
  const std::string model = cloud_ai::testing_fixture::add_verified_model(ws_->writer(), provider.url("/v1"));
  auto command = [&](std::string_view method, std::string_view path, const Value& body, std::string_view query = {}) {
    auto r = cloud_ai::handle_cloud_command(ws_->writer(), path, method, body, query);
    EXPECT_TRUE(r) << path << ": " << r.error().message;
    return r.value_or(Value());
  };
  command("PUT", "cloud/selection", {{"scope", "global"}, {"role", "summary"}, {"mode", "cloud"}, {"model_id", model}});
  command("PUT", "cloud/redaction", {{"enabled", true}});

  auto models = std::make_shared<processing_test::FakeModels>();
  models->summary_ready = false;
  auto local = std::make_shared<ServedModels>();
  processing::ServiceParts parts;
  parts.models = models;
  parts.summary = local;
  install(std::move(parts));

  struct Case {
    const char* name;
    const char* memo;
    bool automatic_allowed;
    bool reviewed;  // the request confirms the destination the page showed
  };
  for (const Case& c : {Case{"allowed automatically", kMemo, true, false}, Case{"confirmed by the person", kOther, false, true}}) {
    SCOPED_TRACE(c.name);
    command("PUT", "cloud/authorization",
            c.automatic_allowed ? Value{{"role", "summary"}, {"enabled", true}, {"model_id", model}}
                                : Value{{"role", "summary"}, {"enabled", false}});
    provider.clear_requests();
    save(recorded(c.memo, {{"status", "ready"},
                           {"asr_complete", true},
                           {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "The launch moves to May."}},
                                                      {{"id", 1}, {"start", 4.0}, {"end", 8.0},
                                                       {"text", "Write to alice@example.com or call 555 1234."}}})}}));
    Value body = Value::object();
    if (c.reviewed) {
      const Value shown = command("GET", "cloud/selection", Value(), std::string("scope=memo&scope_id=") + c.memo + "&role=summary");
      const Value& d = at(shown, "/resolved/destination");
      body["cloud_submission"] = {{"mode", "manual"},
                                  {"connection_id", at(d, "/connection_id")},
                                  {"connection_revision", at(d, "/connection_revision")},
                                  {"internal_model_id", at(d, "/internal_model_id")},
                                  {"model_revision", at(d, "/model_revision")}};
    }
    auto admitted = route("POST", std::string("memos/") + c.memo + "/generate", body);
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value memo = load(c.memo);
    EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
    EXPECT_EQ(at(memo, "/auto_processing/summary"), "complete") << memo.dump();
    EXPECT_EQ(processing_test::summary_documents_of(ws_->writer(), c.memo), 1);
    std::vector<std::string> bodies;
    for (const auto& r : provider.requests())
      if (r.path == "/v1/chat/completions") bodies.push_back(r.body);
    ASSERT_FALSE(bodies.empty());
    for (const std::string& sent : bodies) {
      EXPECT_NE(sent.find("The launch moves to May."), std::string::npos) << sent;
      EXPECT_EQ(cloud_ai::testing_fixture::personal_values_in(sent), std::vector<std::string>{}) << sent;
    }
  }
  EXPECT_EQ(local->runs.load(), 0);
  EXPECT_EQ(refused_records(), std::vector<std::string>{});
}

// "Transcribe again" on a recording whose notes a cloud model writes automatically after each
// transcript, over notes the person edited: whichever model makes the new transcript, the edited
// notes stay selected, no notes request goes out and the job says why the notes were not written.
TEST_F(ProcessingWiring, ANewTranscriptKeepsTheNotesThePersonEditedWhicheverModelTranscribes) {
  CloudServices cloud_services;
  std::atomic<int> listened{0}, chats{0};
  vtest::LoopbackServer provider;
  provider.handle("POST", "/v1/listen", [&](const httplib::Request&, httplib::Response& res) {
    ++listened;
    res.set_content(core::json::write_compact(cloud_speech_test::provider_answer(4.0)), "application/json");
  });
  provider.handle("POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++chats;
    const Value notes{{"title", "Launch plan"}, {"markdown", "## Plan\nThe launch moves to May [S0]."}};
    res.set_content(cloud_ai::testing_fixture::chat_reply(core::json::write_compact(notes)), "application/json");
  });
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(cloud_ai::create_tables(g->connection()));
    ASSERT_TRUE(cloud_asr::open_runs_table(g->connection()));
    ASSERT_TRUE(redaction::create_plan_table(g->connection()));
    // "Write notes automatically after transcription" is on.
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                Value{{"id", "preferences"}, {"auto_summarize", true}}));
  }
  const std::string chat = cloud_ai::testing_fixture::add_verified_model(ws_->writer(), provider.url("/v1"));
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    Value config = cloud_ai::load_cloud_config(g->connection()).value();
    config["connections"].push_back(Value{{"id", "c"}, {"name", "Speech"}, {"revision", "cr1"}, {"key_ref", "conn-c"},
                                          {"protocol", "deepgram"}, {"base_url", provider.url("/v1")}});
    config["models"].push_back(Value{{"id", "im1"}, {"connection_id", "c"}, {"revision", "mr1"}, {"model_id", "nova-3"},
                                     {"name", "Nova"}, {"capabilities", Value::array({"transcription_file"})},
                                     {"verified", {{"transcription_file", {{"state", "verified"}}}}}});
    ASSERT_TRUE(cloud_ai::save_cloud_config(g->connection(), config));
  }
  ASSERT_TRUE(cloud_ai::store_connection_key("conn-c", "sk-speech-key"));
  auto command = [&](std::string_view method, std::string_view path, const Value& body) {
    auto r = cloud_ai::handle_cloud_command(ws_->writer(), path, method, body, "");
    EXPECT_TRUE(r) << path << ": " << r.error().message;
    return r.value_or(Value());
  };
  command("PUT", "cloud/selection", {{"scope", "global"}, {"role", "summary"}, {"mode", "cloud"}, {"model_id", chat}});
  command("PUT", "cloud/authorization", {{"role", "summary"}, {"enabled", true}, {"model_id", chat}});
  install();

  struct Case {
    const char* name;
    const char* memo;
    bool cloud_speech;
    const char* new_text;  // the first line of the new transcript
  };
  for (const Case& c : {Case{"local speech model", kMemo, false, "routed words"},
                        Case{"cloud speech model", kOther, true, "Hello"}}) {
    SCOPED_TRACE(c.name);
    command("PUT", "cloud/selection",
            c.cloud_speech ? Value{{"scope", "global"}, {"role", "transcription_file"}, {"mode", "cloud"}, {"model_id", "im1"}}
                           : Value{{"scope", "global"}, {"role", "transcription_file"}, {"mode", "local"}});
    if (c.cloud_speech) command("PUT", "cloud/authorization", {{"role", "transcription_file"}, {"enabled", true}});
    listened = 0;
    chats = 0;
    journal_.sink().clear();
    Value memo = recorded(c.memo, {{"status", "ready"},
                                   {"asr_complete", true},
                                   {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0},
                                                               {"text", "The launch moves to May."}}})}});
    save(memo);
    const std::string notes_id = std::string("notes-") + c.memo;
    const std::string edited = "## Plan\n\nThe launch moves to May; Ana books the venue.\n";
    {
      auto g = workspace_database::lock_writer_checked(ws_->writer());
      ASSERT_TRUE(g);
      ASSERT_TRUE(summaries::store_generated_summary(
          g->connection(), memo, Value{{"id", notes_id}, {"title", "Plan"}, {"markdown", "## Plan\n\nThe launch moves to May.\n"}}));
      // "Edit notes", "Save notes".
      auto saved = summaries::update_summary(g->connection(), memo, notes_id,
                                             Value{{"expected_revision", 1}, {"title", "Plan"}, {"markdown", edited}});
      ASSERT_TRUE(saved) << saved.error().message;
    }
    auto admitted = route("POST", std::string("memos/") + c.memo + "/transcribe", Value{{"confirm", true}, {"model", "small-q5_1"}});
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value after = load(c.memo);
    EXPECT_EQ(at(after, "/status"), "ready") << after.dump();
    EXPECT_EQ(at(after, "/segments/0/text"), c.new_text) << after.dump();
    EXPECT_EQ(listened.load(), c.cloud_speech ? 1 : 0);
    EXPECT_EQ(chats.load(), 0);
    EXPECT_EQ(at(after, "/auto_processing/summary"), "off") << after.dump();
    std::vector<Value> summary_ends;
    for (auto& e : journal_.sink().events_named("stage_end"))
      if (at(e.fields, "/stage") == "summary" && at(e.fields, "/memo_id") == c.memo) summary_ends.push_back(e.fields["reason_code"]);
    EXPECT_EQ(summary_ends, std::vector<Value>{"edited_notes_kept"});
    EXPECT_EQ(processing_test::summary_documents_of(ws_->writer(), c.memo), 1);
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    EXPECT_EQ(summaries::read_selected_summary_id(g->connection(), c.memo).value(), std::optional<std::string>(notes_id));
    EXPECT_EQ(at(summaries::load_summary(g->connection(), c.memo, notes_id).value(), "/markdown"), edited);
  }
}

// The summary is written with the template the attempt's snapshot holds: the preference's default
// or a request's name, resolved at admission, and the name that a request stored before snapshots
// held the template object still has, resolved the same way.
TEST_F(ProcessingWiring, TheSummaryIsWrittenWithTheSnapshotsTemplate) {
  const std::string notes =
      R"({"sections":[{"heading":"Course overview","points":[{"lines":[0],"text":"The launch moves to May.","topic":"Launch"}]},)"
      R"({"heading":"Topic notes","points":[{"lines":[1],"text":"Ana will book the venue.","topic":"Venue"}]},)"
      R"({"heading":"Connections","points":[{"lines":[0],"text":"The venue follows the launch date.","topic":"Order"}]}],"title":"Launch plan"})";
  const Value one_run = summary_run(notes);
  Value answers = one_run;
  for (int i = 0; i < 2; ++i)
    for (const Value& a : one_run) answers.push_back(a);
  summary_test::FakeLlmServer llm(data_, answers, 16384);
  processing::ServiceParts parts;
  parts.summary = std::make_shared<ServedModels>(without_v1(llm.base_url()));
  install(std::move(parts));
  const Value transcript = {{"status", "ready"},
                            {"asr_complete", true},
                            {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "The launch moves to May."}},
                                                       {{"id", 1}, {"start", 4.0}, {"end", 8.0}, {"text", "Ana will book the venue."}}})}};
  save(recorded(kMemo, transcript));
  save(recorded(kWaiting, transcript));
  Value older = recorded(kOther, transcript);
  const Value stored_snapshot = {{"task_id", "t0"},          {"attempt_id", "a0"},
                                 {"template", "lecture"},    {"language", "English"},
                                 {"summary_requested", true}, {"source_segments", Value::array()}};
  older["processing_request"] = pipeline::resumable_request(older, stored_snapshot, "generate");
  save(older);
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                Value{{"id", "preferences"},
                                                      {"default_summary_template", "study-notes"},
                                                      // what the settings accept as a default here
                                                      {"templates", Value::array({{{"id", "study-notes"}}})}}));
  }

  struct Case {
    const char* name;
    std::string memo;
    std::string mode;
    Value request;
  };
  const std::vector<Case> cases = {
      {"the preference's default template", kMemo, "generate", Value::object()},
      {"an older stored request holds only its name", kOther, "retry", Value::object()},
      {"a request names the template", kWaiting, "generate", {{"template", "lecture"}}},
  };
  // The stored summary document's template id.
  const auto document_template = [&](const std::string& memo_id) -> Value {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    if (!g) return Value();
    auto stmt = g->connection().prepare("SELECT payload FROM summary_documents WHERE memo_id = ?1");
    if (!stmt || !stmt->bind_text(1, memo_id)) return Value();
    auto row = stmt->step();
    if (!row || !*row) return Value();
    auto payload = core::json::parse(stmt->text(0));
    return payload ? at(*payload, "/template_id") : Value();
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto admitted = service_->submit(c.memo, c.mode, c.request, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value memo = load(c.memo);
    EXPECT_EQ(at(memo, "/step"), "Summary saved") << memo.dump();
    EXPECT_EQ(document_template(c.memo), "study-notes");
    // The model was asked for the template's own sections.
    const Value requests = llm.requests();
    ASSERT_TRUE(requests.is_array());
    ASSERT_GT(requests.size(), seen);
    auto body = core::json::parse(at(requests[seen], "/body").get<std::string>());
    ASSERT_TRUE(body);
    const Value& system = at(*body, "/messages/0/content");
    ASSERT_TRUE(system.is_string()) << body->dump();
    EXPECT_NE(system.get<std::string>().find(R"(["Course overview","Topic notes","Connections"])"), std::string::npos)
        << system;
    seen = requests.size();
  }
}

TEST_F(ProcessingWiring, ARecordedMemoIsTranscribedAndSummarisedByTheStages) {
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"Routed words.","topic":"Words"}]}],"title":"Routed"})";
  summary_test::FakeLlmServer llm(data_, Value::array({Value{{"lines", {sse_delta(notes), finished()}}},
                                   Value{{"lines", {sse_delta("- Nothing to do"), finished()}}},
                                   Value{{"lines", {sse_delta("## Words\nRouted words."), finished()}}}}),
                                  16384);
  processing::ServiceParts parts;
  parts.summary = std::make_shared<ServedModels>(without_v1(llm.base_url()));
  auto history = std::make_shared<CountingEtaHistory>();
  parts.summary_eta = history;
  install(std::move(parts));
  save(recorded(kMemo));
  auto admitted = service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/asr_complete"), true);
  EXPECT_EQ(at(memo, "/revision"), 3);
  EXPECT_EQ(at(memo, "/generation/phase"), "complete");
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "complete");
  EXPECT_TRUE(at(memo, "/processing_request").is_null());
  EXPECT_EQ(terminals(kMemo), 1u);
  // The job opened the estimate gate: the estimate was made from the committed words and the
  // finished summary became a sample.
  {
    std::lock_guard lock(history->mu);
    ASSERT_EQ(history->keys.size(), 1u);
    EXPECT_EQ(history->keys[0].route, "local");
    EXPECT_EQ(history->keys[0].memo_id, kMemo);
    EXPECT_EQ(history->source_chars, std::string("routed words").size());
  }
  EXPECT_EQ(history->samples.load(), 1);
  // The notes were made from the committed transcript, not the recording's earlier revision.
  EXPECT_EQ(processing_test::summary_documents_of(ws_->writer(), kMemo), 1);
}

TEST_F(ProcessingWiring, ASummaryModelNotInstalledParksTheMemoAsWaitingForIt) {
  auto models = std::make_shared<ServedModels>("", false);
  processing::ServiceParts parts;
  parts.summary = models;
  install(std::move(parts));
  save(recorded(kMemo, {{"status", "ready"},
                        {"asr_complete", true},
                        {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "Words."}}})}}));
  ASSERT_TRUE(service_->submit(kMemo, "generate", Value::object(), true));
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "waiting-model");
  EXPECT_EQ(at(memo, "/error"), "");
  EXPECT_EQ(at(memo, "/processing_request/mode"), "generate");
  EXPECT_EQ(at(memo, "/processing_request/source_revision"), at(memo, "/revision"));
  EXPECT_EQ(models->runs.load(), 0);
  // The summary span is left with the wait, not closed as a success.
  std::vector<Value> summary_ends;
  for (auto& e : journal_.sink().events_named("stage_end"))
    if (at(e.fields, "/stage") == "summary") summary_ends.push_back(e.fields);
  ASSERT_EQ(summary_ends.size(), 1u);
  EXPECT_EQ(at(summary_ends[0], "/outcome"), "wait");
  EXPECT_EQ(at(summary_ends[0], "/reason_code"), "wait_model");
}

// A recording transcribed before its summary model is installed keeps its transcript, waits for
// the model with the attempt's request kept, and is summarised by the sweep once the model is in.
TEST_F(ProcessingWiring, ASummaryDeferredForItsModelIsResumedOnceTheModelIsInstalled) {
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"Routed words.","topic":"Words"}]}],"title":"Routed"})";
  summary_test::FakeLlmServer llm(data_, Value::array({Value{{"lines", {sse_delta(notes), finished()}}},
                                   Value{{"lines", {sse_delta("- Nothing to do"), finished()}}},
                                   Value{{"lines", {sse_delta("## Words\nRouted words."), finished()}}}}),
                                  16384);
  auto models = std::make_shared<ServedModels>(without_v1(llm.base_url()), false);
  processing::ServiceParts parts;
  parts.summary = models;
  install(std::move(parts));
  save(recorded(kMemo));
  ASSERT_TRUE(service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());

  Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/segments/0/text"), "routed words");
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "waiting-model");
  EXPECT_EQ(at(memo, "/warning"), "Transcript saved. Summary is waiting for the selected AI model.");
  EXPECT_EQ(at(memo, "/processing_request/mode"), "generate");
  EXPECT_EQ(at(memo, "/processing_request/source_revision"), at(memo, "/revision"));
  EXPECT_EQ(at(memo, "/processing_request/snapshot/source_segments/0/text"), "routed words");
  EXPECT_TRUE(at(memo, "/processing_request/snapshot/model_identity").is_null());
  // The stored snapshot describes the committed transcript as a whole, not the attempt that made it.
  EXPECT_EQ(at(memo, "/processing_request/snapshot/source_complete"), true);
  EXPECT_EQ(at(memo, "/processing_request/snapshot/source_revision"), at(memo, "/revision"));
  EXPECT_EQ(at(memo, "/processing_request/snapshot/speaker_names"), at(memo, "/speaker_names"));
  EXPECT_EQ(at(memo, "/processing_request/snapshot/speaker_label_locale"), speaker_identity::recording_language(memo));
  EXPECT_EQ(models->runs.load(), 0);
  std::vector<Value> summary_ends;
  for (auto& e : journal_.sink().events_named("stage_end"))
    if (at(e.fields, "/stage") == "summary") summary_ends.push_back(e.fields);
  ASSERT_EQ(summary_ends.size(), 1u);
  EXPECT_EQ(at(summary_ends[0], "/outcome"), "wait");
  EXPECT_EQ(at(summary_ends[0], "/reason_code"), "wait_model");

  // The speaker stage could not run (no speaker subsystem here): the commit's "pending" hand-off is
  // settled, so the memo does not wait for speakers and its summary can resume.
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "not_applicable");
  EXPECT_EQ(at(memo, "/speaker_diarization/reason"), "speakers_unavailable");
  // Not resumed while the model is still missing; resumed once it is installed and ready.
  EXPECT_TRUE(processing::resume_deferred_processing(*service_, nullptr).empty());
  models->files = true;
  service_->ai().merge_status(Value{{"asr", true}, {"model", true}, {"llm_model", "qwen3.5-4b"}});
  const auto submitted = processing::resume_deferred_processing(*service_, nullptr);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0], (std::pair<std::string, std::string>{kMemo, "generate"}));
  ASSERT_TRUE(idle());
  memo = load(kMemo);
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "complete") << memo.dump();
  EXPECT_EQ(at(memo, "/segments/0/text"), "routed words");
  EXPECT_TRUE(at(memo, "/processing_request").is_null());
  EXPECT_EQ(models->runs.load(), 1);
  EXPECT_EQ(terminals(kMemo), 2u);
  EXPECT_EQ(processing_test::summary_documents_of(ws_->writer(), kMemo), 1);
  EXPECT_EQ(refused_records(), std::vector<std::string>{});
}

// A summary that parks waiting for its model while the status reports another ready model starts
// the sweep, which picks up the other memos that wait for a model; the job's end goes to its port.
TEST_F(ProcessingWiring, ASummaryWaitingForItsModelRescansWhenAnotherModelIsReady) {
  auto models = std::make_shared<ServedModels>("", false);
  std::mutex mu;
  std::vector<Value> reports;  // guarded by mu
  processing::ServiceParts parts;
  parts.summary = models;
  parts.job_ended = [&](const processing::JobEndReport& end) {
    std::lock_guard lock(mu);
    reports.push_back(Value{{"memo_id", end.memo_id}, {"task_id", end.task_id}, {"mode", end.mode},
                            {"succeeded", end.succeeded}, {"cancelled", end.cancelled}});
  };
  install(std::move(parts));
  const Value transcript =
      Value{{"status", "ready"},
            {"asr_complete", true},
            {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "Words."}}})}};
  save(recorded(kOther, {{"status", "ready"},
                         {"auto_processing", {{"transcription", "waiting-model"}, {"model", "small-q5_1"}}}}));
  service_->ai().merge_status(Value{{"asr", true}, {"model", true}});

  struct Case {
    const char* name;
    const char* ready_model;
    bool rescans;
  };
  // The job's model is the default one: "qwen3.5-4b".
  for (const Case c : {Case{"the job's own model", "qwen3.5-4b", false}, Case{"another model", "gemma-4-e4b", true}}) {
    SCOPED_TRACE(c.name);
    service_->ai().merge_status(Value{{"llm_model", c.ready_model}});
    save(recorded(kMemo, transcript));
    ASSERT_TRUE(service_->submit(kMemo, "generate", Value::object(), true));
    ASSERT_TRUE(idle());
    app_.tasks.wait_idle();
    ASSERT_TRUE(idle());
    EXPECT_EQ(at(load(kMemo), "/auto_processing/summary"), "waiting-model");
    EXPECT_EQ(terminals(kOther), c.rescans ? 1u : 0u);
  }
  EXPECT_EQ(at(load(kOther), "/segments/0/text"), "routed words");
  std::lock_guard lock(mu);
  std::vector<Value> of_memo;
  for (const Value& r : reports)
    if (at(r, "/memo_id") == kMemo) of_memo.push_back(r);
  ASSERT_EQ(of_memo.size(), 2u);
  EXPECT_EQ(at(of_memo[0], "/mode"), "generate");
  EXPECT_EQ(at(of_memo[0], "/succeeded"), true);
  EXPECT_EQ(at(of_memo[0], "/cancelled"), false);
  EXPECT_TRUE(at(of_memo[0], "/task_id").is_string());
}

TEST_F(ProcessingWiring, AutomaticSummariesFollowTheRecordingsPermission) {
  auto engine = std::make_shared<ServedModels>();
  processing::ServiceParts parts;
  parts.summary = engine;
  parts.device_auto_summarize = [](std::string_view device) -> std::optional<bool> {
    if (device == "rec-off") return false;
    return std::nullopt;
  };
  install(std::move(parts));
  struct Case {
    const char* name;
    Value preference;  // the stored "auto_summarize", null: not stored
    Value memo_extra;
    Value request;
    bool summarised;
  };
  const Value automatic{{"automatic", true}, {"model", "small-q5_1"}};
  Value recorder_forbids = automatic;
  recorder_forbids["recorder_auto_summary"] = false;
  const Value waits = {{"auto_processing", {{"summary", "waiting-transcript"}}}};
  const Value transcribed{{"status", "ready"},
                          {"asr_complete", true},
                          {"segments", Value::array({{{"id", 0}, {"start", 0}, {"end", 1}, {"text", "We agreed."}}})},
                          {"speaker_diarization", {{"state", "not_applicable"}}}};
  const std::vector<Case> cases = {
      {"preference off", false, waits, automatic, false},
      // Unset, the recording's own intent decides: it was made waiting for its transcript, or not.
      {"preference unset", nullptr, waits, automatic, true},
      {"preference unset, not waiting", nullptr, {{"auto_processing", {{"summary", "off"}}}}, automatic, false},
      {"preference on", true, Value::object(), automatic, true},
      {"import chose no summary", true, {{"auto_processing", {{"local_import", true}, {"auto_summarize", false}}}}, automatic, false},
      {"recorder device off", true, {{"recorder_device_id", "rec-off"}}, automatic, false},
      {"recorder device unset", false, {{"recorder_device_id", "rec-new"}}, automatic, true},
      {"recorder request forbids", true, {{"recorder_device_id", "rec-new"}}, recorder_forbids, false},
      {"asked by the user", false, Value::object(), Value{{"model", "small-q5_1"}}, true},
      // A transcript that is already complete goes straight to the summary gate, which asks again.
      {"transcribed, preference off", false, transcribed, automatic, false},
      {"transcribed, preference on", true, transcribed, automatic, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto g = workspace_database::lock_writer_checked(ws_->writer());
      ASSERT_TRUE(g);
      Value prefs{{"id", "preferences"}};
      if (!c.preference.is_null()) prefs["auto_summarize"] = c.preference;
      ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences", prefs));
    }
    save(recorded(kMemo, c.memo_extra));
    const int before = engine->runs.load();
    auto admitted = service_->submit(kMemo, "generate", c.request, !at(c.request, "/automatic").is_boolean());
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    EXPECT_EQ(engine->runs.load() - before, c.summarised ? 1 : 0);
    const Value memo = load(kMemo);
    EXPECT_EQ(at(memo, "/asr_complete"), true) << memo.dump();
    if (!c.summarised) {
      EXPECT_EQ(at(memo, "/status"), "ready");
    }
  }
}

}  // namespace

namespace {

TEST_F(ProcessingWiring, StopTrashAndTheBatchStepReachTheStopOperation) {
  install();
  const std::string third = "7a2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1f";
  for (const std::string& id : {std::string(kMemo), std::string(kOther), std::string(kWaiting), third})
    save(recorded(id, {{"status", "ready"}, {"asr_complete", true}, {"auto_processing", {{"summary", "off"}}}}));

  auto stopped = route("POST", std::string("memos/") + kMemo + "/cancel", Value::object());
  ASSERT_TRUE(stopped) << stopped.error().message;
  Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/processing_stopped"), true) << memo.dump();
  EXPECT_EQ(at(memo, "/step"), "Processing stopped");

  auto trashed = route("DELETE", std::string("memos/") + kOther, Value::object());
  ASSERT_TRUE(trashed) << trashed.error().message;
  memo = load(kOther);
  EXPECT_EQ(at(memo, "/status"), "trashed") << memo.dump();
  EXPECT_TRUE(at(memo, "/deleted_at").is_string());

  auto batch = route("POST", "memos/batch",
                     Value{{"request_id", "r1"}, {"action", "trash"}, {"memo_ids", Value::array({kWaiting, third})}});
  ASSERT_TRUE(batch) << batch.error().message;
  for (const std::string& id : {std::string(kWaiting), third}) EXPECT_EQ(at(load(id), "/status"), "trashed") << id;
  auto g = workspace_database::lock_writer_checked(ws_->writer());
  ASSERT_TRUE(g);
  auto stored = workspace_database::load_record(g->connection(), "workspace_batch", "workspace-batch:r1");
  ASSERT_TRUE(stored) << stored.error().message;
  ASSERT_TRUE(at(*stored, "/results").is_array());
  EXPECT_EQ(at(*stored, "/results").size(), 2u);
}

// The speaker stage runs on the normalised audio after the commit; a failed inference is recorded
// on the memo and, as the job body settles it, keeps the transcript but ends the job.
TEST_F(ProcessingWiring, TheSpeakerStageRunsAfterTheCommitAndRecordsAFailedInference) {
  struct Case {
    const char* name;
    std::string mode;
    const char* status;
    const char* step;
  };
  const std::vector<Case> cases = {
      {"transcription", "transcribe", "failed", "Processing failed"},
      {"speakers only", "diarize", "ready", "Transcript ready · speaker identification needs attention"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto speakers = std::make_shared<ScriptedSpeakers>([](pipeline::EmbeddingProgress&) -> pipeline::SpeakerOutcome {
      return pipeline::SpeakerFailure(pipeline::SpeakerFailureKind::Deadline);
    });
    processing::ServiceParts parts;
    parts.speakers = speakers;
    auto outcome_diagnostics = std::make_shared<std::vector<Value>>();  // written by the worker, read after idle()
    parts.task_event = [outcome_diagnostics](std::string, std::string stage, Value fields) {
      if (stage == "speaker_stage" && fields.value("stage", "") == "job-outcome")
        outcome_diagnostics->push_back(std::move(fields));
    };
    if (service_) service_->shutdown();
    install(std::move(parts));
    Value memo = recorded(kMemo);
    if (c.mode == "diarize") {
      memo["asr_complete"] = true;
      memo["segments"] = Value::array({{{"id", 0}, {"text", "routed words"}, {"start", 0.5}, {"end", 1.5}}});
    }
    save(memo);
    auto admitted = service_->submit(kMemo, c.mode, Value{{"model", "small-q5_1"}}, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value after = load(kMemo);
    EXPECT_EQ(at(after, "/status"), c.status) << after.dump();
    EXPECT_EQ(at(after, "/step"), c.step);
    EXPECT_EQ(at(after, "/speaker_diarization/state"), "failed");
    EXPECT_EQ(at(after, "/speaker_diarization/error"), "Local speaker inference timed out");
    EXPECT_EQ(at(after, "/segments/0/text"), "routed words");
    std::lock_guard lock(speakers->mu);
    ASSERT_EQ(speakers->requests.size(), 1u);
    EXPECT_EQ(speakers->requests[0].audio.filename(), "normalized.wav");
    EXPECT_NEAR(speakers->requests[0].duration_seconds, 4.0, 0.05);
    EXPECT_GE(speakers->requests[0].threads, 1u);
    EXPECT_FALSE(speakers->requests[0].helper_gate);
    EXPECT_EQ(refused_records(), std::vector<std::string>{});
    // Only a failed speakers-only job leaves the speaker diagnostics its outcome.
    if (c.mode == "diarize") {
      ASSERT_EQ(outcome_diagnostics->size(), 1u);
      EXPECT_EQ((*outcome_diagnostics)[0], (Value{{"error_class", "speaker-job-failed"},
                                                  {"memo_id", kMemo},
                                                  {"stage", "job-outcome"},
                                                  {"workflow_version", "speaker-deferred-v1"}}));
    } else {
      EXPECT_TRUE(outcome_diagnostics->empty());
    }
    journal_.sink().clear();
  }
}

// A result passes the stage's fences right after a fresh commit (the stored request names the
// committed transcript) and goes on through the speaker subsystem's steps to the commit.
TEST_F(ProcessingWiring, ASpeakerResultPassesTheFencesOfAFreshTranscript) {
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(speaker_identity::ensure_speaker_schema(guard->connection()));
  }
  auto speakers = std::make_shared<ScriptedSpeakers>([](pipeline::EmbeddingProgress&) -> pipeline::SpeakerOutcome {
    pipeline::SpeakerInference r;
    r.result = Value{{"backend", "sherpa-onnx"}, {"speaker_count", 1}, {"turns", Value::array()}};
    return r;
  });
  processing::ServiceParts parts;
  parts.speakers = speakers;
  install(std::move(parts));
  save(recorded(kMemo));
  ASSERT_TRUE(service_->submit(kMemo, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "complete") << memo.dump();
  EXPECT_TRUE(at(memo, "/speaker_diarization/error").is_null()) << memo.dump();
}

// Recognition takes the key the workspace state has held since the open: with the key file removed
// while the program runs, the stored voiceprints still open, the person is recognised and no new
// key file is made beside them.
TEST_F(ProcessingWiring, RecognitionKeepsTheWorkspacesKeyWhenTheKeyFileIsRemoved) {
  std::vector<float> voice(192);
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<float>(i % 7) + 1.0f;
  std::string ann;
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    auto& conn = guard->connection();
    auto person = speaker_identity::create_speaker(conn, "Ann", true, core::now_rfc3339());
    ASSERT_TRUE(person) << person.error().message;
    ann = person->id;
    auto key = speaker_identity::key_from_bytes(ws_->voiceprint_key());
    ASSERT_TRUE(key) << key.error().message;
    auto print = speaker_identity::store_voiceprint(conn, *key, ann, "earlier-memo", {"SPEAKER_00", voice, 12},
                                                    core::now_rfc3339());
    ASSERT_TRUE(print) << print.error().message;
    auto explicit_row = conn.prepare("INSERT INTO explicit_voiceprints VALUES(?1,'r','[]','t','q')");
    ASSERT_TRUE(explicit_row);
    ASSERT_TRUE(explicit_row->bind_text(1, *print));
    ASSERT_TRUE(explicit_row->execute());
  }
  const fs::path key_file = ws_dir_.path() / speaker_identity::kVoiceprintKeyFileName;
  ASSERT_TRUE(fs::remove(key_file));

  Value embedding = Value::array();
  for (float v : voice) embedding.push_back(v);
  auto speakers = std::make_shared<ScriptedSpeakers>([embedding](pipeline::EmbeddingProgress&) -> pipeline::SpeakerOutcome {
    pipeline::SpeakerInference r;
    r.result = Value{{"backend", "sherpa-onnx"},
                     {"speaker_count", 1},
                     {"turns", Value::array({{{"start", 0.0}, {"end", 4.0}, {"speaker", "SPEAKER_00"}}})}};
    r.speakers = Value{{"SPEAKER_00", {{"embedding", embedding}, {"speech_seconds", 4.0}}}};
    return r;
  });
  processing::ServiceParts parts;
  parts.speakers = speakers;
  parts.data_root = ws_dir_.path();  // the program's: the workspace folder, where the key file was
  install(std::move(parts));
  save(recorded(kMemo));
  ASSERT_TRUE(service_->submit(kMemo, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "complete") << memo.dump();
  EXPECT_EQ(at(memo, "/speaker_identities/SPEAKER_00/status"), "enrolled") << memo.dump();
  EXPECT_EQ(at(memo, "/speaker_identities/SPEAKER_00/speaker_id"), ann);
  EXPECT_EQ(at(memo, "/speaker_names/SPEAKER_00"), "Ann");
  EXPECT_FALSE(fs::exists(key_file));
}

// Speaker models that cannot be installed here (no verified digests) skip the speakers instead of
// parking the memo for models that can never arrive.
TEST_F(ProcessingWiring, WithoutASpeakerSubsystemTheSpeakersAreSkipped) {
  processing::ServiceParts parts;
  parts.speakers = processing::speaker_models_of_backend([]() -> core::Result<Value> {
    return Value{{"ready", false}, {"unavailable", std::string(speaker_models::kUnverifiable)}};
  });
  install(std::move(parts));
  save(recorded(kMemo));
  ASSERT_TRUE(service_->submit(kMemo, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_NE(at(memo, "/speaker_diarization/state"), "waiting-model");
  EXPECT_NE(at(memo, "/auto_processing/summary"), "waiting-speakers");
  EXPECT_EQ(terminals(kMemo), 1u);
  EXPECT_EQ(refused_records(), std::vector<std::string>{});
}

// The program's speaker models: until the speaker subsystem reports its models ready, the
// transcript is ready and the speakers (and the summary behind them) wait for the models.
TEST_F(ProcessingWiring, SpeakersWaitForTheirModelsUntilTheBackendIsReady) {
  std::atomic<bool> backend_ready{false};
  processing::ServiceParts parts;
  parts.speakers = processing::speaker_models_of_backend([&]() -> core::Result<Value> {
    return Value{{"ready", backend_ready.load()}};
  });
  install(std::move(parts));
  save(recorded(kMemo));
  ASSERT_TRUE(service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/step"), "Transcript ready · speaker models preparing");
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "waiting-model");
  EXPECT_EQ(at(memo, "/speaker_diarization/resume_when_ready"), true);
  EXPECT_TRUE(at(memo, "/speaker_diarization/source_fingerprint").is_string());
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "waiting-speakers");
  EXPECT_EQ(terminals(kMemo), 1u);
  EXPECT_EQ(refused_records(), std::vector<std::string>{});

  // Ready models start the stage on the speaker worker.
  backend_ready = true;
  save(recorded(kOther));
  ASSERT_TRUE(service_->submit(kOther, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  memo = load(kOther);
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "failed") << memo.dump();
  // The real worker start; without a model storage root (or with this test program standing in
  // for the worker) it fails, and the failure is recorded.
  EXPECT_TRUE(at(memo, "/speaker_diarization/error").is_string()) << memo.dump();
}

// A speaker backend whose state cannot be read is no backend that can never be installed: the
// speakers wait for it, and the transcription says so beside its span.
TEST_F(ProcessingWiring, ASpeakerBackendThatCannotBeReadLeavesTheSpeakersWaiting) {
  processing::ServiceParts parts;
  parts.speakers = processing::speaker_models_of_backend(
      []() -> core::Result<Value> { return core::fail("The speaker models' state could not be read"); });
  install(std::move(parts));
  save(recorded(kMemo));
  ASSERT_TRUE(service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/speaker_diarization/state"), "waiting-model") << memo.dump();
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "waiting-speakers");
  std::vector<Value> waits;
  for (auto& e : journal_.sink().events_named("stage_detail"))
    if (at(e.fields, "/stage") == "speakers_overlap") waits.push_back(e.fields);
  ASSERT_EQ(waits.size(), 1u);
  EXPECT_EQ(at(waits[0], "/outcome"), "wait");
  EXPECT_EQ(at(waits[0], "/reason_code"), "wait_model");
}

// A finished summary ends with the desktop notification that the notes are ready, when the user
// wants one; the attempt is journalled on the native channel.
TEST_F(ProcessingWiring, AFinishedSummaryNotifiesThatTheNotesAreReady) {
  for (const bool wanted : {true, false}) {
    SCOPED_TRACE(wanted ? "wanted" : "turned off");
    const std::string notes =
        R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"Routed words.","topic":"Words"}]}],"title":"Routed"})";
    using summary_test::sse_delta;
    const std::string end = summary_test::sse_finish("stop");
    summary_test::FakeLlmServer llm(data_,
                                    Value::array({Value{{"lines", {sse_delta(notes), end}}},
                                                  Value{{"lines", {sse_delta("- Nothing to do"), end}}},
                                                  Value{{"lines", {sse_delta("## Words\nRouted words."), end}}}}),
                                    16384);
    static std::atomic<bool> notes_wanted;  // the tray's port reads it; the ports are set once
    notes_wanted = wanted;
    recording::set_tray_ports(app_, {.ready_notification = [] { return notes_wanted.load(); }});
    processing::ServiceParts parts;
    parts.summary = std::make_shared<ServedModels>(without_v1(llm.base_url()));
    if (service_) service_->shutdown();
    install(std::move(parts));
    save(recorded(kMemo));
    const size_t before = shell_.log("notify").size();
    ASSERT_TRUE(service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true));
    ASSERT_TRUE(idle());
    EXPECT_EQ(at(load(kMemo), "/auto_processing/summary"), "complete");
    const auto shown = shell_.log("notify");
    ASSERT_EQ(shown.size(), before + (wanted ? 1 : 0));
    size_t native = 0;
    for (const auto& e : journal_.sink().events_named("result_notification_emitted"))
      if (at(e.fields, "/phase") == "native") {
        ++native;
        EXPECT_EQ(at(e.fields, "/outcome"), "complete");
        EXPECT_EQ(at(e.fields, "/memo_id"), kMemo);
      }
    EXPECT_EQ(native, wanted ? 1u : 0u);
    // The notes are announced in the app whatever the desktop setting, and journalled as such.
    size_t in_app = 0;
    for (const auto& e : journal_.sink().events_named("result_notification_emitted"))
      if (at(e.fields, "/phase") == "in_app" && at(e.fields, "/stage") == "summary_commit") {
        ++in_app;
        EXPECT_EQ(at(e.fields, "/outcome"), "complete");
      }
    EXPECT_EQ(in_app, 1u);
    if (wanted) {
      EXPECT_NE(shown.back().detail.dump().find("Notes ready"), std::string::npos) << shown.back().detail.dump();
    }
    EXPECT_EQ(refused_records(), std::vector<std::string>{});
    journal_.sink().clear();
  }
}

// A mind map is drawn from a saved summary with content; the refusals write nothing and the
// admitted job goes straight to the summary stage without the source stages.
TEST_F(ProcessingWiring, AMindMapIsAdmittedFromASavedSummaryAndRunsTheSummaryStage) {
  auto models = std::make_shared<ServedModels>();
  processing::ServiceParts parts;
  parts.summary = models;
  install(std::move(parts));
  Value memo = recorded(kMemo, {{"status", "ready"},
                                {"asr_complete", true},
                                {"segments", Value::array({{{"id", 0}, {"text", "routed words"}, {"start", 0.5}, {"end", 1.5}}})}});
  save(memo);
  const auto store = [&](const std::string& id, const std::string& markdown) {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    Value m = load_locked(g->connection());
    ASSERT_TRUE(summaries::store_generated_summary(g->connection(), m,
                                                   Value{{"id", id}, {"title", "Plan"}, {"markdown", "## Plan"}}));
    if (markdown != "## Plan") {
      auto doc = summaries::load_summary(g->connection(), kMemo, id);
      ASSERT_TRUE(doc);
      (*doc)["markdown"] = markdown;
      ASSERT_TRUE(summaries::update_summary_payload(g->connection(), *doc));
    }
  };
  store("s-full", "## Plan");
  store("s-blank", "  \n ");

  struct Case {
    const char* name;
    Value request;
    std::string error;
  };
  const std::vector<Case> refusals = {
      {"no summary", Value::object(), "Select a saved summary to create its mind map"},
      {"unknown summary", {{"summary_id", "s-none"}}, "Summary not found"},
      {"blank summary", {{"summary_id", "s-blank"}}, std::string(pipeline::kSaveSummaryFirst)},
      {"changed summary", {{"summary_id", "s-full"}, {"summary_revision", 7}},
       std::string(pipeline::kSummaryChangedBeforeMindMap)},
  };
  const Value before = load(kMemo);
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = service_->submit(kMemo, "mindmap", c.request, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(processing_test::without_update_stamp(load(kMemo)), processing_test::without_update_stamp(before));
    EXPECT_FALSE(service_->ai().has_active_job());
  }

  auto admitted = service_->submit(kMemo, "mindmap", Value{{"summary_id", "s-full"}, {"summary_revision", 1}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  EXPECT_EQ(at(*admitted, "/generation/kind"), "mindmap");
  EXPECT_TRUE(at(*admitted, "/processing_request").is_null());
  ASSERT_TRUE(idle());
  // The stand-in models give no server, so the summary stage's front part ends the job.
  EXPECT_EQ(models->runs.load(), 1);
  const Value after = load(kMemo);
  EXPECT_EQ(at(after, "/error"), "counted") << after.dump();
  EXPECT_EQ(at(after, "/segments"), at(before, "/segments"));
  std::vector<std::string> skipped;
  for (const auto& e : journal_.sink().events_named("stage_end"))
    if (at(e.fields, "/outcome") == "skipped" && at(e.fields, "/reason_code") == "source_reused")
      skipped.push_back(at(e.fields, "/stage").get<std::string>());
  EXPECT_EQ(skipped, (std::vector<std::string>{"normalize", "asr", "speakers"}));
}

// The readiness route runs the check on the app's tasks and fills the status document; the
// lookups that fail here (no models, no runtimes, no speaker subsystem) become its error members.
TEST_F(ProcessingWiring, TheModelCheckRouteFillsTheStatusDocument) {
  install();
  ASSERT_TRUE(processing::begin_model_check(app_));
  Value status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  do {
    std::this_thread::sleep_for(10ms);
    status = service_->ai().status_json();
  } while ((at(status, "/checking") != false || !at(status, "/llm_model").is_string()) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(at(status, "/checking"), false) << status.dump();
  EXPECT_EQ(at(status, "/llm_model"), "qwen3.5-4b");
  EXPECT_EQ(at(status, "/model"), false);
  EXPECT_EQ(at(status, "/speaker_diarization"), false);
  EXPECT_TRUE(at(status, "/speaker_error").is_string()) << status.dump();
  EXPECT_TRUE(at(status, "/asr_model").is_string());
  EXPECT_TRUE(at(status, "/live_asr_model").is_object());
  app_.tasks.shutdown();
}

// The install commands' models come from the stored preferences.
TEST_F(ProcessingWiring, TheInstallCommandsResolveTheirModelsFromThePreferences) {
  install();
  auto llm = processing::resolve_llm_install_model(app_);
  ASSERT_TRUE(llm) << llm.error().message;
  EXPECT_EQ(*llm, "qwen3.5-4b");
  auto asr = processing::resolve_asr_install_model(app_);
  ASSERT_TRUE(asr) << asr.error().message;
  EXPECT_FALSE(asr->empty());
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                Value{{"id", "preferences"}, {"default_ai_model", ""}}));
  }
  llm = processing::resolve_llm_install_model(app_);
  ASSERT_TRUE(llm) << llm.error().message;
  EXPECT_EQ(*llm, "");
}

// The model check's preferences are read on a read connection beside the writer: a writer that a
// failed task left poisoned does not stop the install commands from finding their models.
TEST_F(ProcessingWiring, ThePreferencesOfTheModelCheckAreReadBesideAPoisonedWriter) {
  install();
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                Value{{"id", "preferences"}, {"default_ai_model", "stored-model"}}));
  }
  try {
    auto held = workspace_database::lock_writer(ws_->writer());
    throw std::runtime_error("a task failed while it held the writer");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(ws_->writer().poisoned());
  auto llm = processing::resolve_llm_install_model(app_);
  ASSERT_TRUE(llm) << llm.error().message;
  EXPECT_EQ(*llm, "stored-model");
  auto asr = processing::resolve_asr_install_model(app_);
  ASSERT_TRUE(asr) << asr.error().message;
  EXPECT_FALSE(asr->empty());
}

// The sweep resubmits a transcription that waited for its model once the status says it is ready.
TEST_F(ProcessingWiring, TheSweepResubmitsWorkThatWaitedForAModel) {
  install();
  save(recorded(kWaiting, {{"status", "ready"},
                           {"auto_processing", {{"transcription", "waiting-model"}, {"model", "small-q5_1"}}}}));
  save(recorded(kNotDue, {{"status", "ready"}}));
  {
    // The sweep reads its memos on a read connection: a writer held elsewhere does not stall it.
    std::promise<void> taken, release;
    std::thread holder([&] {
      auto g = workspace_database::lock_writer_checked(ws_->writer());
      taken.set_value();
      release.get_future().wait_for(std::chrono::seconds(20));
    });
    taken.get_future().wait();
    auto sweep = std::async(std::launch::async, [&] { return processing::resume_deferred_processing(*service_, nullptr); });
    const bool finished = sweep.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    release.set_value();
    holder.join();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(sweep.get().empty());
  }
  service_->ai().merge_status(Value{{"asr", true}});
  const auto submitted = processing::resume_deferred_processing(*service_, nullptr);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0], (std::pair<std::string, std::string>{kWaiting, "transcribe"}));
  ASSERT_TRUE(idle());
  EXPECT_EQ(at(load(kWaiting), "/segments/0/text"), "routed words");
  EXPECT_EQ(terminals(kNotDue), 0u);

  // A settings change starts the same sweep on the app's tasks.
  save(recorded(kOther, {{"status", "ready"},
                         {"auto_processing", {{"transcription", "waiting-model"}, {"model", "small-q5_1"}}}}));
  EXPECT_EQ(processing::resume_waiting_work(app_), (Value{{"ok", true}}));
  app_.tasks.wait_idle();
  ASSERT_TRUE(idle());
  EXPECT_EQ(at(load(kOther), "/segments/0/text"), "routed words");
}

// "Always send this model new recordings", pressed on one recording whose automatic transcript
// waits for the person's word, reaches every recording waiting for it: through its route the grant
// starts the pass over waiting work, and each recording's audio goes to the speech service on
// 127.0.0.1 and comes back as its transcript, with no local speech model ready.
TEST_F(ProcessingWiring, AGrantToSendNewRecordingsReachesEveryRecordingWaitingForIt) {
  CloudServices cloud_services;
  std::atomic<int> listened{0};
  vtest::LoopbackServer provider;
  provider.handle("POST", "/v1/listen", [&](const httplib::Request&, httplib::Response& res) {
    ++listened;
    res.set_content(core::json::write_compact(cloud_speech_test::provider_answer(4.0)),
                    "application/json");
  });
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    storage::Connection& conn = g->connection();
    ASSERT_TRUE(cloud_ai::create_tables(conn));
    ASSERT_TRUE(cloud_asr::open_runs_table(conn));
    ASSERT_TRUE(redaction::create_plan_table(conn));
    // One speech connection with its model checked on a recording and chosen for transcription.
    Value config = cloud_ai::load_cloud_config(conn).value();
    config["connections"] = Value::array({Value{{"id", "c"}, {"name", "Speech"}, {"revision", "cr1"}, {"key_ref", "conn-c"},
                                                {"protocol", "deepgram"}, {"base_url", provider.url("/v1")}}});
    config["models"] = Value::array({Value{{"id", "im1"}, {"connection_id", "c"}, {"revision", "mr1"}, {"model_id", "nova-3"},
                                           {"name", "Nova"}, {"capabilities", Value::array({"transcription_file"})},
                                           {"verified", {{"transcription_file", {{"state", "verified"}}}}}}});
    config["selections"]["global"]["transcription_file"] = Value{{"mode", "cloud"}, {"model_id", "im1"}};
    ASSERT_TRUE(cloud_ai::save_cloud_config(conn, config));
  }
  ASSERT_TRUE(cloud_ai::store_connection_key("conn-c", "sk-speech-key"));
  install();
  const Value waits{{"status", "ready"}, {"auto_processing", {{"transcription", "waiting-model"}, {"model", "small-q5_1"}}}};
  for (const char* id : {kWaiting, kOther}) save(recorded(id, waits));
  // Without the grant the pass leaves both waiting: nothing leaves without the person's word.
  EXPECT_TRUE(processing::resume_deferred_processing(*service_, nullptr).empty());
  EXPECT_EQ(listened.load(), 0);

  auto granted = route("PUT", "cloud/authorization", Value{{"role", "transcription_file"}, {"enabled", true}});
  ASSERT_TRUE(granted) << granted.error().message;
  app_.tasks.wait_idle();
  ASSERT_TRUE(idle());
  for (const char* id : {kWaiting, kOther}) {
    SCOPED_TRACE(id);
    const Value memo = load(id);
    EXPECT_EQ(at(memo, "/segments/0/text"), "Hello") << memo.dump();
    EXPECT_NE(at(memo, "/auto_processing/transcription"), "waiting-model") << memo.dump();
  }
  EXPECT_EQ(listened.load(), 2);
}

// Two recordings transcribed while their notes may not go to the cloud model by themselves wait for
// that permission; the permission given on the model's card ("Write notes automatically") reaches
// both: a notes request goes out for each and their notes are written.
TEST_F(ProcessingWiring, APermissionToWriteNotesAutomaticallyReachesEveryRecordingWaitingForIt) {
  CloudServices cloud_services;
  std::atomic<int> chats{0};
  vtest::LoopbackServer provider;
  provider.handle("POST", "/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    ++chats;
    const Value notes{{"title", "Launch plan"}, {"markdown", "## Plan\nThe launch moves to May [S0]."}};
    res.set_content(cloud_ai::testing_fixture::chat_reply(core::json::write_compact(notes)), "application/json");
  });
  {
    auto g = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(g);
    ASSERT_TRUE(cloud_ai::create_tables(g->connection()));
    ASSERT_TRUE(redaction::create_plan_table(g->connection()));
    // "Write notes automatically after transcription" is on in Settings.
    ASSERT_TRUE(workspace_database::save_record(g->connection(), "preferences",
                                                Value{{"id", "preferences"}, {"auto_summarize", true}}));
  }
  const std::string chat = cloud_ai::testing_fixture::add_verified_model(ws_->writer(), provider.url("/v1"));
  auto selected = cloud_ai::handle_cloud_command(
      ws_->writer(), "cloud/selection", "PUT", Value{{"scope", "global"}, {"role", "summary"}, {"mode", "cloud"}, {"model_id", chat}}, "");
  ASSERT_TRUE(selected) << selected.error().message;
  install();
  for (const char* id : {kWaiting, kOther}) {
    save(recorded(id));
    auto admitted = route("POST", std::string("memos/") + id + "/transcribe", Value{{"confirm", true}, {"model", "small-q5_1"}});
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(idle());
    const Value memo = load(id);
    ASSERT_EQ(at(memo, "/auto_processing/summary"), "waiting-cloud-authorization") << memo.dump();
  }
  // The pass over waiting work alone sends nothing without the permission.
  EXPECT_TRUE(processing::resume_deferred_processing(*service_, nullptr).empty());
  EXPECT_EQ(chats.load(), 0);

  auto granted = route("PUT", "cloud/authorization", Value{{"role", "summary"}, {"enabled", true}, {"model_id", chat}});
  ASSERT_TRUE(granted) << granted.error().message;
  app_.tasks.wait_idle();
  ASSERT_TRUE(idle());
  for (const char* id : {kWaiting, kOther}) {
    SCOPED_TRACE(id);
    const Value memo = load(id);
    EXPECT_EQ(at(memo, "/auto_processing/summary"), "complete") << memo.dump();
    EXPECT_EQ(processing_test::summary_documents_of(ws_->writer(), id), 1);
  }
  EXPECT_EQ(chats.load(), 2);
}

// The disk fills while a recording's audio is converted, and the workspace database cannot be
// written either. What the page reads through its routes is what became of each recording, from
// memory: the converted one failed because the disk is full, with its speakers settled, and the
// one queued behind it is stopped at once by Cancel. Once space is freed the stored states catch up.
TEST_F(ProcessingWiring, WithTheDatabaseFullThePageReadsWhatBecameOfEachJobAndCancelStopsAtOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  struct Disarm {
    ~Disarm() { core::fault::disarm_all(); }
  } disarm;
  std::promise<void> both_queued;
  std::shared_future<void> queued = both_queued.get_future().share();
  processing_test::HookedMedia media;
  std::atomic<bool> full{false};
  media.during = [queued] { queued.wait_for(60s); };
  media.at_output = [&](const fs::path& out) {
    if (full.exchange(true)) return;
    fs::create_directories(out.parent_path());
    fs::remove(out);
    fs::create_symlink("/dev/full", out);
    core::fault::arm("storage.write", ENOSPC, 1, 1 << 30);  // every write until disarmed
  };
  processing::ServiceParts parts;
  parts.media = &media;
  install(std::move(parts));
  for (const char* id : {kMemo, kOther}) {
    save(recorded(id));
    auto admitted = route("POST", std::string("memos/") + id + "/transcribe", Value{{"confirm", true}, {"model", "small-q5_1"}});
    ASSERT_TRUE(admitted) << admitted.error().message;
  }
  both_queued.set_value();
  // The failure met the full disk when it was to be written, and is being written again.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (core::fault::hits("storage.write") < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(core::fault::hits("storage.write"), 3);
  ASSERT_EQ(at(load(kMemo), "/status"), "checking");

  auto read = [&](const char* id) {
    auto r = route("GET", std::string("memos/") + id, Value());
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(Value());
  };
  auto listed = [&](const char* id) {
    auto r = route("GET", "memos?view=list", Value());
    EXPECT_TRUE(r) << r.error().message;
    Value memos = at(r.value_or(Value()), "/memos");
    // The list goes on as its written text.
    if (memos.is_binary()) memos = Value::parse(std::string(memos.get_binary().begin(), memos.get_binary().end()));
    for (const Value& m : memos)
      if (at(m, "/id") == id) return m;
    return Value();
  };
  auto settled_as_failed = [](const Value& memo) {
    EXPECT_EQ(at(memo, "/status"), "failed") << memo.dump();
    EXPECT_EQ(at(memo, "/step"), "Processing failed");
    EXPECT_EQ(processing_progress::classify_error(core::json::text_or_empty(at(memo, "/error"))), "disk_full") << memo.dump();
    // The speaker step that never ran stays as it was; the page says in words what became of it.
    EXPECT_EQ(at(memo, "/speaker_diarization/state"), "pending") << memo.dump();
  };
  settled_as_failed(read(kMemo));
  EXPECT_EQ(at(listed(kMemo), "/status"), "failed");
  EXPECT_EQ(at(listed(kOther), "/status"), "queued");

  // Cancel on the recording queued behind it ends its job now, though nothing can be stored.
  auto stopped = route("POST", std::string("memos/") + kOther + "/cancel", Value::object());
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(at(*stopped, "/status"), "cancelled") << stopped->dump();
  EXPECT_EQ(at(read(kOther), "/status"), "cancelled");
  EXPECT_EQ(at(listed(kOther), "/status"), "cancelled");
  EXPECT_EQ(at(load(kOther), "/status"), "queued");

  core::fault::disarm_all();  // space is freed
  ASSERT_TRUE(idle());
  const auto caught_up = std::chrono::steady_clock::now() + 60s;
  while (at(load(kOther), "/status") != "cancelled" && std::chrono::steady_clock::now() < caught_up)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(at(load(kOther), "/status"), "cancelled") << load(kOther).dump();
  settled_as_failed(load(kMemo));
  settled_as_failed(read(kMemo));
  EXPECT_EQ(at(read(kOther), "/status"), "cancelled");
  EXPECT_EQ(terminals(kOther), 1u);
}

// The disk is full when the person stops a recording's automatic transcription, and the program
// quits before any space returns. The stop the page showed stays done: the next start finds the
// recording stopped, not busy, and owes it no automatic work.
TEST_F(ProcessingWiring, AStopTheFullDiskKeptFromBeingWrittenStaysDoneAcrossAQuit) {
  struct Disarm {
    ~Disarm() { core::fault::disarm_all(); }
  } disarm;
  std::promise<void> converting, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> once{false};
  processing_test::HookedMedia media;
  media.during = [&, released] {
    if (once.exchange(true)) return;
    converting.set_value();
    released.wait_for(60s);
  };
  struct Release {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~Release() { now(); }
  } let_go{release};
  processing::ServiceParts parts;
  parts.media = &media;
  install(std::move(parts));
  // An imported recording whose transcription starts by itself.
  save(recorded(kMemo, {{"status", "draft"}, {"auto_processing", {{"transcription", "waiting-model"}, {"model", "small-q5_1"}}}}));
  auto submitted = service_->submit(kMemo, "transcribe", Value{{"model", "small-q5_1"}, {"automatic", true}}, false);
  ASSERT_TRUE(submitted) << submitted.error().message;
  ASSERT_EQ(converting.get_future().wait_for(60s), std::future_status::ready);

  core::fault::arm("storage.write", ENOSPC, 1, 1 << 30);  // the disk is full from here
  auto stopped = route("POST", std::string("memos/") + kMemo + "/cancel", Value::object());
  ASSERT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(at(*stopped, "/status"), "cancelled") << stopped->dump();
  ASSERT_TRUE(pipeline::is_busy_status(core::json::text_or_empty(at(load(kMemo), "/status")))) << "the stop was written";
  let_go.now();
  ASSERT_TRUE(service_->shutdown(60s));  // the quit
  service_.reset();
  core::fault::disarm_all();  // space returns only after the quit

  journal_.sink().clear();
  auto next = workspace::Workspace::open(ws_dir_.path());  // the next start
  ASSERT_TRUE(next) << next.error().message();
  auto g = workspace_database::lock_writer_checked(next->writer());
  ASSERT_TRUE(g);
  const Value memo = load_locked(g->connection());
  EXPECT_EQ(at(memo, "/status"), "cancelled") << memo.dump();
  EXPECT_EQ(at(memo, "/processing_stopped"), true) << memo.dump();
  EXPECT_EQ(at(memo, "/auto_processing/transcription"), "cancelled") << memo.dump();
  for (auto& e : journal_.sink().events_named("recovery_applied"))
    EXPECT_NE(at(e.fields, "/memo_id"), kMemo) << e.fields.dump();
}

// The user stops the recording while its speakers are being identified: the stage ends with the
// cancel, no speaker result is committed and the memo stays stopped.
TEST_F(ProcessingWiring, StoppingDuringTheSpeakerStageCommitsNoSpeakers) {
  std::atomic<bool> stopped{false};
  auto speakers = std::make_shared<ScriptedSpeakers>([&](pipeline::EmbeddingProgress&) -> pipeline::SpeakerOutcome {
    auto r = route("POST", std::string("memos/") + kMemo + "/cancel", Value::object());
    stopped = r.has_value();
    pipeline::SpeakerInference inference;
    inference.result = Value{{"backend", "sherpa-onnx"}, {"speaker_count", 1}, {"turns", Value::array()}};
    return inference;
  });
  processing::ServiceParts parts;
  parts.speakers = speakers;
  install(std::move(parts));
  save(recorded(kMemo));
  ASSERT_TRUE(service_->submit(kMemo, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  EXPECT_TRUE(stopped.load());
  const Value memo = load(kMemo);
  EXPECT_EQ(at(memo, "/processing_stopped"), true) << memo.dump();
  EXPECT_NE(at(memo, "/speaker_diarization/state"), "complete");
  EXPECT_NE(at(memo, "/speaker_diarization/state"), "running");
  EXPECT_NE(at(memo, "/status"), "failed");
  EXPECT_EQ(at(memo, "/segments/0/text"), "routed words");
  EXPECT_EQ(terminals(kMemo), 1u);
  EXPECT_FALSE(service_->ai().has_active_job());
}

}  // namespace

// A post-transcript stage that faults on one memo.
class FaultingStage final : public processing::PostTranscriptStage {
 public:
  explicit FaultingStage(std::string memo_id) : memo_id_(std::move(memo_id)) {}
  std::string_view name() const override { return "speakers"; }
  core::Status run(pipeline::ProcessingJob& job, const fs::path&, const Value&) override {
    if (job.memo_id == memo_id_) throw std::runtime_error("stage fault");
    return {};
  }

 private:
  std::string memo_id_;
};

// Each write of the service reports the memo once, after the writer is let go.
TEST_F(ProcessingWiring, TheRecorderDiagnosticsAreToldOfEachProcessingStateAJobWrites) {
  struct Told {
    Value memo;
    bool under_writer = false;
  };
  std::mutex mu;
  std::vector<Told> told;  // guarded by mu
  processing::ServiceParts parts;
  parts.journal_processing = [&](const Value& memo) {
    std::lock_guard lock(mu);
    told.push_back({memo, workspace_database::thread_holds_writer()});
  };
  const auto reports = [&](const std::string& id, const std::function<bool(const Value&)>& which) {
    std::lock_guard lock(mu);
    return std::count_if(told.begin(), told.end(),
                         [&](const Told& t) { return at(t.memo, "/id") == id && which(t.memo); });
  };
  summary_test::FakeLlmServer llm(data_, summary_run(kLaunchPlanNotes), 16384);
  parts.summary = std::make_shared<ServedModels>(without_v1(llm.base_url()));
  parts.stages.push_back(std::make_shared<FaultingStage>(kOther));
  install(std::move(parts));
  const Value recorder = {{"recorder_device_id", "rec-1"}, {"recorder_transcription_state", "pending"}};

  // A recording with a retry record from an automatic attempt: the user's request clears it, then
  // the attempt is recorded and the transcript committed.
  Value transcribed = recorded(kMemo, recorder);
  transcribed["auto_retry"] = {{"attempts", 1}, {"exhausted", false}, {"next_at", 0}, {"operation_id", ""}};
  save(transcribed);
  auto admitted = route("POST", std::string("memos/") + kMemo + "/transcribe", Value{{"confirm", true}, {"model", "small-q5_1"}});
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(idle());
  // A recorder recording goes on to its summary, which has no model here; the transcript stands.
  const Value after = load(kMemo);
  EXPECT_EQ(at(after, "/recorder_transcription_state"), "completed");
  EXPECT_TRUE(at(after, "/auto_retry").is_null());
  EXPECT_EQ(reports(kMemo, [](const Value& m) { return at(m, "/status") == "recorded" && at(m, "/auto_retry").is_null(); }), 1);
  EXPECT_GE(reports(kMemo, [](const Value& m) { return at(m, "/status") == "queued"; }), 1);
  EXPECT_GE(reports(kMemo, [](const Value& m) { return at(m, "/status") == "transcribing"; }), 1);
  // The commit stamps the memo and the transcript's provenance with the same instant.
  EXPECT_EQ(reports(kMemo, [](const Value& m) {
              return at(m, "/updated_at").is_string() && at(m, "/updated_at") == at(m, "/provenance/asr/completed_at");
            }),
            1);

  // A fault of the job settles the memo as failed.
  save(recorded(kOther, recorder));
  ASSERT_TRUE(service_->submit(kOther, "transcribe", Value{{"model", "small-q5_1"}}, true));
  ASSERT_TRUE(idle());
  EXPECT_EQ(at(load(kOther), "/error"), processing::kStoppedUnexpectedly);
  EXPECT_EQ(reports(kOther, [](const Value& m) { return at(m, "/error") == processing::kStoppedUnexpectedly; }), 1);

  // A continuation whose source changed since it was stored marks the memo failed and is refused.
  Value changed = recorded(kWaiting, recorder);
  changed["status"] = "failed";
  changed["asr_complete"] = true;
  changed["segments"] = Value::array({{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"text", "edited words"}}});
  changed["processing_request"] = {{"mode", "generate"},
                                   {"snapshot", {{"task_id", "t0"}, {"template", "general"}}},
                                   {"source_revision", 1},
                                   {"source_fingerprint", "stale"}};
  save(changed);
  auto rejected = service_->submit(kWaiting, "retry", Value::object(), true);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(at(load(kWaiting), "/status"), "failed");
  // The retry reset before admission saves and reports the memo too, then the refusal does.
  EXPECT_EQ(reports(kWaiting, [](const Value&) { return true; }), 2);
  EXPECT_EQ(reports(kWaiting, [&](const Value& m) { return at(m, "/error") == rejected.error().message; }), 1);

  // The summary stage's commit of the notes.
  save(recorded(kNotDue, {{"recorder_device_id", "rec-1"},
                          {"status", "ready"},
                          {"asr_complete", true},
                          {"segments", Value::array({{{"id", 0}, {"start", 0.0}, {"end", 4.0}, {"text", "The launch moves to May."}}})}}));
  ASSERT_TRUE(service_->submit(kNotDue, "generate", Value::object(), true));
  ASSERT_TRUE(idle());
  EXPECT_EQ(at(load(kNotDue), "/step"), "Summary saved");
  EXPECT_GE(reports(kNotDue, [](const Value& m) { return at(m, "/step") == "Summary saved"; }), 1);

  // Every save stamps the memo anew: a stamp reported twice is a write reported twice.
  std::lock_guard lock(mu);
  std::set<std::string> stamps;
  for (const Told& t : told) {
    EXPECT_FALSE(t.under_writer) << t.memo.dump();
    EXPECT_EQ(at(t.memo, "/recorder_device_id"), "rec-1") << t.memo.dump();
    if (const Value& stamp = at(t.memo, "/updated_at"); stamp.is_string()) {
      EXPECT_TRUE(stamps.insert(at(t.memo, "/id").dump() + stamp.dump()).second) << t.memo.dump();
    }
  }
}

}  // namespace wiring_test

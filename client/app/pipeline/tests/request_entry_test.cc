#include "pipeline/request_entry.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/journal.h"
#include "core/uuid.h"
#include "memo_fixture.h"
#include "pipeline/whisper_request.h"
#include "version_access/version_access.h"

namespace pipeline {
namespace {

using core::json::Value;

struct FakeAdmission final : AdmissionHost {
  std::vector<std::string> calls;
  std::vector<AdmissionInputs> admitted;
  bool refuse = false;
  core::Result<Value> schedule_processing(const AdmissionInputs& in) override {
    calls.push_back("admit");
    admitted.push_back(in);
    if (refuse) return core::fail("This recording is already being processed");
    return Value{{"memo_id", in.memo_id}};
  }
  core::Status reset_auto_retry(std::string_view) override {
    calls.push_back("reset");
    return {};
  }
};

TEST(SubmitProcessingRequest, OperationIdIsKeptOnlyWhenItIsAUuid) {
  const std::string uuid = core::new_uuid_v4();
  for (const Value& given : {Value(uuid), Value("op-1"), Value(7), Value(nullptr)}) {
    FakeAdmission host;
    runtime_journal::ScopedCapture capture;
    ASSERT_TRUE(submit_processing_request(host, "m1", "generate", {{"operation_id", given}}, false));
    ASSERT_EQ(host.admitted.size(), 1u);
    const std::string& used = host.admitted[0].operation_id;
    if (given == uuid) EXPECT_EQ(used, uuid);
    else EXPECT_TRUE(core::canonical_uuid(used) && used != uuid) << given.dump();
    auto begins = capture.sink().events_named("stage_begin");
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].fields["stage"], "admission");
    EXPECT_EQ(begins[0].fields["operation_id"], used);
    EXPECT_EQ(capture.sink().events_named("stage_end").size(), 1u);
  }
}

TEST(SubmitProcessingRequest, RetryRecordIsClearedBeforeAManualAndAfterASuccessfulAutomaticAdmission) {
  struct Case {
    bool automatic, refuse;
    std::vector<std::string> calls;
  };
  const Case cases[] = {{false, false, {"reset", "admit"}},
                        {false, true, {"reset", "admit"}},
                        {true, false, {"admit", "reset"}},
                        {true, true, {"admit"}}};
  for (const Case& c : cases) {
    FakeAdmission host;
    host.refuse = c.refuse;
    auto r = submit_processing_request(host, "m1", "generate", {{"automatic", c.automatic}}, false);
    EXPECT_EQ(r.has_value(), !c.refuse);
    EXPECT_EQ(host.calls, c.calls) << c.automatic << c.refuse;
  }
}

TEST(SubmitProcessingRequest, DrainingUpdateOpensNoSpan) {
  version_access::set_update_draining(true);
  FakeAdmission host;
  runtime_journal::ScopedCapture capture;
  auto r = submit_processing_request(host, "m1", "generate", Value::object(), false);
  version_access::set_update_draining(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "version_access_update_draining");
  EXPECT_TRUE(host.calls.empty());
  EXPECT_TRUE(capture.sink().events_named("stage_begin").empty());
}

TEST(StageWrappers, ProcessingAndCloudStagesCloseTheirSpanFromTheResult) {
  runtime_journal::ScopedCapture capture;
  ASSERT_FALSE(run_processing_stage("processing", {{"memo_id", "m1"}},
                                    [] { return core::Result<Value>(core::fail("This recording has no transcript yet")); }));
  ProcessingJob job;
  job.memo_id = "m1";
  job.request = {{"task_id", "t1"}, {"cloud_transcription", {{"provider", "p"}}}};
  Value seen;
  auto r = run_cloud_asr_stage("asr", task_view(job.request, job.memo_id), job, "/tmp/a.wav", 12,
                               [&](std::string_view memo, const Value& cloud, const std::filesystem::path&,
                                   const std::atomic<int32_t>&, const Value& view, double d) -> core::Result<Value> {
                                 seen = {{"memo", memo}, {"cloud", cloud}, {"task", view["task_id"]}, {"d", d}};
                                 return Value{{"segments", Value::array()}};
                               });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, (Value{{"memo", "m1"}, {"cloud", {{"provider", "p"}}}, {"task", "t1"}, {"d", 12.0}}));
  auto ends = capture.sink().events_named("stage_end");
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ends[0].fields["outcome"], "blocked");
  EXPECT_EQ(ends[0].fields["reason_code"], "source_missing");
  EXPECT_EQ(ends[1].fields["outcome"], "success");
}

struct FakeLocalAsr final : LocalAsrHost {
  std::vector<std::string> calls;
  bool verified = true;
  core::Result<Value> asr = Value{{"segments", Value::array()}};
  core::Status close = {};
  bool speaker_models_verified() override { return verified; }
  void start_speculative_speakers(ProcessingJob&, const std::filesystem::path&, std::optional<int64_t> count,
                                  const Value&, double) override {
    calls.push_back("speakers:" + (count ? std::to_string(*count) : std::string("none")));
  }
  void annotate_speaker_backend(Value& view) override {
    view["backend"] = "sherpa-onnx";
    view["os_major"] = nullptr;
    view["os_gate_overridden"] = false;
  }
  core::Status report_progress(ProcessingJob&, std::string_view stage, std::string_view phase) override {
    calls.push_back(std::string("progress:") + std::string(stage) + "/" + std::string(phase));
    return {};
  }
  core::Result<Value> run_local_batch_asr(ProcessingJob&, std::string_view, const std::filesystem::path&,
                                          double) override {
    calls.push_back("asr");
    return asr;
  }
  core::Status close_pause(ProcessingJob&, bool ok) override {
    calls.push_back(ok ? "close:ok" : "close:failed");
    return close;
  }
  SpeechBackend current_backend() override { return SpeechBackend::Vulkan; }
  void record_stage_event(std::string_view, std::string_view, std::optional<std::string_view> backend) override {
    calls.push_back("analytics:" + std::string(backend.value_or("none")));
  }
  void clear_runtime_state() override { calls.push_back("clear"); }
};

class LocalAsrStageTest : public ::testing::Test {
 protected:
  core::Result<Value> run(std::string mode, Value request) {
    job_.mode = std::move(mode);
    job_.memo_id = "m1";
    job_.request = std::move(request);
    return run_local_asr_stage("asr", task_view(job_.request, job_.memo_id), host_,
                               LocalAsrInputs{&job_, "/tmp/normalized.wav", 30, "small-q5_1"});
  }
  FakeLocalAsr host_;
  ProcessingJob job_;
};

TEST_F(LocalAsrStageTest, SpeakerWorkStartsBeforeTranscriptionWhenTheModelsAreVerified) {
  runtime_journal::ScopedCapture capture;
  ASSERT_TRUE(run("generate", {{"task_id", "t1"}, {"diarize", true}, {"speaker_count", 3}}));
  EXPECT_EQ(host_.calls, (std::vector<std::string>{"speakers:3", "progress:organize/asr", "asr", "close:ok",
                                                   "analytics:vulkan", "clear"}));
  EXPECT_TRUE(capture.sink().events_named("stage_detail").empty());
}

TEST_F(LocalAsrStageTest, UnverifiedSpeakerModelsWaitAndDiarizeModeStartsNothing) {
  host_.verified = false;
  runtime_journal::ScopedCapture capture;
  ASSERT_TRUE(run("generate", {{"task_id", "t1"}, {"diarize", true}}));
  auto details = capture.sink().events_named("stage_detail");
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].module, "chain");
  EXPECT_EQ(details[0].fields["stage"], "speakers_overlap");
  EXPECT_EQ(details[0].fields["outcome"], "wait");
  EXPECT_EQ(details[0].fields["reason_code"], "wait_model");
  EXPECT_EQ(details[0].fields["backend"], "sherpa-onnx");
  EXPECT_EQ(details[0].fields["task_id"], "t1");

  host_.calls.clear();
  host_.verified = true;
  ASSERT_TRUE(run("diarize", {{"task_id", "t1"}, {"diarize", true}}));
  EXPECT_EQ(host_.calls.front(), "progress:organize/asr");
  EXPECT_EQ(capture.sink().events_named("stage_detail").size(), 1u);
}

TEST_F(LocalAsrStageTest, RuntimeIsStoppedAfterAFailedTranscriptionAndACloseFailureWins) {
  host_.asr = core::fail("Whisper request failed: Couldn't connect to server");
  runtime_journal::ScopedCapture capture;
  auto failed = run("generate", {{"task_id", "t1"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(host_.calls.back(), "clear");
  EXPECT_EQ(capture.sink().events_named("stage_end").back().fields["outcome"], "failed");

  host_.calls.clear();
  host_.asr = Value::object();
  host_.close = core::fail("Processing cancelled");
  auto cancelled = run("generate", {{"task_id", "t1"}});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Processing cancelled");
  EXPECT_EQ(host_.calls.back(), "clear");
  EXPECT_EQ(capture.sink().events_named("stage_end").back().fields["outcome"], "cancelled");
}

struct FakeRuntime final : LockedSpeechRuntime {
  SpeechBackend current;
  bool forbidden = false;
  std::vector<std::string>* log;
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
  EXPECT_EQ(*run_model_runtime_stage("model_runtime", Value::object(), reuse, {true, "m", {}, nullptr}),
            "http://127.0.0.1:8/v1");
  EXPECT_EQ(reuse.log, std::vector<std::string>{"reuse"});

  FakeModelRuntime missing;
  missing.executable.reset();
  EXPECT_EQ(run_model_runtime_stage("model_runtime", Value::object(), missing, {false, "m", {}, nullptr}).error().message,
            kAsrRuntimeNotInstalled);
  missing.executable = missing.dir.file("gone");
  EXPECT_EQ(run_model_runtime_stage("model_runtime", Value::object(), missing, {false, "m", {}, nullptr}).error().message,
            "Installed whisper-server not found: " + missing.dir.file("gone").string());
}

class IdentityStageTest : public ::testing::Test, public test::MemoFixture {};

TEST_F(IdentityStageTest, MatchesOnlyWhileTheJobOwnsTheMemo) {
  save_owned();
  int matched = 0;
  MatchVoiceprints match = [&](storage::Connection&, std::string_view memo, const Value& p, std::string_view now) {
    EXPECT_EQ(memo, test::kMemoId);
    EXPECT_EQ(p, (Value{{"threshold", 0.7}}));
    EXPECT_FALSE(now.empty());
    ++matched;
    return core::Status{};
  };
  ASSERT_TRUE(run_identity_stage("identity", Value::object(), writer(), *job, {{"threshold", 0.7}}, match, clock));
  EXPECT_EQ(matched, 1);
  auto other = make_job("t2", "a2");
  auto r = run_identity_stage("identity", Value::object(), writer(), *other, {{"threshold", 0.7}}, match, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "This processing task no longer owns the recording");
  EXPECT_EQ(matched, 1);
}

}  // namespace
}  // namespace pipeline

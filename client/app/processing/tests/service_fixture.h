#pragma once
// The processing service over a real workspace: the program's media core, the stand-in speech
// server started as a real child through the speech runtime, and the service's events, task
// events and journal captured for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "batch_asr/tests/batch_fixture.h"
#include "core/journal.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_runtime/tests/speech_server_fixture.h"
#include "pipeline/ai_service.h"
#include "pipeline/json_lookup.h"
#include "pipeline/normalize_stage.h"
#include "processing/local_transcriber.h"
#include "processing/processing_service.h"
#include "processing/readiness.h"
#include "processing/tests/workspace_support.h"
#include "runtime_journal/journal.h"
#include "testing/temp_dir.h"
#include "version_access/version_access.h"
#include "speaker_enrollment/install.h"
#include "workspace/open_steps.h"
#include "workspace/workspace.h"

namespace processing_test {

// The program's media conversion, with a hook before it writes its output and one as it starts.
class HookedMedia final : public pipeline::NormalizeMedia {
 public:
  std::function<void()> during;
  std::function<void(const std::filesystem::path& out)> at_output;  // before the extraction writes `out`
  core::Result<double> validate_source(const std::filesystem::path& source, const std::atomic<int32_t>& cancel) override {
    return real_.validate_source(source, cancel);
  }
  Extraction extract_wav(const std::filesystem::path& source, const std::filesystem::path& out,
                         const std::atomic<int32_t>& cancel) override {
    if (during) during();
    if (at_output) at_output(out);
    return real_.extract_wav(source, out, cancel);
  }

 private:
  pipeline::MaltorinMedia real_;
};

// Speaker models that are ready, with a worker that answers what the test scripts and keeps the
// requests it was given.
class ScriptedSpeakers final : public processing::SpeakerModels, public pipeline::SpeakerWorker {
 public:
  using Answer = std::function<pipeline::SpeakerOutcome(pipeline::EmbeddingProgress&)>;
  explicit ScriptedSpeakers(Answer answer) : answer_(std::move(answer)) {}
  bool ready() override { return true; }
  pipeline::SpeakerWorker& worker() override { return *this; }
  pipeline::SpeakerOutcome run(const pipeline::SpeakerWorkerRequest& request, const core::json::Value&,
                               pipeline::EmbeddingProgress& progress) override {
    ++runs;
    {
      std::lock_guard lock(mu);
      requests.push_back(request);
    }
    return answer_(progress);
  }
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<pipeline::SpeakerWorkerRequest> requests;  // guarded by mu

 private:
  Answer answer_;
};

class ServiceTest : public ::testing::Test, public speech_fixture::SpeechServerFixture {
 protected:
  using Value = core::json::Value;

  ServiceTest() {
    // The workspace opens as the program opens it, with its speaker tables and voiceprint key.
    speaker_enrollment::install_services();
    auto opened = workspace::Workspace::open(ws_dir.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    ws.emplace(std::move(*opened));
    create_summary_tables(ws->writer());
    model("base", {{"answers", speech_fixture::json::array({batch_fixture::answer_of(
                                   {batch_fixture::segment(0.0, 1.0, " hello there")})})}});
    queue_speech_scans(*detector, 8);
    ai = std::make_shared<pipeline::AiService>();
  }
  ~ServiceTest() override {
    if (service) service->shutdown();
    inference_queue::LIVE_SESSIONS.store(0);
    version_access::set_update_draining(false);
    workspace::set_open_steps(*saved_steps);
  }

  // Starts a service over the workspace with `extra`'s parts; the writer, data root, transcriber
  // and event sinks are the fixture's.
  // A service started before is shut down first, and the new one gets an AI service of its own.
  void start(processing::ServiceParts extra = {}) {
    if (service) {
      service->shutdown();
      service.reset();
      ai = std::make_shared<pipeline::AiService>();
    }
    processing::ServiceParts parts = std::move(extra);
    parts.writer = [this] { return &ws->writer(); };
    parts.read_pool = [this] { return &ws->read_pool(); };
    parts.data_root = data.path();
    parts.voiceprint_key = [this]() -> core::Result<std::string> { return ws->voiceprint_key(); };
    // A sink the test gave hears each event first; the fixture keeps them all.
    parts.events = [this, watch = std::move(parts.events)](std::string_view event, const Value& payload) {
      if (watch) watch(event, payload);
      std::lock_guard lock(events_mu);
      events.push_back({std::string(event), payload});
    };
    if (!parts.transcriber) parts.transcriber = runtime_transcriber(parts.events);
    parts.task_event = [this](std::string task, std::string stage, Value fields) {
      std::lock_guard lock(events_mu);
      task_events.push_back({{"task", task}, {"stage", stage}, {"fields", std::move(fields)}});
    };
    service = std::make_unique<processing::ProcessingService>(ai, std::move(parts));
  }

  // Local recognition over the stand-in speech server, writing to the fixture's workspace.
  // Its events go to `sink`, or when that is empty to the fixture's list.
  std::shared_ptr<processing::RuntimeTranscriber> runtime_transcriber(
      std::function<void(std::string_view, const Value&)> sink = {}) {
    if (!sink)
      sink = [this](std::string_view event, const Value& payload) {
        std::lock_guard lock(events_mu);
        events.push_back({std::string(event), payload});
      };
    return std::make_shared<processing::RuntimeTranscriber>(
        *runtime, detector, [this] { return &ws->writer(); }, core::real_clock(), std::move(sink),
        [this]() -> core::Result<std::filesystem::path> { return root(); });
  }

  // The sweep of deferred automatic work once transcription reports ready, on a service started
  // when none runs: what it submitted, as (memo id, mode). Other work holds the models meanwhile,
  // and the service is shut down afterwards, so nothing it submitted runs.
  std::vector<std::pair<std::string, std::string>> sweep_when_transcription_ready() {
    if (!service || ai->shutting_down()) {
      service.reset();
      ai = std::make_shared<pipeline::AiService>();
      start();
    }
    ai->merge_status(Value{{"asr", true}});
    auto hold = inference_queue::acquire(ai->inference());
    auto submitted = processing::resume_deferred_processing(*service, nullptr);
    service->shutdown();
    return submitted;
  }

  std::filesystem::path source_wav(const std::string& id) {
    const std::filesystem::path p = data.path() / (id + "-source.wav");
    batch_fixture::write_wav(p, batch_fixture::tone(4 * 16000));
    return p;
  }
  // A memo with a four-second recording that was never transcribed.
  Value recorded_memo(const std::string& id) {
    return Value{{"id", id},
                 {"title", "Standup"},
                 {"status", "recorded"},
                 {"revision", 2},
                 {"source_path", source_wav(id).string()},
                 {"segments", Value::array({{{"id", 0}, {"text", "old words"}, {"start", 0}, {"end", 1}}})}};
  }
  // The same memo with a finished transcript.
  Value transcribed_memo(const std::string& id) {
    Value memo = recorded_memo(id);
    memo["status"] = "ready";
    memo["asr_complete"] = true;
    memo["segments"] = Value::array({{{"id", 0}, {"text", "The launch moves to May."}, {"start", 0.0}, {"end", 4.0}}});
    return memo;
  }
  void save(const Value& memo) { save_memo(ws->writer(), memo); }
  Value load(const std::string& id) { return load_memo(ws->writer(), id); }
  bool idle() { return service->wait_idle(std::chrono::seconds(60)); }

  // The journal records of one event for one memo.
  std::vector<Value> records(std::string_view event, const std::string& memo_id) {
    std::vector<Value> out;
    for (auto& e : journal.sink().events_named(event))
      if (pipeline::json_lookup::at(e.fields, "/memo_id") == memo_id) out.push_back(e.fields);
    return out;
  }
  // The "stage_end" records of one stage of one memo.
  std::vector<Value> stage_ends(std::string_view stage, const std::string& memo_id) {
    std::vector<Value> out;
    for (Value& e : records("stage_end", memo_id))
      if (e["stage"] == stage) out.push_back(std::move(e));
    return out;
  }
  // The task-diagnostics events of one stage, as {"task", "stage", "fields"}.
  std::vector<Value> task_events_of(std::string_view stage) {
    std::lock_guard lock(events_mu);
    std::vector<Value> out;
    for (const Value& e : task_events)
      if (e["stage"] == stage) out.push_back(e);
    return out;
  }

  std::shared_ptr<const workspace::OpenSteps> saved_steps = workspace::open_steps();
  runtime_journal::ScopedCapture journal;
  vtest::TempDir ws_dir, data;
  std::optional<workspace::Workspace> ws;
  std::shared_ptr<batch_fixture::FakeDetector> detector = std::make_shared<batch_fixture::FakeDetector>();
  std::shared_ptr<pipeline::AiService> ai;
  std::unique_ptr<processing::ProcessingService> service;
  std::mutex events_mu;
  std::vector<std::pair<std::string, Value>> events;  // guarded by events_mu
  std::vector<Value> task_events;                     // guarded by events_mu
};

}  // namespace processing_test

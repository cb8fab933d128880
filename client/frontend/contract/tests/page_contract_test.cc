// What the program sends the page, produced by the program's own emitters and serialisers, against
// the one declaration of what the page reads; and the names on both sides against it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "app_runtime/diagnostics_commands.h"
#include "app_setup/model_ports.h"
#include "ask_ai_models/download_progress.h"
#include "asset_download/operation.h"
#include "asset_download/prepare/whisper_status.h"
#include "browser.h"
#include "commands/command_table.h"
#include "commands/dispatch.h"
#include "cloud_ai/config.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/app_ports.h"
#include "cloud_ai/install.h"
#include "cloud_ai/keys.h"
#include "cloud_speech/install.h"
#include "cloud_speech/preview.h"
#include "cloud_speech/runs.h"
#include "app_setup/cloud_index_install.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "app_setup/firmware_upgrade_services.h"
#include "service_fixture.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/uuid.h"
#include "external_recorder/batches/batch_creation.h"
#include "external_recorder/batches/item_job.h"
#include "external_recorder/batches/item_updates.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/projection/projection_holder.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/service/device_info.h"
#include "locale/locale_state.h"
#include "mcp_audit/mcp_audit.h"
#include "model_catalog/catalog_view.h"
#include "pipeline/ai_service.h"
#include "processing/outcome.h"
#include "platform/secret-store/secret_store.h"
#include "capture_callbacks/capture_callbacks.h"
#include "recording/capture/capture_control.h"
#include "recording/memo_save.h"
#include "recording/preferences_record.h"
#include "recorder_fixture_support.h"
#include "recording/state_documents.h"
#include "recording/transcription/cloud_live.h"
#include "recording/transcription/live_session.h"
#include "recording_windows/meeting_notice/meeting_notice.h"
#include "redaction/install.h"
#include "summaries/install.h"
#include "summaries/summary_store.h"
#include "shell/headless/headless_shell.h"
#include "speaker_enrollment/speaker_actions.h"
#include "shell/shell.h"
#include "testing/json.h"
#include "testing/json_contract.h"
#include "testing/loopback_server.h"
#include "testing/model_storage_root.h"
#include "testing/scratch_workspace.h"
#include "testing/child.h"
#include "testing/temp_dir.h"
#include "translation/readiness.h"
#include "translation/records.h"
#include "translation/source.h"
#include "result_backup/result_backup.h"
#include "app_setup/router_wiring.h"
#include "workspace_location/workspace_location.h"
#include "app_setup/speaker_install.h"
#include "workspace/recovery.h"
#include "workspace/workspace.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using core::json::Value;
namespace fs = std::filesystem;

const vtest::JsonContract& contract() {
  static const vtest::JsonContract c = [] {
    auto loaded = vtest::JsonContract::load(CONTRACT_DIR "/page_contract.json");
    EXPECT_TRUE(loaded) << loaded.error().message;
    return loaded ? *loaded : vtest::JsonContract(Value::object());
  }();
  return c;
}

struct Emitted {
  std::mutex mu;
  std::vector<std::pair<std::string, Value>> events;  // guarded by mu
  auto emitter() {
    return [this](const std::string& name, const Value& payload) {
      std::lock_guard lock(mu);
      events.emplace_back(name, payload);
    };
  }
};

void expect_declared(const std::string& name, const Value& payload, const std::string& how) {
  const auto problems = contract().check("events", name, payload);
  EXPECT_TRUE(problems.empty()) << name << " (" << how << "):\n" << vtest::joined(problems) << payload.dump();
}

// Each emitter as the program calls it, in the states that change what it writes.
TEST(PageContract, TheProgramsEventsCarryWhatThePageReads) {
  Emitted out;
  const auto emit = out.emitter();
  // A thread without an asset operation writes a null source; one inside a download writes its record.
  std::thread([&] {
    asset_download::publish_whisper_download_progress(emit, "base", 5, 0, "Downloading speech recognition runtime");
    ask_ai_models::emit_download_progress(emit, "gemma", 1, 10, "Downloading projector", true, std::nullopt);
  }).join();
  std::thread([&] {
    asset_download::begin_asset_operation("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    const auto now = asset_download::download_clock().mono_now();
    asset_download::update_asset_operation("body_read", now, now, 2, 1, 40, std::nullopt, uint16_t{206});
    asset_download::publish_whisper_download_progress(emit, "base", 40, 100, "Downloading speech recognition model");
    asset_download::publish_whisper_download_progress(emit, "base", 100, 100, "Speech recognition model ready");
    ask_ai_models::emit_download_progress(emit, "gemma", 10, 10, "Downloading weights", false, std::string("disk full"));
  }).join();

  recording::transcription::LiveEnvironment env;
  env.emit = emit;
  recording::transcription::LiveTranscriptState live;
  live.session_id = "s1";
  live.model = "base";
  live.status = "running";
  live_transcription::Segment segment;
  segment.id = 3;
  segment.text = "hello";
  recording::transcription::emit_transcript_update(env, live, &segment);
  recording::transcription::emit_transcript_update(env, live, nullptr);
  // A cloud session publishes its whole transcript so far, a final line and a provisional one.
  vtest::TempDir cloud_dir;
  recording::transcription::CloudLiveInputs cloud;
  cloud.recording_path = cloud_dir.file("recording.wav");
  cloud.state_mu = std::make_shared<std::mutex>();
  cloud.state = std::make_shared<recording::transcription::LiveTranscriptState>();
  cloud.state->session_id = "s2";
  cloud.emit = emit;
  const Value snapshot = vtest::json(R"({"segments":[{"id":0,"start":0.1,"end":0.4,"text":"Hello","finalized":true},
                                                     {"id":1,"start":1.1,"end":1.4,"text":"wor","finalized":false}],
                                         "coverage":{"submitted_seconds":2.0,"unresolved_intervals":[[1.0,2.0]]},"pending":true})");
  ASSERT_TRUE(recording::transcription::publish_cloud_snapshot(cloud, snapshot, "listening"));
  // The whole live transcript, as the recorder answers a page opened during the recording.
  live.segments.push_back(segment);
  live.translation = Value{{"session_id", "s1"}, {"revision", 1}, {"status", "running"}};
  const auto whole = contract().check("replies", "command voice_recording transcript", recording::transcription::live_metrics_json(live));
  EXPECT_TRUE(whole.empty()) << vtest::joined(whole);

  std::vector<std::pair<std::string, Value>> produced;
  {
    std::lock_guard lock(out.mu);
    produced = out.events;
  }
  ASSERT_EQ(produced.size(), 8u);
  for (const auto& [name, payload] : produced) expect_declared(name, payload, "emitted");
  EXPECT_FALSE(produced[2].second["source"].is_null()) << "the download's record is the source inside an operation";

  const Value memo{{"id", "m1"}, {"title", "Talk"}, {"folder_id", nullptr}, {"revision", 4}};
  expect_declared("recording-result-ready", processing::result_ready_payload(memo, nullptr), "transcript");
  expect_declared("recording-result-ready", processing::result_ready_payload(memo, "sum1"), "notes");
  expect_declared("vesperlyn:locale", locale::locale_state_payload(), "locale state");
  const auto locale_reply = contract().check("replies", "command voice_locale_state", locale::locale_state_payload());
  EXPECT_TRUE(locale_reply.empty()) << vtest::joined(locale_reply);
  const auto consent = contract().check("replies", "command voice_analytics_status", analytics::consent_snapshot());
  EXPECT_TRUE(consent.empty()) << vtest::joined(consent) << analytics::consent_snapshot().dump();
  expect_declared("recording-state", recording::RecordingSnapshot{}.to_value(), "idle recorder");
  recording::RecordingSnapshot recording_now;
  recording_now.phase = "recording";
  recording_now.session = recording::Session{};
  recording_now.session->id = core::new_uuid_v4();
  recording_now.session->started_at = "2027-01-01T04:00:00Z";
  recording_now.live_transcription_control = recording::LiveTranscriptionControl{recording_now.session->id, true, "running", 1.5, 2};
  expect_declared("recording-state", recording_now.to_value(), "recording with live transcription");
  // The recorder answers its status with the same snapshot, and a change of its preferences with them.
  for (const auto& [reply, value] : std::vector<std::pair<std::string, Value>>{
           {"command voice_recording status", recording_now.to_value()},
           {"command voice_recording preferences", recording::RecordingPreferences{}.to_value()}}) {
    const auto problems = contract().check("replies", reply, value);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << value.dump();
  }
  recording::meeting_notice::View offer;
  offer.app = "zoom";
  offer.app_name = "Zoom";
  offer.operation_id = core::new_uuid_v4();
  expect_declared("meeting-notice-state", offer.to_json(), "offer");
  expect_declared("meeting-notice-state", recording::meeting_notice::View{}.to_json(), "none");
  translation::ReadinessChecks checks;
  checks.model_problem = [](std::string_view) { return std::optional<std::string>("The translation model is missing"); };
  expect_declared("translation-readiness", translation::translation_capabilities(checks, nullptr, true), "not ready");
  const auto replies = contract().check("replies", "route GET translation/capabilities",
                                        translation::translation_capabilities({}, nullptr, false));
  EXPECT_TRUE(replies.empty()) << vtest::joined(replies);
  // The warm-up answers the same report, its preparation under way.
  const auto warming = contract().check("replies", "route POST translation/warm",
                                        translation::translation_capabilities({}, nullptr, true));
  EXPECT_TRUE(warming.empty()) << vtest::joined(warming);
}

// The recorder's answers to what the Record view, the popover and the indicator ask of it, as its
// worker answers them over the deterministic capture library: a start that names its session,
// pause and resume, a bookmark, the live transcript switched off and on, and the stop's recording.
TEST(PageContract, TheRecordersActionsAnswerWhatThePageReads) {
  rectest::FakeCapture fake;
  ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake));
  fake.reset();
  recording::capture::reset_failures_for_tests();
  recording::set_save_services({});
  fake.add_input("mic", "Microphone", 1, 48000, true);
  fake.add_output("speakers", "Speakers", 1, 48000, true);
  vtest::TempDir dir;
  recording::LiveServices live;
  live.batch_model = []() -> core::Result<std::string> { return std::string("base"); };
  live.unavailable_reason = [](std::string_view) { return std::optional<std::string>(); };
  live.current_locale = [] { return std::string("en-US"); };
  auto sessions = std::make_shared<std::vector<std::shared_ptr<recording::transcription::LiveShared>>>();
  live.start = [sessions](recording::transcription::LiveStartOptions options) {
    auto session = rectest::start_idle_live(std::move(options));
    sessions->push_back(session->shared());
    return session;
  };
  live.hand_off = [](std::shared_ptr<recording::transcription::LiveTranscription>, const std::string&) {};
  recording::RecordingPreferences prefs;
  prefs.live_transcription = true;
  {
    rectest::Rig rig(dir.path(), prefs, std::move(live));
    rig.fake = fake;
    ASSERT_TRUE(rig.settle_devices());
    const auto answered = [&](const std::string& reply, const char* action, Value body) {
      auto answer = rig.worker->handle_action(action, body);
      EXPECT_TRUE(answer) << action << ": " << answer.error().message;
      if (!answer) return Value();
      const auto problems = contract().check("replies", reply, *answer);
      EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
      return *answer;
    };
    const Value started = answered("command voice_recording start", "start", Value{{"return_session_id", true}});
    ASSERT_TRUE(started["session_id"].is_string()) << started.dump();
    const std::string id = started["session_id"];
    rig.record(400, 0.3F, 0.1F);
    answered("command voice_recording pause", "pause", Value::object());
    answered("command voice_recording resume", "resume", Value::object());
    answered("command voice_recording mark", "mark", Value::object());
    EXPECT_EQ(answered("command voice_recording live-transcription", "live-transcription",
                       Value{{"session_id", id}, {"enabled", false}})["enabled"], false);
    // The live session's thread ends, and the switch is free again.
    ASSERT_FALSE(sessions->empty());
    sessions->back()->thread_finished.store(true);
    rig.record(40, 0.3F, 0.1F);
    EXPECT_EQ(answered("command voice_recording live-transcription", "live-transcription",
                       Value{{"session_id", id}, {"enabled", true}})["enabled"], true);
    rig.record(400, 0.3F, 0.1F);
    EXPECT_EQ(answered("command voice_recording stop", "stop", Value::object())["id"], id);
  }
  fake.reset();
  recording::set_capture_library(nullptr);
}

// The recorder's states as its worker publishes them, over the deterministic capture library, for
// each way a recording ends that the declaration gives the page: stopped by the person, and ended
// by itself (its microphone gone while the change cannot be noted). The states published from the
// recording's end on, a repeat of the same phase and error counted once.
TEST(PageContract, TheRecordersEndsArePublishedAsDeclared) {
  rectest::FakeCapture fake;
  ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake));
  const Value& ends = core::json::member(core::json::member(contract().document(), "sequences"), "recording-state");
  ASSERT_TRUE(ends.is_object());
  std::set<std::string> ran;
  for (const auto& [name, end] : ends.items()) {
    fake.reset();
    recording::capture::reset_failures_for_tests();
    recording::set_save_services({});
    fake.add_input("mic", "Microphone", 1, 48000, true);
    fake.add_output("speakers", "Speakers", 1, 48000, true);
    vtest::TempDir dir;
    std::vector<Value> states;
    {
      rectest::Rig rig(dir.path());
      rig.fake = fake;
      ASSERT_TRUE(rig.settle_devices());
      ASSERT_TRUE(rig.worker->handle_action("start", Value::object()));
      rig.record(200, 0.3F, 0.1F);
      EXPECT_EQ(Value(rig.worker->phase()), end["from"]["phase"]) << name;
      EXPECT_EQ(Value(rig.worker->error()), end["from"]["error"]) << name;
      const size_t before = rig.events.size();
      if (name == "stopped by the person") {
        // As the worker's loop answers a command: the action, then the state it leaves.
        ASSERT_TRUE(rig.worker->handle_action("stop", Value::object()));
        rig.worker->publish_state();
      } else if (name == "ended by itself") {
        fs::remove(dir.path() / "recording" / "active.json");
        fs::create_directories(dir.path() / "recording" / "active.json" / "blocker");
        fake.remove("mic");
        rig.record(20, 0.0F, 0.1F);
      } else {
        ADD_FAILURE() << "no way to end a recording \"" << name << "\" here";
        continue;
      }
      ran.insert(name);
      for (size_t i = before; i < rig.events.size(); ++i) {
        const auto& [event, payload] = rig.events[i];
        if (event != "recording-state") continue;
        expect_declared(event, payload, name);
        const Value state{{"phase", core::json::member(payload, "phase")}, {"error", core::json::member(payload, "error")}};
        if (states.empty() || states.back() != state) states.push_back(state);
      }
    }
    EXPECT_EQ(Value(states), end["states"]) << name;
  }
  EXPECT_EQ(ran, (std::set<std::string>{"ended by itself", "stopped by the person"}));
  fake.reset();
  recording::set_capture_library(nullptr);
}

// The recorder view's snapshot as the service publishes it, its batches projected over a real
// workspace: one item saved, one arriving now, one imported and being transcribed.
TEST(PageContract, TheRecorderSnapshotCarriesWhatThePageReads) {
  using namespace external_recorder;
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  workspace_database::ReadPool pool(dir.file("voice.sqlite3").string());
  core::ManualClock clock;
  auto holder = std::make_shared<projection::ProjectionHolder>(clock);
  std::mutex mu;
  std::vector<Value> published;
  RecorderServicePorts ports;
  ports.project_batch_status = [holder](Value copy) { return holder->project(std::move(copy)); };
  ports.emit = [&](std::string_view event, const Value& payload) {
    std::lock_guard lock(mu);
    if (event == kRecorderStateEvent) published.push_back(payload);
  };
  auto service = RecorderService::create(std::move(ports));
  holder->set_workspace_reader([&](const projection::WorkspaceReadRequest& request) {
    return projection::read_workspace_view({pool, *writer}, *service, request);
  });
  auto* w = writer.get();
  auto document = std::make_shared<batches::ManagementDocument>(service, [w] { return w; });
  document->load_at_start();
  holder->set_document(document);

  const std::string memo = core::new_uuid_v4();
  {
    auto guard = workspace_database::lock_writer_checked(*writer);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(storage::save_memo(guard->connection(), Value{{"id", memo}, {"status", "transcribing"}}));
    // Recordings of the recorder waiting to be regrouped, and one found silent.
    ASSERT_TRUE(storage::save_memo(guard->connection(), Value{{"id", core::new_uuid_v4()}, {"recorder_device_id", "dev"},
                                                             {"recorder_reconstruction", Value{{"state", "pending"}}}}));
    ASSERT_TRUE(storage::save_memo(guard->connection(),
                                   Value{{"id", core::new_uuid_v4()}, {"title", "Quiet"}, {"recorder_device_id", "dev"},
                                         {"recorder_silence", Value{{"state", "filtered"}, {"checked_at", "2027-01-01T04:00:00Z"}}}}));
  }
  const transport::DeviceFile a{"1", "/REC", "REC001.WAV", 100, 1.0};
  const transport::DeviceFile b{"2", "/REC", "REC002.WAV", 200, 2.0};
  const transport::DeviceFile c{"3", "/REC", "REC003.WAV", std::nullopt, std::nullopt};
  Value saved = batches::new_batch_item("dev", a, true);
  saved["download_status"] = "saved";
  saved["import_status"] = "imported";
  saved["memo_id"] = memo;
  Value arriving = batches::new_batch_item("dev", b, true);
  arriving["download_status"] = "running";
  const Value waiting = batches::new_batch_item("dev", c, false);
  // An earlier batch left with an item of its own running.
  Value left = batches::new_batch_item("dev", c, true);
  left["download_status"] = "running";
  left["received_bytes"] = 7;
  ASSERT_TRUE(document->update([&](Value& d) -> core::Result<Value> {
    d["trusted_device"] = Value{{"id", "dev"}};
    d["batches"] = Value::array({Value{{"id", "b1"}, {"status", "running"}, {"automatic", false}, {"auto_process", true},
                                       {"transport", "ble"}, {"error", nullptr},
                                       {"items", Value::array({saved, arriving, waiting})}},
                                 Value{{"id", "b0"}, {"status", "paused"}, {"automatic", true}, {"auto_process", true},
                                       {"transport", "ble"}, {"error", nullptr}, {"items", Value::array({left})}}});
    return Value();
  }));
  ASSERT_TRUE(batches::mark_item_cleanup_not_attempted(*document, "b1", saved["id"].get<std::string>(), "The recorder is busy"));
  batches::publish_item_job_preparing(*service, "b1", "session", arriving["id"].get<std::string>(), b);
  service->update_job(arriving["id"].get<std::string>(), [](Value& job) {
    job["phase"] = "downloading";
    job["received_bytes"] = 50;
  });
  // The connected recorder's facts, as its read begins them, then read again.
  service::store_device_info(*service, "session", "dev");
  service->publish_device_info_refreshing();
  service->publish_device_info_field("battery", Value{{"state", "ok"}, {"value", 87}, {"attempts", 1}});
  service->publish_device_info_done(std::nullopt);
  const Value snapshot = service->state_snapshot();
  expect_declared("recorder-state", snapshot, "batch running");
  EXPECT_EQ(snapshot["reconstruction"]["dev"]["pending_count"], 1) << snapshot["reconstruction"].dump();
  EXPECT_EQ(snapshot["reconstruction"]["dev"]["filtered_count"], 1) << snapshot["reconstruction"].dump();
  EXPECT_EQ(snapshot["device_info"]["battery"]["value"], 87) << snapshot["device_info"].dump();
  ASSERT_EQ(snapshot["batches"][0]["items"].size(), 3u);
  EXPECT_EQ(snapshot["batches"][0]["items"][0]["transcription_status"], "transcribing");
  EXPECT_EQ(snapshot["batches"][0]["items"][0]["cleanup_status"], "not_attempted");
  EXPECT_EQ(snapshot["batches"][0]["items"][1]["received_bytes"], 50) << "the arriving item carries the job's bytes";
  EXPECT_EQ(snapshot["batches"][1]["items"][0]["received_bytes"], 7) << "another running item keeps its own bytes";
  EXPECT_EQ(snapshot["batches"][1]["items"][0]["total_bytes"], nullptr) << snapshot["batches"][1].dump();
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(published.empty());
    expect_declared("recorder-state", published.back(), "published");
  }
  // A download of one selected recording over the recorder's hotspot, verified with warnings.
  service->publish_hotspot_opening("session");
  service->publish_job_started("j1", "r1", Value{{"session_id", "session"}}, "7", "REC007.WAV", 500);
  service->publish_job_verifying("j1");
  service->publish_processing_job_warning("j1", {"The partial file could not be removed"});
  const Value single = service->state_snapshot();
  EXPECT_EQ(single["job"]["phase"], "verifying") << single["job"].dump();
  expect_declared("recorder-state", single, "single download");
}

// The model catalogue as the Models view asks for it, over a fresh installation with one speech
// model's download under way.
TEST(PageContract, TheModelCatalogueCarriesWhatThePageReads) {
  (void)vtest::model_storage_root();
  vtest::TempDir dir;
  vtest::TempDir workspace_dir;
  shell::HeadlessShell shell;
  app::App app(shell, dir.path());
  const model_catalog::InstallPorts ports = app_setup::make_model_install_ports(app);
  auto opened = workspace::Workspace::open(workspace_dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  workspace::router::manage_workspace(app, std::move(*opened));
  ASSERT_TRUE(asset_download::prepare::begin_whisper_download("small-q5_1", 10, 100));
  asset_download::publish_whisper_download_progress({}, "small-q5_1", 40, 100, "Downloading speech recognition model");
  auto view = model_catalog::catalog_view(ports);
  asset_download::end_whisper_download(std::nullopt);
  app.tasks.shutdown();
  ASSERT_TRUE(view) << view.error().message;
  const auto problems = contract().check("replies", "command voice_model_catalog", *view);
  EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << view->dump(1);
  bool downloading = false;
  for (const auto& m : (*view)["speech"])
    if (m["id"] == "small-q5_1") downloading = core::json::member(m["download"], "receivedBytes") == 40;
  EXPECT_TRUE(downloading) << "the speech model's download is the one under way: " << view->dump(1);
  // The search models the language models' list shows beside the answer models.
  EXPECT_EQ(core::json::member((*view)["ai"]["embedding"], "id"), "qwen3-embedding-0.6b") << (*view)["ai"].dump(1);
  EXPECT_EQ(core::json::member((*view)["ai"]["experimental_embedding"], "id"), "embeddinggemma-2") << (*view)["ai"].dump(1);
}

// The library's list as the router answers it over a real workspace: recordings ready, busy,
// queued, failed and damaged.
class PageReplies : public wstest::ServiceFixture {
 public:
  // The saved notes attached to recordings and the speaker registry, as the program's start
  // installs them before a workspace opens.
  static void SetUpTestSuite() {
    summaries::install_services();
    app_setup::install_speakers();
    redaction::install_services();
    // The cloud runs of a recording, its cloud index and its audio runs, as the program's start
    // installs them.
    cloud_ai::install_services();
    cloud_ai::set_recording_run_listings({cloud_asr::list_runs_for_owner, nullptr});
    app_setup::install_cloud_index();
    cloud_asr::install_services();
  }
};

TEST_F(PageReplies, TheLibrarysListCarriesWhatThePageReads) {
  write_memo(wstest::memo("ready", {{"duration", 61.0}, {"summary_count", 1}, {"recorder_device_id", "dev"}, {"merged", false}}));
  write_memo(wstest::memo("busy", {{"status", "transcribing"}, {"progress", 30}}));
  write_memo(wstest::memo("failed", {{"status", "failed"}, {"error", "The speech model is missing"}}));
  write_memo(wstest::memo("draft", {{"title", ""}, {"status", "draft"}, {"folder_id", nullptr}}));
  write_memo(wstest::memo("queued", {{"status", "queued"}, {"asr_pause", "paused"}}));
  write_memo(wstest::memo("trashed", {{"deleted_at", "2027-01-01T04:00:00Z"}}));
  // Text SQLite takes and the workspace's reader refuses: the list shows the row as damaged.
  write_memo(wstest::memo("bad"));
  exec("UPDATE memo_meta SET meta_json = '{\"id\":\"bad\",\"x\":" + std::string(200, '[') + std::string(200, ']') +
       "}' WHERE id = 'bad'");
  const auto list = request("GET", "memos?view=list");
  ASSERT_TRUE(list) << list.error().message;
  const auto problems = contract().check("replies", "route GET memos?view=list", *list);
  EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << list->dump(1);
  EXPECT_EQ(core::json::member(*list, "memos").size(), 7u) << list->dump(1);
}

// The library's batch action over a selection: one recording moved to the Trash, one not there.
TEST_F(PageReplies, TheLibrarysBatchActionCarriesWhatThePageReads) {
  write_memo(wstest::memo("m1"));
  const auto reply = request("POST", "memos/batch", Value{{"request_id", core::new_uuid_v4()}, {"action", "trash"},
                                                          {"memo_ids", Value::array({"m1", "gone"})}});
  ASSERT_TRUE(reply) << reply.error().message;
  const auto problems = contract().check("replies", "route POST memos/batch", *reply);
  EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << reply->dump(1);
  EXPECT_EQ(core::json::member(*reply, "results").size(), 2u) << reply->dump(1);
}

// The processing status the Models view reads the speech engine from, the folders the library
// offers and the preferences the Trash reads its period from, as the router answers them.
TEST_F(PageReplies, TheStatusAndTheFoldersCarryWhatThePageReads) {
  ASSERT_TRUE(request("POST", "folders", Value{{"name", "Interviews"}})) << "a folder to list";
  for (const char* route : {"status", "folders", "preferences"}) {
    const auto reply = request("GET", route);
    ASSERT_TRUE(reply) << route << ": " << reply.error().message;
    const auto problems = contract().check("replies", std::string("route GET ") + route, *reply);
    EXPECT_TRUE(problems.empty()) << route << ":\n" << vtest::joined(problems) << reply->dump(1);
  }
  EXPECT_EQ(core::json::member(*request("GET", "folders"), "folders").size(), 1u);
}

// The preferences the Settings view shows, as the router answers them and a change of them.
TEST_F(PageReplies, ThePreferencesCarryWhatThePageReads) {
  const std::vector<std::pair<std::string, Value>> asked = {
      {"GET", Value()}, {"PUT", Value{{"auto_summarize", true}}}, {"PUT", Value{{"transcription_language", "de"}}}};
  for (const auto& [method, body] : asked) {
    const auto reply = request(method, "settings", body);
    ASSERT_TRUE(reply) << method << ": " << reply.error().message;
    const auto problems = contract().check("replies", "route " + method + " settings", *reply);
    EXPECT_TRUE(problems.empty()) << method << " " << body.dump() << ":\n" << vtest::joined(problems) << reply->dump(1);
  }
  EXPECT_EQ((*request("GET", "settings"))["auto_summarize"], true) << "the change is kept";
}

// The chosen model of each role the local-only note asks about, as the router answers it.
TEST_F(PageReplies, TheChosenModelsCarryWhatThePageReads) {
  for (const char* role : {"chat", "summary"}) {
    const auto reply = request("GET", std::string("cloud/selection?scope=global&role=") + role);
    ASSERT_TRUE(reply) << role << ": " << reply.error().message;
    const auto problems = contract().check("replies", "route GET cloud/selection?scope=global", *reply);
    EXPECT_TRUE(problems.empty()) << role << ":\n" << vtest::joined(problems) << reply->dump(1);
  }
}

// The cloud settings as the connections panel and the privacy notice read them: the first view,
// text redaction switched on, a connection and its model added, automatic notes allowed to the
// model once checked, and the connection removed; and a recording's own chosen model.
TEST_F(PageReplies, TheCloudSettingsCarryWhatThePageReads) {
  // The keys go to a store of the test's own, given back to the system's store however the test ends.
  struct KeyStore {
    KeyStore() { cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>()); }
    ~KeyStore() { cloud_ai::set_secret_store(nullptr); }
  } keys;
  write_memo(wstest::memo("c"));
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  expect_reply("route GET cloud/config", request("GET", "cloud/config"));
  expect_reply("route PUT cloud/redaction", request("PUT", "cloud/redaction", Value{{"enabled", true}}));
  const auto added = request("POST", "cloud/connections", Value{{"name", "Work"}, {"protocol", "openai-chat"},
                                                                 {"base_url", "https://api.example.test/v1"}, {"api_key", "sk-test-1"}});
  expect_reply("route POST cloud/connections", added);
  ASSERT_TRUE(added);
  const std::string connection = (*added)["connections"][0]["id"];
  const auto model = request("POST", "cloud/models", Value{{"connection_id", connection}, {"name", "Notes"}, {"model_id", "m-1"},
                                                           {"capabilities", Value::array({"summary", "chat"})}});
  expect_reply("route POST cloud/models", model);
  ASSERT_TRUE(model);
  const std::string id = (*model)["models"][0]["id"];
  // The model's check as a probe of its service leaves it.
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    auto config = cloud_ai::load_cloud_config(guard->connection());
    ASSERT_TRUE(config) << config.error().message;
    (*config)["models"][0]["verified"] = Value{{"summary", Value{{"state", "verified"}, {"at", "2027-01-01T04:00:00Z"}, {"detail", ""}}},
                                               {"chat", Value{{"state", "failed"}, {"at", "2027-01-01T04:00:00Z"},
                                                              {"detail", "The service could not be reached"}}}};
    ASSERT_TRUE(cloud_ai::save_cloud_config(guard->connection(), *config));
  }
  const auto allowed = request("PUT", "cloud/authorization", Value{{"role", "summary"}, {"enabled", true}, {"model_id", id}});
  expect_reply("route PUT cloud/authorization", allowed);
  ASSERT_TRUE(allowed);
  EXPECT_EQ((*allowed)["authorization_destinations"]["summary"]["model_id"], id) << allowed->dump(1);
  expect_reply("route GET cloud/config", request("GET", "cloud/config"));
  ASSERT_TRUE(request("PUT", "cloud/selection", Value{{"scope", "global"}, {"role", "summary"}, {"mode", "cloud"}, {"model_id", id}}));
  const auto chosen = request("GET", "cloud/selection?scope=memo&scope_id=c&role=summary");
  expect_reply("route GET cloud/selection?scope=memo", chosen);
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["resolved"]["model_id"], id) << chosen->dump(1);
  expect_reply("route DELETE cloud/connections/:id", request("DELETE", "cloud/connections/" + connection));
}

// A recording's cloud tools as its view asks for them, over a service on 127.0.0.1 that answers
// questions and embeds text and knows no audio: a model checked, the questions' conversation
// started and asked, the search index switched on, previewed, built and cleared, the audio that
// would leave previewed and its check failed, and every run of the recording listed.
TEST_F(PageReplies, ARecordingsCloudToolsAnswerWhatThePageReads) {
  struct KeyStore {
    KeyStore() { cloud_ai::set_secret_store(std::make_shared<secret_store::MemoryStore>()); }
    ~KeyStore() { cloud_ai::set_secret_store(nullptr); }
  } keys;
  vtest::LoopbackServer service;
  service.handle("POST", "/v1/chat/completions", [](const httplib::Request&, httplib::Response& res) {
    const Value reply{{"id", "chat-1"}, {"choices", Value::array({Value{{"message", Value{{"content", "It ships on Friday [S0]."}}}}})}};
    res.set_content(reply.dump(), "application/json");
  });
  service.handle("POST", "/v1/embeddings", [](const httplib::Request& req, httplib::Response& res) {
    const auto body = core::json::parse(req.body);
    Value data = Value::array();
    const Value& input = body ? (*body)["input"] : Value();
    for (size_t i = 0; i < (input.is_array() ? input.size() : 1); ++i)
      data.push_back(Value{{"embedding", Value::array({3.0, 4.0})}, {"index", i}});
    res.set_content(Value{{"data", std::move(data)}}.dump(), "application/json");
  });
  const fs::path audio = dir_.file("uploads/c/c.wav");
  fs::create_directories(audio.parent_path());
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=440:duration=1", audio.string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  write_memo(wstest::memo("c", {{"title", "Weekly"}, {"revision", 1}, {"source_path", audio.string()}, {"source_name", "c.wav"},
                                {"duration", 1.0},
                                {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"end", 1.0}, {"speaker", "SPEAKER_00"},
                                                                 {"text", "We ship on Friday."}}})}}));
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  const auto model = [&](const char* protocol, const char* name, const char* capability) {
    const auto added = request("POST", "cloud/connections", Value{{"name", name}, {"protocol", protocol},
                                                                   {"base_url", service.url("/v1")}, {"api_key", "sk-test-1"}});
    EXPECT_TRUE(added) << (added ? "" : added.error().message);
    if (!added) return std::string();
    const auto m = request("POST", "cloud/models", Value{{"connection_id", (*added)["connections"].back()["id"]}, {"name", name},
                                                         {"model_id", std::string(name) + "-1"},
                                                         {"capabilities", Value::array({capability})}});
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? (*m)["models"].back()["id"].get<std::string>() : std::string();
  };
  // The questions' model, checked against the service, and the recording's questions to it.
  const std::string chat = model("openai-chat", "Questions", "chat");
  const auto checked = request("POST", "cloud/models/" + chat + "/verify", Value::object());
  expect_reply("route POST cloud/models/:id/verify", checked);
  ASSERT_TRUE(checked);
  ASSERT_EQ((*checked)["verified"]["chat"]["state"], "verified") << checked->dump(1);
  ASSERT_TRUE(request("PUT", "cloud/selection", Value{{"scope", "global"}, {"role", "chat"}, {"mode", "cloud"}, {"model_id", chat}}));
  const auto chosen = request("GET", "cloud/selection?scope=memo&scope_id=c&role=chat");
  expect_reply("route GET cloud/selection?scope=memo", chosen);
  ASSERT_TRUE(chosen);
  EXPECT_EQ((*chosen)["resolved"]["destination"]["base_url"], service.url("/v1")) << chosen->dump(1);
  expect_reply("route GET cloud/conversations", request("GET", "cloud/conversations?memo_id=c"));
  const auto started = request("POST", "cloud/conversations", Value{{"memo_id", "c"}});
  expect_reply("route POST cloud/conversations", started);
  ASSERT_TRUE(started);
  const std::string conversation = (*started)["conversation"]["id"];
  const Value& d = (*started)["conversation"]["resolved"]["destination"];
  const Value reviewed{{"mode", "manual"}, {"connection_id", d["connection_id"]}, {"connection_revision", d["connection_revision"]},
                       {"internal_model_id", d["internal_model_id"]}, {"model_revision", d["model_revision"]}};
  const auto asked = request("POST", "cloud/conversations/" + conversation + "/messages",
                             Value{{"question", "When do we ship?"}, {"run_id", core::new_uuid_v4()}, {"cloud_submission", reviewed}});
  expect_reply("route POST cloud/conversations/:id/messages", asked);
  const auto listed = request("GET", "cloud/conversations?memo_id=c");
  expect_reply("route GET cloud/conversations", listed);
  ASSERT_TRUE(listed);
  ASSERT_EQ((*listed)["conversations"].size(), 1u) << listed->dump(1);
  const auto saved = request("GET", "cloud/conversations/" + conversation);
  expect_reply("route GET cloud/conversations/:id", saved);
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["messages"].size(), 2u) << saved->dump(1);

  // The search index: off, switched on, what a build would send, built, and cleared.
  const std::string search = model("openai-embeddings", "Search", "embeddings");
  const auto searching = request("POST", "cloud/models/" + search + "/verify", Value::object());
  expect_reply("route POST cloud/models/:id/verify", searching);
  ASSERT_TRUE(request("PUT", "cloud/selection", Value{{"scope", "global"}, {"role", "embeddings"}, {"mode", "cloud"}, {"model_id", search}}));
  expect_reply("route GET cloud/indexes", request("GET", "cloud/indexes?memo_id=c"));
  expect_reply("route PUT cloud/indexes/:id/preference", request("PUT", "cloud/indexes/c/preference", Value{{"enabled", true}}));
  const auto preview = request("GET", "cloud/index-preview?memo_id=c");
  expect_reply("route GET cloud/index-preview", preview);
  ASSERT_TRUE(preview);
  const Value& e = (*preview)["destination"];
  const Value confirmed{{"mode", "manual"}, {"connection_id", e["connection_id"]}, {"connection_revision", e["connection_revision"]},
                        {"internal_model_id", e["internal_model_id"]}, {"model_revision", e["model_revision"]},
                        {"media", "text"}, {"role", "embeddings"}, {"purpose", "index"},
                        {"source_hash", (*preview)["source_hash"]}, {"policy_hash", (*preview)["policy_hash"]},
                        {"redaction_enabled", (*preview)["redaction_enabled"]}};
  const auto built = request("POST", "cloud/indexes/c/build", Value{{"run_id", core::new_uuid_v4()}, {"cloud_embedding_submission", confirmed}});
  expect_reply("route POST cloud/indexes/:id/build", built);
  ASSERT_TRUE(built);
  EXPECT_EQ((*built)["state"], "ready") << built->dump(1);
  const auto ready = request("GET", "cloud/indexes?memo_id=c");
  expect_reply("route GET cloud/indexes", ready);
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["runs"].size(), 1u) << ready->dump(1);
  expect_reply("route DELETE cloud/indexes/:id", request("DELETE", "cloud/indexes/c"));

  // The audio that would leave for a speech model's check, and the check the service fails.
  const std::string speech = model("deepgram", "Speech", "transcription_file");
  cloud_asr::PreviewInput in;
  in.writer = &ws_->writer();
  in.workspace_root = ws_->data_dir();
  in.role = "transcription_file";
  in.memo_id = "c";
  in.model_id = speech;
  in.cancel = std::make_shared<core::CancelFlag>();
  in.deadline = core::real_clock().mono_now() + std::chrono::minutes(5);
  const auto audio_preview = cloud_asr::prepare_and_send_file(in);
  expect_reply("route GET cloud/audio-preview", audio_preview);
  ASSERT_TRUE(audio_preview);
  const Value& a = (*audio_preview)["resolved"]["destination"];
  const Value submission{{"mode", "manual"}, {"media", "audio"}, {"role", "transcription_file"},
                         {"connection_id", a["connection_id"]}, {"connection_revision", a["connection_revision"]},
                         {"internal_model_id", a["internal_model_id"]}, {"model_revision", a["model_revision"]},
                         {"source_sha256", (*audio_preview)["source_sha256"]}};
  const auto verdict = request("POST", "cloud/models/" + speech + "/verify-audio",
                               Value{{"memo_id", "c"}, {"role", "transcription_file"}, {"cloud_audio_submission", submission}});
  expect_reply("route POST cloud/models/:id/verify-audio", verdict);
  ASSERT_TRUE(verdict);
  EXPECT_EQ((*verdict)["complete"], false) << verdict->dump(1);
  // Without a checked speech model the recording's audio stays here.
  in.model_id.reset();
  expect_reply("route GET cloud/audio-preview", cloud_asr::prepare_and_send_file(in));

  const auto runs = request("GET", "cloud/runs?memo_id=c");
  expect_reply("route GET cloud/runs", runs);
  ASSERT_TRUE(runs);
  EXPECT_GE((*runs)["runs"].size(), 2u) << "the question's run and the index's: " << runs->dump(1);
}

// The outside clients' settings as their panel reads them, and the activity history a page at a
// time: more than a page of events, then the page after it.
TEST_F(PageReplies, TheOutsideClientsSettingsCarryWhatThePageReads) {
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  expect_reply("route GET mcp", request("GET", "mcp"));
  expect_reply("route POST mcp/audit/query", request("POST", "mcp/audit/query", Value::object()));
  for (int i = 0; i < 51; ++i) ASSERT_TRUE(request("PUT", "mcp", Value{{"enabled", false}}));
  const auto first = request("POST", "mcp/audit/query", Value::object());
  expect_reply("route POST mcp/audit/query", first);
  ASSERT_TRUE(first);
  ASSERT_TRUE((*first)["next_before"].is_number_integer()) << first->dump(1);
  const auto next = request("POST", "mcp/audit/query", Value{{"before", (*first)["next_before"]}});
  expect_reply("route POST mcp/audit/query", next);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["events"].size(), 1u) << next->dump(1);
}

// The diagnostics export as the Settings view asks for it: the preview of what the ZIP holds, and
// the ZIP written where the person chose.
TEST_F(PageReplies, TheDiagnosticsExportAnswersWhatThePageReads) {
  (void)vtest::model_storage_root();
  write_memo(wstest::memo("d"));
  const Value options{{"scope", "24h"}, {"redact_personal", true}, {"include_media", false}};
  const auto preview = app::diagnostics_preview(app_, options);
  ASSERT_TRUE(preview) << preview.error().message;
  const auto previewed = contract().check("replies", "command voice_diagnostics_preview", *preview);
  EXPECT_TRUE(previewed.empty()) << vtest::joined(previewed) << preview->dump(1);
  vtest::TempDir out;
  Value chosen = options;
  chosen["preview_token"] = (*preview)["preview_token"];
  const auto exported = app::diagnostics_export(app_, chosen, out.file("diagnostics.zip").string());
  ASSERT_TRUE(exported) << exported.error().message;
  const auto written = contract().check("replies", "command voice_diagnostics_export", *exported);
  EXPECT_TRUE(written.empty()) << vtest::joined(written) << exported->dump(1);
  EXPECT_TRUE(fs::exists(out.file("diagnostics.zip")));
}

// A command's answer as the page receives it through the command table: the JSON text, or the refusal.
struct PageAnswer final : shell::Reply {
  void resolve(std::string json_text) override { answer(true, std::move(json_text)); }
  void reject(std::string message) override { answer(false, std::move(message)); }
  bool answered() const override { return done.load(); }
  void answer(bool ok, std::string text) {
    if (!done.exchange(true)) given.set_value({ok, std::move(text)});
  }
  std::atomic<bool> done{false};
  std::promise<std::pair<bool, std::string>> given;
};

// The answer of one command the page sends through the command table.
std::pair<bool, std::string> dispatched(app::App& app, const std::string& name, Value args) {
  shell::CommandRequest r;
  r.name = name;
  r.args = std::move(args);
  r.window_label = "main";
  auto answer = std::make_shared<PageAnswer>();
  r.reply = answer;
  r.channel = [](const Value&) { return nullptr; };
  auto given = answer->given.get_future();
  if (!commands::dispatch_command(app, std::move(r))) return {false, "not dispatched"};
  return given.get();
}

// A recording's export as the page asks the command table for it, and the start of an upload.
TEST_F(PageReplies, AnExportAndAnUploadAnswerWhatThePageReads) {
  write_memo(wstest::memo("x", {{"title", "Talk"}, {"revision", 1},
                                {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"end", 2.0}, {"text", "Hello."},
                                                                 {"speaker", "SPEAKER_00"}}})}}));
  vtest::TempDir out;
  const auto [ok, text] = dispatched(app_, "voice_export", Value{{"id", "x"}, {"format", "txt"},
                                                                 {"destination", out.file("Talk.txt").string()},
                                                                 {"locale", "en"}, {"includeSources", false}});
  ASSERT_TRUE(ok) << text;
  const auto reply = core::json::parse(text);
  ASSERT_TRUE(reply) << text;
  const auto exported = contract().check("replies", "command voice_export", *reply);
  EXPECT_TRUE(exported.empty()) << vtest::joined(exported) << text;
  EXPECT_TRUE(fs::exists(out.file("Talk.txt")));
  const auto begun = app::upload_begin(app_, "talk.wav", 10);
  ASSERT_TRUE(begun) << begun.error().message;
  const auto upload = contract().check("replies", "command voice_upload_begin", *begun);
  EXPECT_TRUE(upload.empty()) << vtest::joined(upload) << begun->dump();
}

// The crash reports waiting to be sent, as the updates panel counts them.
TEST_F(PageReplies, TheWaitingCrashReportsAnswerWhatThePageReads) {
  // The crash reports' state as the program's start manages it, two of them left by an earlier run.
  auto crashes = std::make_shared<app::QuarrixRuntimeState>();
  crashes->queued_reports = 2;
  app_.state.manage(crashes);
  const auto [ok, text] = dispatched(app_, "voice_quarrix_crash_status", Value::object());
  ASSERT_TRUE(ok) << text;
  const auto reply = core::json::parse(text);
  ASSERT_TRUE(reply) << text;
  const auto problems = contract().check("replies", "command voice_quarrix_crash_status", *reply);
  EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << text;
  EXPECT_EQ((*reply)["queued_reports"], 2) << text;
}

// The recorder's firmware update as its panel asks the command table for it: the fresh status, a
// file that is no firmware package analysed, the cable chosen and the update put back.
TEST_F(PageReplies, TheFirmwareUpdatesStatusAnswersWhatThePageReads) {
  ASSERT_TRUE(app_setup::recover_firmware_upgrade_at_startup(app_, dir_.file("firmware").string()));
  app_setup::install_firmware_upgrade_commands(app_);
  const fs::path package = dir_.file("notes.bin");
  {
    std::ofstream out(package, std::ios::binary);
    out << "not a firmware package";
  }
  const std::vector<std::pair<std::string, Value>> asked = {
      {"snapshot", Value::object()},
      {"preflight", Value{{"path", package.string()}, {"transport", "ble"}}},
      {"select_transport", Value{{"transport", "usb_adfu"}}},
      {"reset", Value::object()}};
  std::vector<std::string> transports;
  for (const auto& [action, body] : asked) {
    const auto [ok, text] = dispatched(app_, "voice_firmware_upgrade", Value{{"action", action}, {"body", body}});
    ASSERT_TRUE(ok) << action << ": " << text;
    const auto reply = core::json::parse(text);
    ASSERT_TRUE(reply) << text;
    transports.push_back(core::json::member_text((*reply)["job"], "transport") + " " + core::json::member_text((*reply)["job"], "phase"));
    const auto problems = contract().check("replies", "command voice_firmware_upgrade snapshot", *reply);
    EXPECT_TRUE(problems.empty()) << action << ":\n" << vtest::joined(problems) << reply->dump(1);
  }
  EXPECT_EQ(transports, (std::vector<std::string>{"ble idle", "ble blocked", "usb_adfu failed", "ble idle"}));
}

// The page's channel of a streaming command: what the program sends on it, in order.
struct PageChannel final : shell::Channel {
  uint64_t id() const override { return 7; }
  core::Status send(const Value& message) override {
    std::lock_guard lock(mu);
    sent.push_back(message);
    return {};
  }
  std::mutex mu;
  std::vector<Value> sent;  // guarded by mu
};

// The assistant as its view asks the command table: the saved conversations before any and after
// one is saved as the view saves it, an attachment, and a question's run over a library with
// nothing to search, each event of its channel.
TEST_F(PageReplies, TheAssistantAnswersWhatThePageReads) {
  // The assistant's runs and the local model work's queue, as the program's start makes them.
  app_.state.manage(std::make_shared<app::AskAiService>());
  app_.state.manage(std::make_shared<pipeline::AiService>());
  ask_ai_commands::install_commands(app_);
  const auto expect_answer = [&](const std::string& reply, const char* command, Value args) {
    const auto [ok, text] = dispatched(app_, command, std::move(args));
    EXPECT_TRUE(ok) << command << ": " << text;
    if (!ok) return Value();
    const auto answer = core::json::parse(text);
    EXPECT_TRUE(answer) << text;
    if (!answer) return Value();
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
    return *answer;
  };
  expect_answer("command voice_assistant_history_load", "voice_assistant_history_load", Value::object());
  const Value saved{{"sessions", Value{{"main", Value{{"messages", Value::array({
      Value{{"role", "user"}, {"content", "What did we decide?"}, {"runId", "r1"}},
      Value{{"role", "assistant"}, {"content", "Nothing yet."}, {"runId", "r1"}, {"citations", Value::array()}},
      Value{{"role", "assistant"}, {"content", ""}, {"runId", "r2"}, {"citations", Value::array()}, {"error", "Stopped"},
            {"stopped", true}}})}}}}}};
  const auto [ok, text] = dispatched(app_, "voice_assistant_history_save", Value{{"document", saved}});
  ASSERT_TRUE(ok) << text;
  const Value loaded = expect_answer("command voice_assistant_history_load", "voice_assistant_history_load", Value::object());
  EXPECT_EQ(loaded["sessions"]["main"]["messages"].size(), 3u) << loaded.dump(1);

  ASSERT_TRUE(request("PUT", "settings", Value{{"ask_ai_experimental_multimodal", true}}));
  const fs::path sound = dir_.file("memo.wav");
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=330:duration=1", sound.string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  expect_answer("command voice_ask_ai_attach", "voice_ask_ai_attach", Value{{"path", sound.string()}, {"space", ""}});

  // The question goes to the model the view names when the settings name none.
  (void)vtest::model_storage_root();
  const auto settings = request("GET", "settings");
  ASSERT_TRUE(settings);
  ASSERT_FALSE(settings->contains("default_ai_model")) << settings->dump(1);
  auto events = std::make_shared<PageChannel>();
  shell::CommandRequest r;
  r.name = "voice_ask_ai_start";
  const std::string run_id = core::new_uuid_v4();
  r.args = Value{{"request", Value{{"run_id", run_id}, {"question", "What did we decide about the budget?"},
                                   {"model", "qwen3.5-4b"}, {"history", Value::array()}, {"space", ""},
                                   {"attachments", Value::array()}, {"scope_kind", "global"}}},
                 {"onEvent", Value{{"__channel__", 7}}}};
  r.window_label = "main";
  auto answer = std::make_shared<PageAnswer>();
  r.reply = answer;
  r.channel = [events](const Value&) { return events; };
  auto given = answer->given.get_future();
  ASSERT_TRUE(commands::dispatch_command(app_, std::move(r)));
  const auto [started, started_text] = given.get();
  EXPECT_TRUE(started) << started_text;
  std::lock_guard lock(events->mu);
  ASSERT_FALSE(events->sent.empty());
  for (const Value& event : events->sent) {
    const auto problems = contract().check("replies", "command voice_ask_ai_start channel", event);
    EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << event.dump(1);
  }
  // The run ends with its end event, whatever became of it.
  const std::string end = core::json::member_text(events->sent.back(), "type");
  EXPECT_TRUE(end == "complete" || end == "error") << events->sent.back().dump(1);
  // How the answer was made, as How this answer was made reads it.
  expect_answer("command voice_ask_ai_trace", "voice_ask_ai_trace", Value{{"runId", run_id}});
}

// The update status the updates panel shows, as the router answers it.
TEST_F(PageReplies, TheUpdateStatusCarriesWhatThePageReads) {
  const auto reply = request("GET", "updates/status");
  ASSERT_TRUE(reply) << reply.error().message;
  const auto problems = contract().check("replies", "route GET updates/status", *reply);
  EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << reply->dump(1);
}

// The update controls' answers as the router gives them: the automatic updates switch, the stop of
// a download, and the install of a downloaded update (refused here, nothing downloaded).
TEST_F(PageReplies, TheUpdateControlsAnswerWhatThePageReads) {
  const auto expect_status = [&](const std::string& reply, const workspace::Answer& answer) {
    if (!answer) {
      // A refusal is a word the panel has a sentence for.
      EXPECT_TRUE(answer.error().message.starts_with("update_")) << reply << ": " << answer.error().message;
      return;
    }
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  expect_status("route POST updates/preferences", request("POST", "updates/preferences", Value{{"auto_update_enabled", true}}));
  expect_status("route POST updates/cancel", request("POST", "updates/cancel", Value::object()));
  expect_status("route POST updates/install", request("POST", "updates/install", Value{{"safe_point", true}}));
  const auto status = request("GET", "updates/status");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE((*status)["auto_update_enabled"].is_boolean()) << status->dump(1);
}

// The Models view's free-space check and hardware line, and the outside clients' configuration
// copied, as the command table answers them.
TEST_F(PageReplies, TheFreeSpaceTheHardwareAndTheCopiedConfigurationAnswerWhatThePageReads) {
  (void)vtest::model_storage_root();
  app_setup::install_model_commands(app_);
  for (const uint64_t required : {uint64_t{1}, uint64_t{1} << 62}) {
    const auto [ok, text] = dispatched(app_, "disk_space_check", Value{{"requiredBytes", required}});
    ASSERT_TRUE(ok) << text;
    const auto reply = core::json::parse(text);
    ASSERT_TRUE(reply) << text;
    const auto problems = contract().check("replies", "command disk_space_check", *reply);
    EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << text;
    EXPECT_EQ((*reply)["sufficient"], required == 1) << text;
  }
  const Value profile = app::local_llm_hardware_profile();
  const auto profiled = contract().check("replies", "command get_local_llm_hardware_profile", profile);
  EXPECT_TRUE(profiled.empty()) << vtest::joined(profiled) << profile.dump(1);
  for (const std::string& text : {std::string("{\"mcpServers\": {}}"), std::string()}) {
    const auto [ok, answer] = dispatched(app_, "voice_mcp_copy", Value{{"text", text}});
    ASSERT_TRUE(ok) << answer;
    const auto reply = core::json::parse(answer);
    ASSERT_TRUE(reply) << answer;
    const auto problems = contract().check("replies", "command voice_mcp_copy", *reply);
    EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << answer;
    if (text.empty()) {
      EXPECT_EQ((*reply)["ok"], false) << answer;
    }
  }
}

// The library moved to another folder as Settings asks the command table for it: the folder the
// person chose and confirmed, then a choice closed without a folder.
TEST_F(PageReplies, TheLibrarysNewFolderAnswersWhatThePageReads) {
  app_.state.manage(std::make_shared<workspace_location::LocationPicker>());
  app_.state.manage(std::make_shared<workspace_location::LocationStatus>(false));
  vtest::TempDir chosen;
  const Value labels{{"title", "Choose a folder"}, {"explanation", "It moves there."}, {"confirm", "Use it"}, {"cancel", "Cancel"}};
  // The dialogs answer on the shell's main thread, which this thread runs while the command waits.
  const auto moved = [&](std::optional<std::filesystem::path> folder) {
    shell_.queue_folder_answer(std::move(folder));
    shell_.queue_message_answer(true);
    shell::CommandRequest r;
    r.name = "voice_change_workspace_location";
    r.args = Value{{"labels", labels}};
    r.window_label = "main";
    auto answer = std::make_shared<PageAnswer>();
    r.reply = answer;
    r.channel = [](const Value&) { return nullptr; };
    auto given = answer->given.get_future();
    if (!commands::dispatch_command(app_, std::move(r))) return std::pair<bool, std::string>{false, "not dispatched"};
    while (given.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) shell_.run_until_idle();
    return given.get();
  };
  for (const bool picked : {true, false}) {
    const auto [ok, text] = moved(picked ? std::optional(chosen.path()) : std::nullopt);
    ASSERT_TRUE(ok) << text;
    const auto reply = core::json::parse(text);
    ASSERT_TRUE(reply) << text;
    const auto problems = contract().check("replies", "command voice_change_workspace_location", *reply);
    EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << text;
    EXPECT_EQ(reply->is_string(), picked) << text;
  }
}

// A recording's translation as the router answers its request and its list.
TEST_F(PageReplies, ATranslationsRecordCarriesWhatThePageReads) {
  write_memo(wstest::memo("m1", {{"language", "zh"}}));
  const auto asked = request("POST", "memos/m1/translations", Value{{"object", "transcript"}, {"target_language", "en"}});
  ASSERT_TRUE(asked) << asked.error().message;
  const auto problems = contract().check("replies", "route POST memos/:id/translations", *asked);
  EXPECT_TRUE(problems.empty()) << vtest::joined(problems) << asked->dump(1);
  const auto list = request("GET", "memos/m1/translations");
  ASSERT_TRUE(list) << list.error().message;
  const auto listed = contract().check("replies", "route GET memos/:id/translations", *list);
  EXPECT_TRUE(listed.empty()) << vtest::joined(listed) << list->dump(1);

  // A replacement in the translation once it is made, at the revision the page read, through the
  // record's id in the path as the page writes it.
  const std::string record_id = core::json::member_text(*asked, "id");
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    auto memo = workspace_database::load_record(guard->connection(), "memo", "m1");
    ASSERT_TRUE(memo) << memo.error().message;
    auto source = translation::transcript_translation_source(*memo);
    ASSERT_TRUE(source) << source.error().message;
    auto record = workspace_database::load_record(guard->connection(), translation::kRecordKind, record_id);
    ASSERT_TRUE(record) << record.error().message;
    (*record)["status"] = "ready";
    (*record)["source_hash"] = translation::content_hash_without_revision(*source);
    (*record)["segments"] = Value::array({Value{{"id", "0"}, {"source_text", "你好"}, {"text", "Hello there"}}});
    (*record)["revision"] = 1;
    ASSERT_TRUE(workspace_database::save_record(guard->connection(), translation::kRecordKind, *record));
  }
  std::string encoded;
  for (const char c : record_id) encoded += c == ':' ? std::string("%3A") : std::string(1, c);
  const auto edited = request("PUT", "memos/m1/translations/" + encoded,
                              Value{{"find", "there"}, {"replace", "again"}, {"expected_revision", 1}});
  ASSERT_TRUE(edited) << edited.error().message;
  const auto edit_problems = contract().check("replies", "route PUT memos/:id/translations/:translation", *edited);
  EXPECT_TRUE(edit_problems.empty()) << vtest::joined(edit_problems) << edited->dump(1);
  EXPECT_EQ((*edited)["segments"][0]["text"], "Hello again") << edited->dump(1);
}

// A recording as its view asks for it, a merged recording of two, and the merged recording brought
// up to date from its sources in place and as a copy, all answered by the router.
TEST_F(PageReplies, ARecordingAndItsMergedCopiesCarryWhatThePageReads) {
  // Each recording's audio in its own folder of the workspace, as an import leaves it.
  const auto tone = [&](const std::string& id, double seconds) {
    const fs::path path = dir_.file("uploads/" + id + "/" + id + ".wav");
    fs::create_directories(path.parent_path());
    auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                               "sine=frequency=440:duration=" + std::to_string(seconds), path.string()});
    EXPECT_TRUE(made && made->exit_code == 0) << id;
    return path.string();
  };
  const auto source = [&](const std::string& id, double seconds) {
    return wstest::memo(
        id, {{"source_path", tone(id, seconds)}, {"source_kind", "local"}, {"source_name", id + ".wav"}, {"duration", seconds},
             {"revision", 1}, {"asr_complete", true}, {"language", "en"}, {"deleted_at", nullptr},
             {"speaker_names", Value{{"SPEAKER_00", "Ann"}}},
             {"speaker_identities", Value{{"SPEAKER_00", Value{{"displayName", "Ann"}, {"source", "user"}, {"label", "Ann"}}}}},
             {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"end", seconds}, {"text", "hello " + id},
                                              {"speaker", "SPEAKER_00"}}})},
             {"bookmarks", Value::array({Value{{"id", "h1"}, {"time", 0.5}, {"text", "Decision"}, {"kind", "flag"}},
                                         Value{{"id", "h2"}, {"time", nullptr}, {"text", "Call back"}, {"kind", "note"}}})},
             {"auto_processing", Value{{"summary", "complete"}, {"transcription", "complete"}}},
             {"speaker_diarization", Value{{"state", "complete"}}},
             {"last_transcription_choice", Value{{"model", "base"}, {"language", nullptr}}}});
  };
  write_memo(source("a", 1.0));
  write_memo(source("b", 0.5));
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  expect_reply("route GET memos/:id", request("GET", "memos/a"));
  // One whose transcription the app's close cut short, as the next start parks it.
  write_memo(wstest::memo("cut", {{"status", "transcribing"}, {"generation", Value{{"id", "g1"}}}}));
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(workspace::recover_interrupted_processing(guard->connection()));
  }
  const auto parked = request("GET", "memos/cut");
  expect_reply("route GET memos/:id", parked);
  ASSERT_TRUE(parked);
  EXPECT_EQ((*parked)["processing_stopped"], true) << parked->dump(1);
  EXPECT_EQ((*parked)["step"], "Interrupted when the app closed") << parked->dump(1);
  const auto merged = request("POST", "memos/merge", Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "r1"}, {"title", "Weekly"}});
  expect_reply("route POST memos/merge", merged);
  ASSERT_TRUE(merged && (*merged)["id"].is_string());
  const std::string id = (*merged)["id"].get<std::string>();
  const auto opened = request("GET", "memos/" + id);
  expect_reply("route GET memos/:id", opened);
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["merge_sources"].size(), 2u) << opened->dump(1);
  EXPECT_TRUE((*opened)["merge_status"].is_object()) << opened->dump(1);
  // Its sources read on their own, as Check sources again asks.
  const auto checked = request("GET", "memos/" + id + "/merge");
  expect_reply("route GET memos/:id/merge", checked);
  ASSERT_TRUE(checked);
  EXPECT_EQ((*checked)["merge_sources"].size(), 2u) << checked->dump(1);

  const auto retranscribe = [&](const std::string& text) {
    Value a = load_memo("a");
    a["segments"][0]["text"] = text;
    a["revision"] = a["revision"].get<uint64_t>() + 1;
    write_memo(a);
  };
  retranscribe("hello again");
  const auto in_place = request("POST", "memos/" + id + "/merge/update-from-sources", Value::object());
  expect_reply("route POST memos/:id/merge/update-from-sources", in_place);
  ASSERT_TRUE(in_place);
  EXPECT_EQ((*in_place)["id"], id);
  retranscribe("hello once more");
  const auto copy = request("POST", "memos/" + id + "/merge/update-from-sources", Value{{"mode", "copy"}, {"request_id", "c1"}});
  expect_reply("route POST memos/:id/merge/update-from-sources", copy);
  ASSERT_TRUE(copy);
  EXPECT_NE((*copy)["id"], id) << "the copy is a recording of its own";

  // A source's notes, as the notes' panel reads them, and its waveform.
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    auto b = workspace_database::load_record(guard->connection(), "memo", "b");
    ASSERT_TRUE(b) << b.error().message;
    ASSERT_TRUE(summaries::store_generated_summary(guard->connection(), *b,
                                                   Value{{"id", "s1"}, {"title", "Notes"}, {"markdown", "## Decisions\n\nHire two [S0]."}}));
  }
  const auto notes = request("GET", "memos/b/summaries");
  expect_reply("route GET memos/:id/summaries", notes);
  ASSERT_TRUE(notes);
  EXPECT_EQ((*notes)["summaries"].size(), 1u) << notes->dump(1);
  expect_reply("route GET memos/:id/summaries/:summary", request("GET", "memos/b/summaries/s1"));
  // The results a new transcript replaced, kept and brought back.
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    auto b = workspace_database::load_record(guard->connection(), "memo", "b");
    ASSERT_TRUE(b) << b.error().message;
    ASSERT_TRUE(result_backup::capture_result_backup(guard->connection(), *b));
  }
  const auto kept = request("GET", "memos/b");
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["previous_results_available"], true) << kept->dump(1);
  expect_reply("route GET memos/:id", kept);
  const auto restored = request("POST", "memos/b/restore-results", Value::object());
  expect_reply("route POST memos/:id/restore-results", restored);
  // The people a speaker can be linked to.
  ASSERT_TRUE(request("POST", "speakers", Value{{"name", "Ann"}}));
  const auto people = request("GET", "speakers");
  expect_reply("route GET speakers", people);
  ASSERT_TRUE(people);
  EXPECT_EQ((*people)["speakers"].size(), 1u) << people->dump(1);
  const auto wave = request("GET", "memos/b/waveform");
  expect_reply("route GET memos/:id/waveform", wave);
  ASSERT_TRUE(wave);
  EXPECT_FALSE((*wave)["peaks"].empty()) << wave->dump();
}

// What each edit of a recording's view answers: the title, a line, a replace of every match and
// its undo, a speaker's name and a merge of two speakers, and the notes.
TEST_F(PageReplies, ARecordingsEditsAnswerWhatThePageReads) {
  const auto line = [](int id, double start, const char* text, const char* speaker) {
    return Value{{"id", id}, {"start", start}, {"end", start + 2.0}, {"text", text}, {"speaker", speaker}};
  };
  write_memo(wstest::memo("e", {{"revision", 1}, {"speaker_names", Value{{"SPEAKER_00", "Ann"}}},
                                {"segments", Value::array({line(0, 0.0, "The order is late.", "SPEAKER_00"),
                                                           line(1, 2.0, "The order ships today.", "SPEAKER_01"),
                                                           line(2, 4.0, "Good.", "SPEAKER_00")})}}));
  {
    auto guard = workspace_database::lock_writer_checked(ws_->writer());
    ASSERT_TRUE(guard);
    auto e = workspace_database::load_record(guard->connection(), "memo", "e");
    ASSERT_TRUE(e) << e.error().message;
    ASSERT_TRUE(summaries::store_generated_summary(guard->connection(), *e,
                                                   Value{{"id", "s1"}, {"title", "Notes"}, {"markdown", "## Order\n\nLate [S0]."}}));
  }
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  expect_reply("route PATCH memos/:id", request("PATCH", "memos/e", Value{{"title", "Orders"}}));
  expect_reply("route PATCH memos/:id/segments/:index", request("PATCH", "memos/e/segments/2", Value{{"text", "Very good."}}));
  const auto replaced = request("POST", "memos/e/replace", Value{{"find", "order"}, {"replace", "parcel"}});
  expect_reply("route POST memos/:id/replace", replaced);
  ASSERT_TRUE(replaced);
  EXPECT_EQ((*replaced)["replaced_count"], 2) << replaced->dump(1);
  const Value undo = Value::array({Value{{"index", 0}, {"id", 0}, {"text", "The order is late."}},
                                   Value{{"index", 1}, {"id", 1}, {"text", "The order ships today."}}});
  expect_reply("route PATCH memos/:id/segments",
               request("PATCH", "memos/e/segments", Value{{"expected_revision", (*replaced)["revision"]}, {"edits", undo}}));
  expect_reply("route PATCH memos/:id/speakers/:speaker", request("PATCH", "memos/e/speakers/SPEAKER_00", Value{{"name", "Anna"}}));
  const Value revision = load_memo("e")["revision"];
  expect_reply("route PATCH memos/:id/speaker-management",
               request("PATCH", "memos/e/speaker-management",
                       Value{{"names", Value::object()}, {"merges", Value{{"SPEAKER_01", "SPEAKER_00"}}}, {"revision", revision}}));
  const auto notes = request("GET", "memos/e/summaries");
  ASSERT_TRUE(notes);
  ASSERT_EQ((*notes)["summaries"].size(), 1u) << notes->dump(1);
  expect_reply("route PATCH memos/:id/summaries/:summary",
               request("PATCH", "memos/e/summaries/s1",
                       Value{{"markdown", "## Order\n\nShips today [S1]."}, {"expected_revision", (*notes)["summaries"][0]["revision"]}}));
}

// A recording's privacy review as its panel asks for it: the plan before any choice, the check,
// the choices saved (one hiding a value everywhere but one place), the redacted copy and the
// privacy model's readiness.
TEST_F(PageReplies, ARecordingsPrivacyReviewCarriesWhatThePageReads) {
  write_memo(wstest::memo("p", {{"title", "Call"}, {"revision", 1}, {"speaker_names", Value{{"SPEAKER_00", "Alice"}}},
                                {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"end", 2.0}, {"speaker", "SPEAKER_00"},
                                                                 {"text", "Ring 555 1234 or mail alice@example.com."}}})}}));
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  expect_reply("route GET memos/:id/redaction/plan", request("GET", "memos/p/redaction/plan"));
  const Value document{{"kind", "transcript"}, {"format", "txt"}, {"include_sources", false}, {"summary_id", ""}, {"locale", "en"}};
  const auto scan = request("POST", "memos/p/redaction/scan", document);
  expect_reply("route POST memos/:id/redaction/scan", scan);
  ASSERT_TRUE(scan);
  ASSERT_FALSE((*scan)["candidates"].empty()) << scan->dump(1);
  Value entities = Value::array();
  for (const auto& c : (*scan)["candidates"])
    entities.push_back(Value{{"id", "review-" + c["id"].get<std::string>()}, {"category", c["category"]},
                             {"values", Value::array({c["text"]})}, {"action", "hide"}, {"scope", "occurrences"},
                             {"occurrence_ids", Value::array({c["id"]})}});
  const Value& first = (*scan)["candidates"][0];
  entities.push_back(Value{{"category", first["category"]}, {"values", Value::array({first["text"]})}, {"action", "pseudonym"},
                           {"scope", "values"}, {"excluded_occurrence_ids", Value::array({first["id"]})}});
  expect_reply("route PUT memos/:id/redaction/plan",
               request("PUT", "memos/p/redaction/plan", Value{{"custom_terms", Value::array({"Falcon"})}, {"entities", entities}}));
  const auto plan = request("GET", "memos/p/redaction/plan");
  expect_reply("route GET memos/:id/redaction/plan", plan);
  ASSERT_TRUE(plan);
  EXPECT_EQ((*plan)["entities"].size(), entities.size()) << plan->dump(1);
  const auto copy = request("POST", "memos/p/redaction/preview", document);
  expect_reply("route POST memos/:id/redaction/preview", copy);
  ASSERT_TRUE(copy);
  EXPECT_EQ((*copy)["text"].get<std::string>().find("alice@example.com"), std::string::npos) << copy->dump(1);
  (void)vtest::model_storage_root();
  expect_reply("route GET memos/:id/redaction/model", request("GET", "memos/p/redaction/model"));
}

// A recording speaker's tools as the page asks for them: the link to a person undone, and the
// excerpts offered for an enrolment where the recording's audio is not there to cut them from.
TEST_F(PageReplies, ARecordingSpeakersToolsCarryWhatThePageReads) {
  write_memo(wstest::memo("v", {{"revision", 1}, {"speaker_names", Value{{"SPEAKER_00", "Ann"}}},
                                {"speaker_identities", Value{{"SPEAKER_00", Value{{"displayName", "Ann"}, {"source", "user"}}}}},
                                {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"end", 9.0}, {"speaker", "SPEAKER_00"},
                                                                 {"text", "Hello there."}}})}}));
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  const auto unlinked = request("POST", "memos/v/speakers/SPEAKER_00/association", Value{{"speaker_id", nullptr}});
  expect_reply("route POST memos/:id/speakers/:speaker/association", unlinked);
  ASSERT_TRUE(unlinked);
  EXPECT_TRUE((*unlinked)["speaker_identities"]["SPEAKER_00"]["speakerId"].is_null()) << unlinked->dump(1);
  const auto samples = request("GET", "memos/v/speakers/SPEAKER_00/samples");
  expect_reply("route GET memos/:id/speakers/:speaker/samples", samples);
  ASSERT_TRUE(samples);
  EXPECT_EQ((*samples)["sourceReady"], false) << samples->dump(1);
}

// A value as the declaration says the page writes it in one segment of a route's path.
std::string path_segment(const std::string& value) {
  const std::string kept = core::json::member_text(core::json::member(core::json::member(contract().document(), "paths"), "segment"), "kept");
  std::string out;
  for (const unsigned char c : value) {
    if (kept.find(static_cast<char>(c)) != std::string::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The routes whose path carries a recording's speaker, asked as the page writes the path, for the
// speakers of a merged recording ("m<i>:<speaker>"): the router takes each segment back to the
// value and answers what the declaration says.
TEST_F(PageReplies, APathsSegmentsAreReadAsThePageWritesThem) {
  const Value& cases = core::json::member(core::json::member(contract().document(), "paths"), "cases");
  ASSERT_TRUE(cases.is_object() && !cases.empty());
  ASSERT_EQ(path_segment("m0:SPEAKER_00"), "m0%3ASPEAKER_00");
  for (const auto& [route, given] : cases.items()) {
    const std::string id = core::json::member_text(given, "id");
    const std::string speaker = core::json::member_text(given, "speaker");
    const auto line = [](double start, const char* who) {
      return Value{{"id", int(start)}, {"start", start}, {"end", start + 2.0}, {"speaker", who}, {"text", "Hello there."}};
    };
    write_memo(wstest::memo(id, {{"revision", 1}, {"merged", true},
                                 {"speaker_names", Value{{"m0:SPEAKER_00", "Ann"}, {"m1:SPEAKER_00", "Bo"}}},
                                 {"segments", Value::array({line(0.0, "m0:SPEAKER_00"), line(2.0, "m1:SPEAKER_00")})}}));
    ASSERT_EQ(route.rfind("route ", 0), 0u) << route;
    const std::string method = route.substr(6, route.find(' ', 6) - 6);
    std::string path = route.substr(route.find(' ', 6) + 1);
    path.replace(path.find(":id"), 3, path_segment(id));
    path.replace(path.find(":speaker"), 8, path_segment(speaker));
    const auto answer = request(method, path, core::json::member(given, "body"));
    ASSERT_TRUE(answer) << route << " as " << path << ": " << answer.error().message;
    const auto problems = contract().check("replies", route, *answer);
    EXPECT_TRUE(problems.empty()) << route << ":\n" << vtest::joined(problems) << answer->dump(1);
    if (method == "PATCH") {
      EXPECT_EQ(core::json::member(core::json::member(*answer, "speaker_names"), speaker),
                core::json::member(core::json::member(given, "body"), "name"))
          << answer->dump(1);
    }
  }
}

// A recording speaker's excerpts offered for an enrolment, from the recording's own audio, and the
// enrolment of the ones chosen, as the speaker actions answer them. No checked speaker model can
// be had here: its check and its embedding of the chosen ranges stand in for it.
TEST_F(PageReplies, ARecordingSpeakersExcerptsAndEnrolmentCarryWhatThePageReads) {
  const std::string id = core::new_uuid_v4();
  const fs::path wav = dir_.file("uploads/" + id + "/normalized.wav");
  fs::create_directories(wav.parent_path());
  auto made = vtest::run("/usr/bin/ffmpeg", {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                                             "sine=frequency=220:duration=40", "-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le",
                                             wav.string()});
  ASSERT_TRUE(made && made->exit_code == 0);
  const auto hash = core::sha256_file_hex(wav);
  ASSERT_TRUE(hash);
  write_memo(wstest::memo(id, {{"revision", 1}, {"speaker_names", Value{{"SPEAKER_00", "Ann"}}},
                               {"provenance", Value{{"speaker_diarization",
                                                     Value{{"turns", Value::array({Value{{"start", 0}, {"end", 40}, {"speaker", "SPEAKER_00"}}})},
                                                           {"audio_sha256", *hash}}}}},
                               {"segments", Value::array({Value{{"id", 0}, {"start", 0.0}, {"end", 40.0}, {"speaker", "SPEAKER_00"},
                                                                {"text", "Hello there, this is Ann speaking."}}})}}));
  speaker_enrollment::SpeakerWorkspace ws{ws_->writer(), ws_->data_dir() / workspace::kUploadsFolderName, ws_->voiceprint_key(),
                                          [] { return core::Result<bool>(true); },
                                          [](const fs::path&, const std::string& speaker, const std::vector<speaker_enrollment::SampleRange>& ranges)
                                              -> core::Result<speaker_enrollment::SampleEmbedding> {
                                            double seconds = 0;
                                            for (const auto& r : ranges) seconds += r.end - r.start;
                                            return speaker_enrollment::SampleEmbedding{speaker, std::vector<float>(192, 0.5F), seconds};
                                          }};
  const auto expect_reply = [&](const std::string& reply, const core::Result<Value>& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  const auto samples = speaker_enrollment::enroll_speaker(ws, id, "SPEAKER_00", "samples", "GET", Value());
  expect_reply("route GET memos/:id/speakers/:speaker/samples", samples);
  ASSERT_TRUE(samples);
  ASSERT_EQ((*samples)["sourceReady"], true) << samples->dump(1);
  ASSERT_FALSE((*samples)["samples"].empty()) << samples->dump(1);
  // Excerpts enough for an enrolment, as a person picks them.
  Value chosen = Value::array();
  double seconds = 0;
  for (const Value& sample : (*samples)["samples"]) {
    if (seconds >= 5.0 || seconds + sample["duration"].get<double>() > 30.0) continue;
    chosen.push_back(sample["id"]);
    seconds += sample["duration"].get<double>();
  }
  const auto enrolled = speaker_enrollment::enroll_speaker(
      ws, id, "SPEAKER_00", "enroll", "POST",
      Value{{"confirmed", true}, {"request_id", core::new_uuid_v4()}, {"revision", (*samples)["revision"]}, {"sample_ids", chosen},
            {"name", "Ann"}});
  expect_reply("route POST memos/:id/speakers/:speaker/enroll", enrolled);
  ASSERT_TRUE(enrolled);
  EXPECT_TRUE((*enrolled)["memo"]["speaker_identities"]["SPEAKER_00"].is_object()) << enrolled->dump(1);
}

// The workspace memory as its view asks for it: its sources (one no longer there), its facts with
// their evidence and a suggested conflict, and the view after a decision, a stop and a clear.
TEST_F(PageReplies, TheMemoryViewCarriesWhatThePageReads) {
  write_memo(wstest::memo("m1"));
  const auto expect_reply = [&](const std::string& reply, const workspace::Answer& answer) {
    ASSERT_TRUE(answer) << reply << ": " << answer.error().message;
    const auto problems = contract().check("replies", reply, *answer);
    EXPECT_TRUE(problems.empty()) << reply << ":\n" << vtest::joined(problems) << answer->dump(1);
  };
  expect_reply("route GET memory?space=", request("GET", "memory?space="));
  const Value chosen = Value::array({Value{{"memo_id", "m1"}, {"date", "2027-01-01"}}, Value{{"memo_id", "gone"}, {"date", ""}}});
  expect_reply("route PUT memory/sources", request("PUT", "memory/sources", Value{{"space", ""}, {"sources", Value::array({chosen[0]})}}));
  // Facts as an extraction leaves them, and a chosen recording removed since.
  const auto fact = [](const char* id, const char* text, const char* other) {
    return Value{{"category", "decision"}, {"conflicts", Value::array({Value{{"id", other}, {"reason", "Other month"}}})},
                 {"date", "2027-01-01"}, {"evidence", Value::array({Value{{"evidence_version", "m1:0"}, {"id", 0},
                                                                         {"source_memo_id", nullptr}, {"source_segment_id", nullptr},
                                                                         {"start", 0.0}, {"text", "hello"}}})},
                 {"extracted_at", "2027-01-01T04:00:00Z"}, {"id", id}, {"memo_id", "m1"}, {"segment_ids", Value::array({0})},
                 {"text", text}, {"title", "Memo m1"}};
  };
  write_record("memory", Value{{"id", "memory:"}, {"space", ""}, {"sources", chosen},
                               {"facts", Value::array({fact("f1", "Launch in May", "f2"), fact("f2", "Launch in June", "f1")})},
                               {"cache", Value::object()}, {"overrides", Value{{"f1", Value{{"state", "review"}}}}},
                               {"forgotten", Value::array()}, {"version", "v1"}, {"status", "ready"}, {"step", "Ready"},
                               {"error", ""}, {"progress", 100}, {"updated_at", "2027-01-01T04:00:00Z"}});
  const auto view = request("GET", "memory?space=");
  expect_reply("route GET memory?space=", view);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["facts"].size(), 2u) << view->dump(1);
  EXPECT_EQ((*view)["sources"].size(), 2u) << view->dump(1);
  expect_reply("route PATCH memory/fact", request("PATCH", "memory/fact", Value{{"space", ""}, {"id", "f2"}, {"action", "forget"}, {"old_id", ""}}));
  expect_reply("route POST memory/cancel", request("POST", "memory/cancel", Value{{"space", ""}}));
  expect_reply("route POST memory/clear", request("POST", "memory/clear", Value{{"space", ""}}));
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> matches(const fs::path& root, const std::string& extension, const std::regex& pattern,
                              bool skip_tests) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file() || entry.path().extension() != extension) continue;
    if (skip_tests && entry.path().string().find("/tests/") != std::string::npos) continue;
    const std::string text = read_file(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1].str());
  }
  return found;
}

// What the program offers the page, from its own tables: the commands of the command table, the
// rows of the voice_api route table and of the cloud routes, the cloud roles a model can be chosen
// for, the models the catalogue offers to download, and the lists the page offers to choose from.
// Each has its row in the declaration: the control of the page that reaches it (its view holds the
// call) or the reason none does. A row with neither, or with a control its view does not hold, is
// something a person cannot reach.
TEST_F(PageReplies, EveryCapabilityThePageIsOfferedHasAControlOrAReason) {
  const fs::path source(SOURCE_ROOT);
  std::set<std::string> offered;
  for (const commands::CommandSpec& c : commands::all_commands()) offered.insert("command " + std::string(c.name));
  const std::string routes = read_file(source / "client/app/workspace/router/route_table.cc");
  for (const std::regex& by : {std::regex(R"re(row\(\d+,\s*"([^"]+)")re"), std::regex(R"re(\{"[A-Z]+",\s*"[^"]+",\s*"([^"]+)",\s*\d+\})re")})
    for (std::sregex_iterator it(routes.begin(), routes.end(), by), end; it != end; ++it) offered.insert("route " + (*it)[1].str());
  const std::string cloud = read_file(source / "client/app/cloud_ai/commands.cc");
  const std::regex cloud_row(R"re(\bis\("([^"]+)",\s*"([A-Z]+)"\))re");
  for (std::sregex_iterator it(cloud.begin(), cloud.end(), cloud_row), end; it != end; ++it)
    offered.insert("route " + (*it)[2].str() + " " + (*it)[1].str());
  for (const char* role : cloud_ai::kTaskKeys) offered.insert("role " + std::string(role));
  // The catalogue as the Models view asks for it: every part that holds models to download.
  (void)vtest::model_storage_root();
  const auto view = model_catalog::catalog_view(app_setup::make_model_install_ports(app_));
  ASSERT_TRUE(view) << view.error().message;
  const auto is_model = [](const Value& v) { return v.is_object() && v.contains("id") && v.contains("size_bytes"); };
  if (core::json::member(*view, "speech").is_array() && !(*view)["speech"].empty()) offered.insert("model speech");
  for (const auto& [part, v] : core::json::member(*view, "ai").items())
    if (is_model(v) || (v.is_array() && !v.empty() && is_model(v[0]))) offered.insert("model ai." + part);
  const auto settings = request("GET", "settings");
  ASSERT_TRUE(settings) << settings.error().message;
  if (settings->contains("common_languages")) offered.insert("list settings common_languages");
  ASSERT_GT(offered.size(), 100u);

  const Value& rows = core::json::member(contract().document(), "capabilities");
  ASSERT_TRUE(rows.is_object());
  for (const std::string& name : offered) {
    const Value& row = core::json::member(rows, name);
    if (!row.is_object()) {
      ADD_FAILURE() << "the program offers the page \"" << name << "\" and the declaration has no row for it";
      continue;
    }
    const std::string view_file = core::json::member_text(row, "view");
    if (!core::json::member_text(row, "reason").empty() && view_file.empty()) continue;
    if (view_file.empty()) {
      ADD_FAILURE() << "\"" << name << "\": no control of the page reaches it and no reason is given (wanted: "
                    << core::json::member_text(row, "wanted") << ")";
      continue;
    }
    const fs::path file = source / "client/frontend/src/assets" / view_file;
    const std::string reaches = core::json::member_text(row, "reaches");
    EXPECT_TRUE(fs::is_regular_file(file) && !reaches.empty() && read_file(file).find(reaches) != std::string::npos)
        << "\"" << name << "\": " << view_file << " does not hold " << reaches << " (" << core::json::member_text(row, "how") << ")";
    // A list the page offers to choose from has something in it.
    if (const std::string member = core::json::member_text(row, "member"); !member.empty()) {
      const Value& list = core::json::member(*settings, member);
      EXPECT_TRUE(list.is_array() && !list.empty()) << "\"" << name << "\": the program offers nothing to choose: " << list.dump();
    }
  }
  for (const auto& [name, row] : rows.items())
    EXPECT_TRUE(offered.count(name)) << "\"" << name << "\" has a row but the program does not offer it";
}

// The program's sources outside its tests under `under`, each file's path and text.
std::vector<std::pair<std::string, std::string>> program_sources(const fs::path& under) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::recursive_directory_iterator(under)) {
    if (!entry.is_regular_file() || entry.path().string().find("/tests/") != std::string::npos) continue;
    const auto ext = entry.path().extension();
    if (ext == ".cc" || ext == ".h") files.emplace_back(entry.path().string(), read_file(entry.path()));
  }
  return files;
}

// The quoted words in every match's first group ("a" and "b" of `x ? "a" : "b"`), each with the
// first file that writes it.
std::map<std::string, std::string> written_words(const std::vector<std::pair<std::string, std::string>>& files,
                                                 const std::vector<std::regex>& writes) {
  std::map<std::string, std::string> words;
  const std::regex quoted(R"re("([a-z_]+)")re");
  for (const auto& [path, text] : files)
    for (const std::regex& write : writes)
      for (std::sregex_iterator it(text.begin(), text.end(), write), end; it != end; ++it) {
        const std::string said = (*it)[1].str();
        for (std::sregex_iterator w(said.begin(), said.end(), quoted); w != end; ++w) words.emplace((*w)[1].str(), path);
      }
  return words;
}

// Every word the program writes for a member with a declared list is in that list, and every
// listed word is one it writes: a recording's status wherever a memo is given one (an assignment,
// a new memo's members, a published step), and the recorder's phase.
TEST(PageContract, EveryWordTheProgramWritesForAListedMemberIsDeclared) {
  const fs::path app = fs::path(SOURCE_ROOT) / "client/app";
  struct Writers {
    const char* list;
    fs::path under;
    std::vector<std::regex> writes;
  };
  const std::vector<Writers> writers = {
      {"memo_status", app,
       {std::regex(R"re((?:\bmemo|\bmeta|\bcombined|\bnext|\(\*memo\))\["status"\]\s*=\s*([^;]+);)re"),
        std::regex(R"re(publish_(?:transcription_)?status\((?:[^;"]*?,\s*)?("[a-z_]+"))re"),
        std::regex(R"re(\{"folder_id",[^\n]*\},\s*\{"status",\s*("[a-z_]+")\})re")}},
      {"recording_phase", app / "recording",
       {std::regex(R"re(\bphase_\s*=\s*("[a-z_]+");)re"), std::regex(R"re(std::string phase\s*=\s*("[a-z_]+");)re")}},
  };
  for (const Writers& w : writers) {
    const Value& words = core::json::member(core::json::member(core::json::member(contract().document(), "shapes"), w.list), "words");
    ASSERT_TRUE(words.is_object()) << w.list << " has no declared words";
    const auto said = written_words(program_sources(w.under), w.writes);
    ASSERT_GE(said.size(), 5u) << w.list;
    for (const auto& [word, where] : said)
      EXPECT_TRUE(words.contains(word)) << w.list << ": the program writes \"" << word << "\" (" << where
                                        << ") and the declaration gives the page no words for it";
    for (const auto& [word, key] : words.items())
      EXPECT_TRUE(said.count(word)) << w.list << ": \"" << word << "\" is declared but the program never writes it";
  }
}

// Every event the page listens to is declared, and every declared event is one the program sends.
TEST(PageContract, ThePagesListenersAndTheProgramsEventsAreDeclared) {
  const fs::path source(SOURCE_ROOT);
  const auto declared_list = contract().names("events");
  const std::set<std::string> declared(declared_list.begin(), declared_list.end());
  ASSERT_FALSE(declared.empty());
  std::set<std::string> heard = matches(source / "client/frontend/src", ".js", std::regex(R"(listen\('([^']+)')"), false);
  // The main view's events, handed to the one reducer by name.
  const std::string events_js = read_file(source / "client/frontend/src/assets/events.js");
  const auto list_at = events_js.find("PROGRAM_EVENTS = [");
  ASSERT_NE(list_at, std::string::npos);
  const std::string list = events_js.substr(list_at, events_js.find(']', list_at) - list_at);
  const std::regex quoted(R"('([^']+)')");
  for (std::sregex_iterator it(list.begin(), list.end(), quoted), end; it != end; ++it) heard.insert((*it)[1].str());
  ASSERT_GT(heard.size(), 10u);
  for (const auto& name : heard) EXPECT_TRUE(declared.count(name)) << "the page listens to undeclared \"" << name << "\"";

  std::string program;
  for (const auto& entry : fs::recursive_directory_iterator(source / "client/app")) {
    if (!entry.is_regular_file() || entry.path().string().find("/tests/") != std::string::npos) continue;
    const auto ext = entry.path().extension();
    if (ext == ".cc" || ext == ".h") program += read_file(entry.path());
  }
  for (const auto& name : declared)
    EXPECT_NE(program.find("\"" + name + "\""), std::string::npos) << "\"" << name << "\" is declared but never sent";
}

// The page's own readers in headless Chromium, given payloads built from the same declaration
// behind a proxy that notes every read of a member it does not give.
TEST(PageContract, ThePagesReadersReadOnlyWhatIsDeclared) {
  const auto browser = frontend_test::chromium();
  if (!browser) GTEST_SKIP() << "chromium is not installed";
  vtest::TempDir dir;
  const fs::path contract_dir(CONTRACT_DIR);
  for (const fs::path& file : {contract_dir / "page_contract.json", contract_dir / "tests/page_readers.html",
                               contract_dir / "tests/page_readers_test.js"})
    fs::copy_file(file, dir.file(file.filename().string()));
  // The page posts its results once every case has run, however long a loaded machine takes.
  const auto text = frontend_test::run_page(*browser, dir.path(), "/__test/page_readers.html");
  ASSERT_TRUE(text) << text.error().message;
  auto results = core::json::parse(*text);
  ASSERT_TRUE(results && results->is_array()) << *text;
  EXPECT_GE(results->size(), 6u);
  for (const auto& r : *results)
    EXPECT_TRUE(core::json::is_true(core::json::member(r, "ok"))) << core::json::member_text(r, "name") << ": "
                                                                   << core::json::member_text(r, "detail");
}

}  // namespace

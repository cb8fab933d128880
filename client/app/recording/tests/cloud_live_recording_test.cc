// A recording whose live transcript comes from the cloud speech connection, end to end: the real
// live authorisation at start, the real live transcription worker running the cloud session
// against a stand-in WebSocket service (a real child on 127.0.0.1), and the stop finalizer's
// proof that exactly the saved audio was streamed and covered.
#include <gtest/gtest.h>
#include <poll.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "capture_callbacks/capture_callbacks.h"
#include "capture_callbacks/capture_library.h"
#include "cloud_ai/config.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/tables.h"
#include "cloud_speech/authorize.h"
#include "cloud_speech/runs.h"
#include "core/journal.h"
#include "core/process.h"
#include "inference_queue/inference_queue.h"
#include "platform/secret-store/secret_store.h"
#include "recorder_fixture_support.h"
#include "recording/memo_save.h"
#include "recording/transcription/cloud_live.h"
#include "recording/transcription/live_session.h"
#include "../../cloud_speech/tests/listen_peer.h"
#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace_database/record_store.h"

namespace {

using namespace std::chrono_literals;
namespace rt = recording::transcription;
using core::json::Value;

using CloudPeer = cloud_speech_test::ListenPeer;

// Holds what one cloud recording needs: a fake capture library, an in-memory secret store and a
// rig with the live services. A test calls make() first, which builds the rig and writes the cloud
// configuration, and then start(). The live callbacks reach the workspace through rig_, so they
// can run only once make() has assigned it.
class CloudLiveRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(rectest::bind_fake_capture(CAPTURE_FAKE_LIBRARY, fake_));
    fake_.reset();
    recording::capture::reset_failures_for_tests();
    recording::SaveServices services;
    // Saving a memo would otherwise set off automatic processing; the empty function keeps the
    // tests to the recording and its live transcript.
    services.start_automatic_processing = [] {};
    recording::set_save_services(std::move(services));
    store_ = std::make_shared<secret_store::MemoryStore>();
    cloud_ai::set_secret_store(store_);
    // "conn-c" is the reference that make() puts in the connection's key_ref. The key itself is a
    // distinctive text, so the tests can search records and files for it.
    ASSERT_TRUE(cloud_ai::store_connection_key("conn-c", "secret-key-123"));
  }
  // The rig goes first: the callbacks it was given use mu_ and emitted_, which are declared after
  // rig_ and would be destroyed before it if this were left to the fixture's destructor. The fake
  // and the global services are reset once the rig is gone.
  void TearDown() override {
    rig_.reset();
    fake_.reset();
    recording::set_save_services({});
    recording::set_capture_library(nullptr);
  }

  // Authorisation and the live start run the real code, while the model, locale and availability
  // answers are fixed. All the lambdas that capture the fixture look up rig_ when called, because
  // it is still null while the rig is being constructed with them.
  recording::LiveServices cloud_services() {
    recording::LiveServices live;
    live.batch_model = [] { return core::Result<std::string>(std::string("base.en")); };
    live.unavailable_reason = [](std::string_view) { return std::optional<std::string>(); };
    live.current_locale = [] { return std::string("en-US"); };
    // An authorisation error is passed on by TRY. An authorisation that succeeds without a record
    // becomes a JSON null, which is a different outcome from an error.
    live.authorize_cloud = [this](const Value& request) -> core::Result<Value> {
      auto record = TRY(cloud_asr::authorize_live_session(rig_->ws->writer(), request, "en"));
      return record ? std::move(*record) : Value(nullptr);
    };
    live.cloud_live_connection = [](storage::Connection&) { return core::Result<bool>(true); };
    live.start = [this](rt::LiveStartOptions options) {
      // Keeps a copy of the options before they are moved into the real start, so a test can see
      // whether a cloud configuration was handed over.
      starts_.push_back(options);
      rt::LiveEnvironment env;
      env.queue = inference_queue::InferenceQueue::create();
      env.run_cloud_session = rt::run_cloud_live_session;
      // An aliasing pointer with an empty owner: it points at the rig's writer but does not own
      // it, and releasing it deletes nothing. The rig must therefore outlive the live session.
      env.cloud_writer = std::shared_ptr<workspace_database::WorkspaceWriter>(std::shared_ptr<void>(), &rig_->ws->writer());
      // Events may come from the live worker's thread, so emitted_ is written and read under mu_.
      env.emit = [this](const std::string& event, const Value&) {
        std::lock_guard lock(mu_);
        emitted_.push_back(event);
      };
      return rt::start_live_transcription(std::move(env), std::move(options));
    };
    return live;
  }

  // Builds the rig and stores a configuration with one verified cloud model selected for live
  // transcription. `automatic` is the permission to submit without asking; with false, and no
  // confirmation given, authorisation refuses the cloud route.
  rectest::Rig& make(const std::string& base_url, bool automatic) {
    fake_.add_input("mic", "Microphone", 1, 48000, true);
    fake_.add_output("speakers", "Speakers", 1, 48000, true);
    recording::RecordingPreferences prefs;
    prefs.live_transcription = true;
    rig_ = std::make_unique<rectest::Rig>(dir_.path(), prefs, cloud_services());
    rig_->fake = fake_;
    // The writer stays locked until make() returns, so the tables and the configuration are in
    // place before a test can start a recording.
    auto guard = workspace_database::lock_writer(rig_->ws->writer());
    storage::Connection& c = guard.guard.connection();
    EXPECT_TRUE(cloud_ai::create_tables(c));
    EXPECT_TRUE(cloud_asr::open_runs_table(c));
    Value config = cloud_ai::load_cloud_config(c).value();
    Value connection = Value{{"id", "c"}, {"revision", "cr1"}, {"key_ref", "conn-c"}, {"protocol", "deepgram"},
                             {"base_url", base_url}};
    config["connections"] = Value::array({connection});
    config["models"] = vtest::json(R"([{"id":"im1","connection_id":"c","revision":"mr1","model_id":"nova-3","name":"Nova",
        "capabilities":["transcription_file","transcription_live"],
        "verified":{"transcription_file":{"state":"verified"},"transcription_live":{"state":"verified"}}}])");
    config["selections"]["global"]["transcription_live"] = Value{{"mode", "cloud"}, {"model_id", "im1"}};
    config["authorization"]["transcription_live"] = automatic;
    // The permitted destination repeats the ids and revisions of the connection (c, cr1) and the
    // model (im1, mr1, nova-3) set above. Change them together, or the permission no longer
    // describes the selected model.
    config["authorization_destinations"]["transcription_live"] =
        Value{{"connection_id", "c"}, {"model_id", "im1"}, {"connection_revision", "cr1"},
              {"provider_model_id", "nova-3"}, {"model_revision", "mr1"}};
    EXPECT_TRUE(cloud_ai::save_cloud_config(c, config));
    return *rig_;
  }

  // Waits for the devices to settle, then starts through the worker's action as a caller would. A
  // failed start is recorded as a test failure and gives an empty id, so callers assert that the
  // id is not empty before they go on.
  std::string start(rectest::Rig& rig) {
    EXPECT_TRUE(rig.settle_devices());
    auto started = rig.worker->handle_action("start", Value{{"return_session_id", true}});
    EXPECT_TRUE(started) << (started ? "" : started.error().message);
    if (!started || !started->is_object()) return {};
    return (*started)["session_id"].get<std::string>();
  }

  // The memo is stored under the session id. A failed lock, a failed lookup and a missing record
  // all give null, which is why the tests check is_object() before reading members.
  Value stored_memo(rectest::Rig& rig, const std::string& id) {
    auto writer = workspace_database::lock_writer_checked(rig.ws->writer());
    if (!writer) return nullptr;
    auto found = workspace_database::find_record(writer->connection(), "memo", id);
    return found && *found ? **found : Value(nullptr);
  }

  vtest::TempDir dir_;
  rectest::FakeCapture fake_{};
  std::unique_ptr<rectest::Rig> rig_;
  std::shared_ptr<secret_store::MemoryStore> store_;
  std::vector<rt::LiveStartOptions> starts_;
  std::mutex mu_;
  std::vector<std::string> emitted_;
};

TEST_F(CloudLiveRecording, TheLiveTranscriptComesFromThePeerAndIsProvenAtStop) {
  runtime_journal::ScopedCapture journal;
  CloudPeer peer;
  auto& rig = make(peer.url(), true);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  // One start with a cloud configuration shows that authorisation succeeded and its record reached
  // the live session.
  ASSERT_EQ(starts_.size(), 1u);
  ASSERT_TRUE(starts_[0].cloud_config);
  EXPECT_EQ((*starts_[0].cloud_config)["submission"], "automatic");
  // The session keeps the cloud intent without the key reference or the redaction policy, in its
  // file and in the state the page sees.
  rig.worker->publish_state();
  std::ifstream session_file(dir_.path() / "recording" / "active.json");
  const std::string session_text((std::istreambuf_iterator<char>(session_file)), std::istreambuf_iterator<char>());
  const Value intent = vtest::json(session_text)["cloud_audio_intent"];
  ASSERT_TRUE(intent.is_object()) << session_text;
  EXPECT_FALSE(intent.contains("key_ref")) << session_text;
  EXPECT_FALSE(intent.contains("redaction_policy")) << session_text;
  EXPECT_EQ(session_text.find("conn-c"), std::string::npos);
  // Without this flag the loop would pass even if no recording-state event had been sent at all.
  bool published = false;
  for (const auto& [event, payload] : rig.events) {
    if (event != "recording-state") continue;
    published = true;
    EXPECT_EQ(payload.dump().find("key_ref"), std::string::npos) << payload.dump();
    EXPECT_EQ(payload.dump().find("redaction_policy"), std::string::npos) << payload.dump();
  }
  EXPECT_TRUE(published);
  rig.record(3000, 0.4f, 0.2f);
  auto memo = rig.worker->handle_action("stop", Value{{"session_id", id}});
  ASSERT_TRUE(memo) << memo.error().message;
  // Checked as soon as the stop returns, while the finalizer may still be at work. The memo is
  // read again further down, after finalizer_complete, for the members that the finalizer adds.
  EXPECT_EQ(stored_memo(rig, id).dump().find("key_ref"), std::string::npos);

  std::vector<runtime_journal::Entry> complete;
  // The finalizer can finish after the stop has returned, so its journal event is polled for: 3000
  // tries of 10 ms, about 30 seconds at most.
  for (int i = 0; i < 3000 && complete.empty(); ++i) {
    complete = journal.sink().events_named("finalizer_complete");
    if (complete.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(complete.size(), 1u);
  const Value report = peer.report();
  // The peer saw the key itself, so the reference was resolved through the secret store when the
  // connection was made. The last text being CloseStream shows that the stream was ended in an
  // orderly way.
  EXPECT_EQ(report["authorization"], "Token secret-key-123");
  EXPECT_EQ(report["texts"].back(), "CloseStream");
  const Value stored = stored_memo(rig, id);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored["recording"]["cloud_live_complete"], true) << stored["recording"].dump();
  const Value& cloud = stored["recording"]["live_transcript"]["cloud"];
  EXPECT_EQ(cloud["complete"], true);
  EXPECT_EQ(cloud["segments"].size(), 3u);
  {
    std::lock_guard lock(mu_);
    EXPECT_NE(std::find(emitted_.begin(), emitted_.end(), "recording-transcript"), emitted_.end());
  }
  // The key is in no stored record.
  auto guard = workspace_database::lock_writer(rig.ws->writer());
  // The run's owner is the session id, the same id that the memo is stored under.
  auto runs = cloud_asr::list_runs_for_owner(guard.guard.connection(), id);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0]["status"], "complete");
  EXPECT_EQ((*runs)[0].dump().find("secret-key-123"), std::string::npos);
  EXPECT_EQ(stored.dump().find("secret-key-123"), std::string::npos);
  // Nor in any file of the data folder: database, journal, live transcript, audio.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path())) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("secret-key-123"), std::string::npos) << e.path();
  }
}

// A service that closes the stream abnormally ends only the cloud session: the recording goes on,
// stops and is saved, and its cloud transcript is not taken as complete.
TEST_F(CloudLiveRecording, AFailedCloudSessionLeavesTheRecordingRunning) {
  runtime_journal::ScopedCapture journal;
  CloudPeer peer({"--mode", "close-1011"});
  auto& rig = make(peer.url(), true);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  rig.record(3000, 0.4f, 0.2f);
  auto memo = rig.worker->handle_action("stop", Value{{"session_id", id}});
  ASSERT_TRUE(memo) << memo.error().message;
  // A session that ended while recording was put to rest then, its transcript kept for the save;
  // one that ends only at the stop is finished by the finalizer.
  if (!journal.sink().events_named("finalizer_handoff").empty()) {
    std::vector<runtime_journal::Entry> complete;
    for (int i = 0; i < 3000 && complete.empty(); ++i) {
      complete = journal.sink().events_named("finalizer_complete");
      if (complete.empty()) std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(complete.size(), 1u);
  }
  const Value stored = stored_memo(rig, id);
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(peer.report()["ended"], "closed-1011");
  using core::json::member;
  // Anything but true passes, since the transcript only has to be not marked complete. The
  // positive duration below shows that the audio was saved all the same.
  EXPECT_NE(member(member(stored, "recording"), "cloud_live_complete"), true) << stored.dump();
  ASSERT_TRUE(member(stored, "duration").is_number()) << stored.dump();
  EXPECT_GT(member(stored, "duration").get<double>(), 0.0);
}

// Without a confirmation or an automatic permission the cloud route is refused: nothing reaches
// the service and the recording goes on without a cloud session.
TEST_F(CloudLiveRecording, ARefusedAuthorisationSendsNothing) {
  runtime_journal::ScopedCapture journal;
  CloudPeer peer;
  auto& rig = make(peer.url(), false);
  const std::string id = start(rig);
  ASSERT_FALSE(id.empty());
  // The recorder may start a live session without a cloud configuration or start none; both are
  // fine here, and with none the loop has nothing to check.
  for (const auto& o : starts_) EXPECT_FALSE(o.cloud_config);
  rig.record(1000, 0.4f, 0.2f);
  ASSERT_TRUE(rig.worker->handle_action("stop", Value{{"session_id", id}}));
  const auto skipped = journal.sink().events_named("live_stopped");
  ASSERT_FALSE(skipped.empty());
  // The first live_stopped entry must carry the reason, so a refusal can be told apart in the
  // journal from a session that ran and ended.
  EXPECT_EQ(skipped[0].fields["reason_code"], "live_cloud_unavailable");
}

}  // namespace

// The speakers of a merged recording ("m0:SPEAKER_00") as the page reaches them: each path segment
// sent encoded, through the real command table, decoded by the router after the path is split.
#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app_context/application_context.h"
#include "app_runtime/built_services.h"
#include "app_runtime/service_state.h"
#include "app_setup/setup.h"
#include "app_setup/startup_flags.h"
#include "commands/dispatch.h"
#include "core/fs.h"
#include "core/uuid.h"
#include "shell/headless/headless_shell.h"
#include "shell/page_call.h"
#include "testing/temp_dir.h"
#include "workspace/open_steps.h"
#include "workspace/voice_api_path.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace {

using app::Json;
using namespace std::chrono_literals;

class MergedSpeakerPaths : public ::testing::Test {
 protected:
  MergedSpeakerPaths() : app_(shell_, data_.path()) {
    saved_steps_ = workspace::open_steps();
    app_setup::clear_database_open_blocked_for_tests();
    std::filesystem::create_directories(data_.path() / "mcp");
    app::register_built_services(app_);
    options_.steps = app_setup::built_setup_steps(app_);
    options_.steps->create_recording_service = nullptr;
    shell_.set_command_handler(
        [this](shell::CommandRequest r) { return commands::dispatch_command(app_, std::move(r)); });
    app_setup::StartupHandoff handoff;
    handoff.data_dir = data_.path();
    handoff.config_source = "defaults";
    handoff.config_reason_code = "remote_unavailable";
    handoff.instance_lock =
        core::fs::UniqueFd(::open((data_.path() / "mcp" / "instance.lock").c_str(), O_RDWR | O_CREAT, 0600));
    options_.socket_base = sockets_.path();
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    loop_ = std::thread([this, config = app_context::initial_window_configs(context).front(),
                         handoff = std::move(handoff)]() mutable {
      (void)shell_.run({config}, [&] {
        auto done = app_setup::setup_application(app_, std::move(handoff), options_);
        setup_ok_ = done.has_value();
        setup_done_ = true;
        return done;
      });
    });
    for (int i = 0; i < 2000 && !setup_done_; ++i) std::this_thread::sleep_for(2ms);
  }
  ~MergedSpeakerPaths() override {
    shell_.quit(0);
    loop_.join();
    app_.tasks.shutdown();
    workspace::set_open_steps(*saved_steps_);
    app_setup::clear_database_open_blocked_for_tests();
  }

  shell::CallOutcome voice_api(const std::string& method, const std::string& path, Json body = nullptr) {
    auto pending = shell_.invoke("main", "voice_api", Json{{"method", method}, {"path", path}, {"body", std::move(body)}});
    for (int i = 0; i < 2000 && !pending->outcome(); ++i) std::this_thread::sleep_for(2ms);
    auto outcome = pending->outcome();
    return outcome ? *outcome : shell::CallOutcome{false, "no answer"};
  }
  workspace::WorkspaceState& ws() { return *app_.state.get<app::Workspace>()->service; }
  Json memo() {
    auto locked = workspace_database::lock_writer(ws().writer());
    return workspace_database::load_record(locked.guard.connection(), "memo", id_).value();
  }

  // Stored as the merge composes it: each source's speakers under "m<i>:".
  void save_merged_recording() {
    auto locked = workspace_database::lock_writer(ws().writer());
    ASSERT_FALSE(locked.poisoned);
    Json segments = Json::array();
    for (auto [n, speaker] : {std::pair{1, "m0:SPEAKER_00"}, {2, "m1:SPEAKER_00"}})
      segments.push_back(Json{{"id", n}, {"start", n * 3.0}, {"end", n * 3.0 + 2}, {"speaker", speaker},
                              {"text", "Line " + std::to_string(n)}});
    ASSERT_TRUE(storage::save_memo(
        locked.guard.connection(),
        Json{{"id", id_}, {"title", "Combined"}, {"status", "ready"}, {"revision", 1}, {"merged", true},
             {"segments", segments},
             {"speaker_names", Json{{"m0:SPEAKER_00", "Speaker 1"}, {"m1:SPEAKER_00", "Speaker 2"}}}}));
  }

  vtest::TempDir data_;
  vtest::TempDir sockets_;
  shell::HeadlessShell shell_;
  app::App app_;
  app_setup::SetupOptions options_;
  std::shared_ptr<const workspace::OpenSteps> saved_steps_;
  std::thread loop_;
  std::atomic<bool> setup_done_{false};
  std::atomic<bool> setup_ok_{false};
  const std::string id_ = core::new_uuid_v4();
};

// As the page's encodeURIComponent writes it.
constexpr const char* kEncoded = "m0%3ASPEAKER_00";

TEST_F(MergedSpeakerPaths, AMergedRecordingsSpeakerIsRenamedLinkedAndOfferedForEnrolment) {
  ASSERT_TRUE(setup_ok_);
  save_merged_recording();
  const std::string speaker = "memos/" + id_ + "/speakers/" + kEncoded;

  auto renamed = voice_api("PATCH", speaker, Json{{"name", "Ann"}});
  ASSERT_TRUE(renamed.ok) << renamed.value.dump();
  EXPECT_EQ(memo()["speaker_names"]["m0:SPEAKER_00"], "Ann");
  EXPECT_EQ(memo()["speaker_names"]["m1:SPEAKER_00"], "Speaker 2");

  // Found: a person who has no voice samples yet is refused as such, and clearing the link is kept.
  auto person = voice_api("POST", "speakers", Json{{"name", "Ann Lee"}});
  ASSERT_TRUE(person.ok) << person.value.dump();
  auto linked = voice_api("POST", speaker + "/association",
                          Json{{"speaker_id", person.value["id"]}, {"use_person_name", true}});
  ASSERT_FALSE(linked.ok);
  EXPECT_EQ(linked.value, "Select an explicitly enrolled speaker");
  auto cleared = voice_api("POST", speaker + "/association", Json{{"speaker_id", nullptr}});
  ASSERT_TRUE(cleared.ok) << cleared.value.dump();
  EXPECT_EQ(memo()["speaker_identities"]["m0:SPEAKER_00"]["localSpeaker"], "m0:SPEAKER_00");
  EXPECT_EQ(memo()["speaker_identities"]["m0:SPEAKER_00"]["source"], "manual-clear");

  auto samples = voice_api("GET", speaker + "/samples");
  ASSERT_TRUE(samples.ok) << samples.value.dump();
  // Found: the enrolment goes on to ask for a preview of its excerpts.
  auto enrolled = voice_api("POST", speaker + "/enroll",
                            Json{{"confirmed", true}, {"request_id", "r1"}, {"revision", "no-such-preview"},
                                 {"name", "Ann"}, {"sample_ids", Json::array({"s1"})}});
  ASSERT_FALSE(enrolled.ok);
  EXPECT_EQ(enrolled.value, "Preview these excerpts before enrolling");
}

TEST_F(MergedSpeakerPaths, ASegmentThatDoesNotDecodeIsRefusedAndAnEncodedSlashStaysInItsSegment) {
  ASSERT_TRUE(setup_ok_);
  save_merged_recording();
  const std::string memo_path = "memos/" + id_ + "/speakers/";
  for (const char* bad : {"m0%3", "m0%zzSPEAKER_00", "m0%00", "m0%FF", "%"}) {
    auto refused = voice_api("PATCH", memo_path + bad, Json{{"name", "Ann"}});
    EXPECT_FALSE(refused.ok) << bad;
    EXPECT_EQ(refused.value, std::string(workspace::kInvalidRequestPath)) << bad;
  }
  // "m0/SPEAKER_00" is one segment, a speaker this recording does not have: never a route of its own.
  auto slash = voice_api("PATCH", memo_path + "m0%2FSPEAKER_00", Json{{"name", "Ann"}});
  EXPECT_FALSE(slash.ok);
  EXPECT_EQ(slash.value, "Recording speaker not found");
  auto slash_action = voice_api("GET", memo_path + "m0%2FSPEAKER_00/samples");
  EXPECT_FALSE(slash_action.ok);
  EXPECT_EQ(slash_action.value, "Recording speaker not found");
  EXPECT_EQ(memo()["speaker_names"]["m0:SPEAKER_00"], "Speaker 1");
  EXPECT_EQ(memo()["revision"], 1);
}

}  // namespace

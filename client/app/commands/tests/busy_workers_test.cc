// Command bodies that block for long (an assistant turn waiting for the model, a download) run on
// the blocking pool: with more of them under way than the runtime has task workers, the page's
// other commands, its workspace requests and a recording's start and stop are still answered.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_runtime/service_state.h"
#include "app_setup/recorder_service.h"
#include "app_setup/router_wiring.h"
#include "ask_ai_commands/ask_ai_commands.h"
#include "capture_callbacks/capture_callbacks.h"
#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "commands/voice_recording.h"
#include "core/oneshot.h"
#include "core/uuid.h"
#include "inference_queue/inference_queue.h"
#include "model_catalog/preferences.h"
#include "pipeline/ai_service.h"
#include "recorder_fixture_support.h"
#include "recording/recording_helpers.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"

namespace {

using app::Json;
using namespace std::chrono_literals;

// A reply the test waits for, bounded.
class AwaitedReply final : public shell::Reply {
 public:
  AwaitedReply() {
    auto [tx, rx] = core::make_oneshot<std::string>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }
  void resolve(std::string json_text) override { answer(std::move(json_text)); }
  void reject(std::string message) override { answer(core::fail(std::move(message))); }
  bool answered() const override { return answered_.load(); }
  core::Result<std::string> wait(std::chrono::seconds bound) { return rx_.wait(bound); }

 private:
  void answer(core::Result<std::string> result) {
    std::lock_guard lock(mu_);
    answered_ = true;
    tx_.send(std::move(result));
  }
  std::mutex mu_;
  std::atomic<bool> answered_{false};
  core::OneShotSender<std::string> tx_;
  core::OneShot<std::string> rx_;
};

class SilentChannel final : public shell::Channel {
 public:
  explicit SilentChannel(uint64_t id) : id_(id) {}
  uint64_t id() const override { return id_; }
  core::Status send(const Json&) override { return {}; }

 private:
  uint64_t id_;
};

class BusyWorkers : public ::testing::Test {
 protected:
  BusyWorkers() : app_(shell_, dir_.path()) {
    auto ws = workspace::Workspace::open(dir_.path() / "ws");
    EXPECT_TRUE(ws) << ws.error().message();
    workspace::router::manage_workspace(app_, std::move(*ws));
    app_.state.manage(std::make_shared<app::AskAiService>());
    ai_ = std::make_shared<pipeline::AiService>();
    app_.state.manage(ai_);
    ask_ai_commands::install_commands(app_);
    app_setup::install_router_commands(app_);
  }

  std::shared_ptr<AwaitedReply> send(std::string name, Json args) {
    shell::CommandRequest r;
    r.name = std::move(name);
    r.args = std::move(args);
    r.window_label = "main";
    auto reply = std::make_shared<AwaitedReply>();
    r.reply = reply;
    r.channel = [](const Json& arg) -> std::shared_ptr<shell::Channel> {
      if (!arg.is_object() || !arg.contains("__channel__")) return nullptr;
      return std::make_shared<SilentChannel>(arg.at("__channel__").get<uint64_t>());
    };
    EXPECT_TRUE(commands::dispatch_command(app_, std::move(r)));
    return reply;
  }

  std::shared_ptr<AwaitedReply> start_turn(int channel) {
    Json request{{"run_id", core::new_uuid_v4()},
                 {"question", "What did we decide?"},
                 {"model", model_catalog::default_ai_model(Json::object())},
                 {"history", Json::array()},
                 {"space", ""}};
    return send("voice_ask_ai_start", Json{{"request", request}, {"onEvent", "__CHANNEL__:" + std::to_string(channel)}});
  }

  // Bounded: the turns reach the queue within seconds or the test fails.
  bool wait_for_waiters(size_t count) {
    for (int i = 0; i < 5000; ++i) {
      if (ai_->inference()->waiting_count() >= count) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  // The page's recording command (action word and body), its answer parsed.
  core::Result<Json> record(std::string action, Json body) {
    auto text = TRY(send("voice_recording", Json{{"action", std::move(action)}, {"body", std::move(body)}})->wait(10s));
    return core::json::parse(text);
  }

  vtest::TempDir dir_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<pipeline::AiService> ai_;
};

TEST_F(BusyWorkers, TurnsWaitingForTheModelLeaveTheOtherCommandsAndWorkspaceRequestsAnswered) {
  // The model is busy elsewhere: every turn waits in the inference queue.
  auto busy = inference_queue::try_claim(ai_->inference(), inference_queue::LocalInference{}, false);
  ASSERT_TRUE(busy);
  std::vector<std::shared_ptr<AwaitedReply>> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(start_turn(10 + i));  // as many as the task workers
  const bool all_waiting = wait_for_waiters(4);

  auto listed = send("voice_api", Json{{"path", "memos?view=list"}, {"method", "GET"}, {"body", nullptr}});
  auto history = send("voice_assistant_history_load", Json::object());
  auto listed_answer = listed->wait(10s);
  auto history_answer = history->wait(10s);

  busy.reset();  // the turns go on and end (no model is installed here)
  for (auto& turn : turns) {
    auto ended = turn->wait(30s);
    EXPECT_TRUE(ended) << ended.error().message;
  }
  EXPECT_TRUE(all_waiting);
  ASSERT_TRUE(listed_answer) << listed_answer.error().message;
  EXPECT_NE(listed_answer->find("\"memos\""), std::string::npos) << *listed_answer;
  ASSERT_TRUE(history_answer) << history_answer.error().message;
  EXPECT_EQ(*history_answer, "null");
  app_.tasks.wait_idle();
}

TEST_F(BusyWorkers, ARecordingStartsAndStopsWhileFourSlowBodiesHoldTheirWorkers) {
  rectest::FakeCapture fake;
  ASSERT_TRUE(rectest::bind_fake_devices(CAPTURE_FAKE_LIBRARY, fake));
  // The recorder as the recording service builds it on the managed workspace, but asking the
  // devices of the capture library bound here: the program's query child would load the real one.
  std::shared_ptr<workspace::WorkspaceState> ws = app_.state.get<app::Workspace>()->service;
  auto front = std::make_shared<recording::RecorderFront>();
  recording::WorkerDeps deps;
  deps.workspace = &ws->database();
  deps.workspace_dir = ws->data_dir();
  deps.recording_dir = ws->data_dir() / "recording";
  std::filesystem::create_directories(deps.recording_dir);
  deps.front = front;
  deps.query_devices = [](const std::string&, const std::optional<std::string>&, bool) -> core::Result<Json> {
    return rectest::device_snapshot();
  };
  auto host = std::make_unique<recording::RecorderHost>(front, ws, std::make_unique<recording::RecorderWorker>(std::move(deps)));
  app_.state.manage(std::make_shared<recording::Recorder>(front));
  commands::handlers(app_).voice_recording = commands::voice_recording;  // as the program installs it

  auto busy = inference_queue::try_claim(ai_->inference(), inference_queue::LocalInference{}, false);
  ASSERT_TRUE(busy);
  std::vector<std::shared_ptr<AwaitedReply>> turns;
  for (int i = 0; i < 4; ++i) turns.push_back(start_turn(20 + i));
  ASSERT_TRUE(wait_for_waiters(4));

  // Until the worker has adopted its first device answer a start is refused with that reason.
  core::Result<Json> started = core::fail("not tried");
  for (int i = 0; i < 1000; ++i) {
    started = record("start", Json{{"return_session_id", true}});
    if (started || started.error().message != "device_query_failed") break;
    std::this_thread::sleep_for(10ms);
  }
  auto status = record("status", nullptr);
  std::vector<float> block(480, 0.5f);
  for (int i = 0; i < 30; ++i) {
    fake.push("mic", block.data(), int32_t(block.size()));
    std::this_thread::sleep_for(10ms);
  }
  auto memo = record("stop", nullptr);
  // Judged before the turns are let go: a failed ASSERT ends only this check, never the release.
  [&] {
    for (auto& turn : turns) EXPECT_FALSE(turn->answered());
    ASSERT_TRUE(started) << started.error().message;
    ASSERT_TRUE(started->is_object() && (*started)["session_id"].is_string()) << started->dump();
    const std::string id = (*started)["session_id"].get<std::string>();
    ASSERT_TRUE(status) << status.error().message;
    EXPECT_EQ((*status)["phase"], "recording") << status->dump();
    ASSERT_TRUE(memo) << memo.error().message;
    ASSERT_TRUE(memo->is_object()) << memo->dump();
    EXPECT_EQ((*memo)["id"], id) << memo->dump();
    auto duration = core::json::as_number((*memo)["duration"]);
    ASSERT_TRUE(duration) << memo->dump();
    EXPECT_GT(*duration, 0.2);
    // The microphone's blocks, not silence, reached the file.
    const auto samples = rectest::read_samples(recording::recording_audio_path(ws->data_dir(), id));
    ASSERT_FALSE(samples.empty());
    const auto loudest = std::ranges::max(samples, {}, [](int16_t v) { return std::abs(int(v)); });
    EXPECT_GT(std::abs(int(loudest)), 4000);
  }();

  busy.reset();
  for (auto& turn : turns) {
    auto ended = turn->wait(30s);
    EXPECT_TRUE(ended) << ended.error().message;
  }
  app_.tasks.wait_idle();
  host.reset();  // joins the worker before the capture library goes
  fake.reset();
  recording::set_capture_library(nullptr);
}

}  // namespace

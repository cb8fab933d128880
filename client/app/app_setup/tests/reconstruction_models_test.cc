// Conversation reconstruction as the program wires it: the recorder service started as at launch,
// the "llm" runtime package installed from a loopback mirror with our stand-in server, and a
// catalogue model whose weights file is the stand-in's script. A long pause between two recorder
// fragments then reaches the stand-in as a real child of ours, after the run has waited its turn on
// the program's inference queue; without an installed model the job waits for one.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app_runtime/app.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/pipeline_register.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/tests/runtime_mirror.h"
#include "asset_download/manifest.h"
#include "batch_asr/tests/batch_fixture.h"
#include "core/digest.h"
#include "diagnostic_startup/quit_decision.h"
#include "download_http/download_http.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/reconstruction/boundary_decision.h"
#include "external_recorder/reconstruction/job_records.h"
#include "external_recorder/reconstruction/reconstruction_control.h"
#include "external_recorder/recorder_controller.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_models/storage.h"
#include "shell/headless/headless_shell.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"
#include "app_setup/router_wiring.h"
#include "recorder_data_root.h"

namespace {

namespace fs = std::filesystem;
namespace rc = external_recorder::reconstruction;
using core::json::Value;
using namespace std::chrono_literals;

constexpr const char* kModel = "qwen3.5-4b";  // the default answer model of fresh preferences

// The model storage root is set once per process, by whichever test sets it first: ours when no
// other did; the runtime and the weights go below the one in force.
fs::path reconstruction_storage_root() {
  static const vtest::TempDir dir;
  local_ai_models::set_model_storage_root(dir.path());
  auto root = local_ai_models::model_storage_root();
  const fs::path path = root ? *root : fs::path(dir.path());
  std::error_code ec;
  fs::create_directories(path, ec);
  return path;
}

std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReconstructionModelsWiring : public ::testing::Test {
 protected:
  void SetUp() override {
    diagnostic_startup::quit_state().quit_in_progress.store(false);
    // The package download talks to 127.0.0.0/8 only, which may serve its manifest over HTTP.
    download_http::restrict_peers_to_loopback(true);
    asset_download::allow_loopback_http_manifest(true);
    (void)reconstruction_storage_root();
    app_ = std::make_unique<app::App>(shell_, data_.path());
    auto opened = workspace::Workspace::open(data_.path() / "workspace");
    ASSERT_TRUE(opened);
    state_ = workspace::router::manage_workspace(*app_, std::move(*opened));
    // As at launch: the processing service (and its inference queue) before the recorder service.
    ai_ = pipeline::install_processing_service(*app_, {});
    (void)vtest::fresh_recorder_library();
    ASSERT_TRUE(app_setup::start_recorder_service(*app_));
    controller_ = app_->state.get<external_recorder::RecorderController>();
    ASSERT_TRUE(controller_);
    document_ = app_->state.get<external_recorder::batches::ManagementDocument>();
    ASSERT_TRUE(document_);
    for (int i = 0; i < 500 && !document_->peek([](const Value& d) { return d; }); ++i)
      std::this_thread::sleep_for(10ms);
  }
  void TearDown() override {
    controller_.reset();
    document_.reset();
    if (app_) app_->tasks.shutdown();
    ai_.reset();
    app_.reset();
    asset_download::allow_loopback_http_manifest(false);
    download_http::restrict_peers_to_loopback(false);
  }

  // The stand-in server installed as the "llm" runtime package, as the settings install it.
  void install_runtime() {
    const std::string binary = read_file_text(FAKE_LLAMA_SERVER);
    mirror_.publish(vtest::make_zip({{"bin/", "", 0755, true}, {"bin/llama-server", binary, 0755}}));
    auto installed = local_ai_runtime_packages::install_runtime_package(
        local_ai_runtime_packages::RuntimeComponent::Llm, mirror_.request(reconstruction_storage_root()));
    ASSERT_TRUE(installed) << installed.error().message;
    ASSERT_TRUE(installed->installed);
  }

  // The catalogue model's weights file is the stand-in's script; the catalogue takes its digest.
  void install_model(const Value& script) {
    const std::string body = script.dump();
    weights_.emplace(kModel, "reconstruction-weights.gguf", body.size(), core::sha256_hex(body));
    auto entry = ask_ai_models::catalog_entry(kModel);
    ASSERT_TRUE(entry) << entry.error().message;
    auto path = ask_ai_models::weights_path(*entry);
    ASSERT_TRUE(path) << path.error().message;
    weights_path_ = *path;
    fs::create_directories(path->parent_path());
    fs::remove(path->string() + ".requests.jsonl");
    { std::ofstream(*path, std::ios::binary) << body; }
    auto verified = ask_ai_models::resolve_installed_model(kModel, ask_ai_models::always_continue());
    ASSERT_TRUE(verified) << verified.error().message;
  }

  // The chat requests the stand-in received.
  std::vector<Value> model_requests() {
    std::vector<Value> out;
    std::ifstream in(weights_path_.string() + ".requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Value::parse(line));
    return out;
  }

  // A transcribed recorder fragment awaiting reconstruction, with a qualified capture start.
  void add_fragment(const std::string& id, int64_t secs, double duration, const std::string& text) {
    const fs::path wav = batch_fixture::write_wav(data_.path() / (id + ".wav"), batch_fixture::tone(16000));
    Value memo{{"id", id},
               {"title", "Fragment " + id},
               {"status", "ready"},
               {"recorder_device_id", "D"},
               {"folder_id", "F"},
               {"asr_complete", true},
               {"segments", Value::array({Value{{"start", 0.0}, {"end", 1.0}, {"text", text}}})},
               {"recorder_capture_timing", {{"secs", secs}, {"qualified", true}}},
               {"duration", duration},
               {"source_path", wav.string()},
               {"revision", 1},
               {"deleted_at", nullptr},
               {"recorder_reconstruction_intent", {{"enabled", true}}},
               {"recorder_reconstruction", {{"state", "pending"}}}};
    auto guard = workspace_database::lock_writer_checked(state_->writer());
    ASSERT_TRUE(guard);
    ASSERT_TRUE(storage::save_memo(guard->connection(), memo));
  }

  core::Result<Value> act(std::string_view action, const Value& body = Value::object()) {
    return app_setup::run_recorder_command(*app_, action, body);
  }

  // Starts the folder's run; the heartbeat's automatic pass may have started it already.
  void start_run() {
    auto started = act("reconstruction/run", Value{{"device_id", "D"}, {"folder_id", "F"}});
    if (!started) {
      EXPECT_EQ(started.error().message, rc::kAlreadyRunningText);
    }
  }

  // The device's job view as the recorder state carries it.
  Value job_view() {
    return document_->read(
        [](const Value& d) { return core::json::member(core::json::member(d, "reconstruction"), "D"); });
  }
  bool running_shown() {
    return core::json::is_true(core::json::member(controller_->service()->state_snapshot(), "reconstruction_running"));
  }
  void wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  }

  vtest::TempDir data_;
  shell::HeadlessShell shell_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<workspace::WorkspaceState> state_;
  std::shared_ptr<pipeline::AiService> ai_;
  std::shared_ptr<external_recorder::RecorderController> controller_;
  std::shared_ptr<external_recorder::batches::ManagementDocument> document_;
  llama_fixture::RuntimeMirror mirror_;
  std::optional<ask_ai_models::ScopedCatalogFile> weights_;
  fs::path weights_path_;
};

TEST_F(ReconstructionModelsWiring, ALongPauseAsksTheInstalledModelAfterTheRunsQueueTurn) {
  ASSERT_NO_FATAL_FAILURE(install_runtime());
  const Value answer{{"decision", "continue"}, {"references", Value::array({"b"})}, {"reason", "same meeting"}};
  ASSERT_NO_FATAL_FAILURE(install_model(Value{{"reply", answer.dump()}}));
  add_fragment("a", 1'700'000'000, 60, "We start with the budget review today.");
  add_fragment("b", 1'700'000'000 + 60 + 900, 30, "Back to the budget after the break.");

  // Another local model user holds the queue: the run snapshots the model, then waits its turn.
  std::optional<inference_queue::Turn> other(inference_queue::acquire(ai_->inference()));
  start_run();
  wait_until([&] { return ai_->inference()->waiting_count() == 1; });
  ASSERT_EQ(ai_->inference()->waiting_count(), 1u);
  EXPECT_TRUE(controller_->reconstruction_running());
  EXPECT_TRUE(running_shown()) << controller_->service()->state_snapshot().dump();
  EXPECT_EQ(job_view()["status"], "deciding");
  EXPECT_TRUE(model_requests().empty());

  other.reset();
  wait_until([&] { return !controller_->reconstruction_running(); });
  ASSERT_FALSE(controller_->reconstruction_running());
  // The slot's end is published too.
  EXPECT_FALSE(running_shown());

  const Value view = job_view();
  // The decision was kept and its conversation merged into one recording.
  EXPECT_EQ(view["status"], "completed") << view.dump();
  EXPECT_EQ(view["group_count"], 1) << view.dump();
  ASSERT_TRUE(view["decisions"].is_array()) << view.dump();
  ASSERT_EQ(view["decisions"].size(), 1u) << view.dump();
  EXPECT_EQ(view["decisions"][0]["decision"], "continue");
  EXPECT_EQ(view["decisions"][0]["after_memo_id"], "a");
  EXPECT_EQ(view["decisions"][0]["before_memo_id"], "b");
  EXPECT_EQ(view["decisions"][0]["gap_seconds"], 900);
  EXPECT_EQ(view["model"], kModel);
  ASSERT_EQ(view["groups"].size(), 1u);
  EXPECT_EQ(view["groups"][0]["memo_ids"], Value::array({"a", "b"}));
  EXPECT_EQ(view["groups"][0]["status"], "merged") << view.dump();
  ASSERT_TRUE(view["groups"][0]["merged_id"].is_string()) << view.dump();
  {
    // The combined recording holds both fragments, and they point at it.
    auto guard = workspace_database::lock_writer_checked(state_->writer());
    ASSERT_TRUE(guard);
    auto merged = storage::load_memo(guard->connection(), view["groups"][0]["merged_id"].get<std::string>());
    ASSERT_TRUE(merged && *merged);
    EXPECT_EQ((**merged)["merged"], true);
    EXPECT_EQ((**merged)["recorder_reconstruction"]["original_ids"], Value::array({"a", "b"}));
    for (const char* id : {"a", "b"}) {
      auto source = storage::load_memo(guard->connection(), id);
      ASSERT_TRUE(source && *source) << id;
      EXPECT_EQ((**source)["merged_into"], Value::array({view["groups"][0]["merged_id"]})) << id;
      EXPECT_EQ((**source)["recorder_reconstruction"]["state"], "grouped") << id;
    }
  }

  // The question went to the stand-in child through its runtime, as a streamed, schema-bound chat.
  const std::vector<Value> requests = model_requests();
  ASSERT_EQ(requests.size(), 1u);
  const Value& body = requests[0]["body"];
  EXPECT_EQ(requests[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(body["model"], kModel);
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["response_format"]["json_schema"]["name"], "vesperlyn_boundary");

  // The stored job keeps the catalogue's snapshot of the model it asked.
  auto guard = workspace_database::lock_writer_checked(state_->writer());
  ASSERT_TRUE(guard);
  auto job = workspace_database::find_record(guard->connection(), rc::kJobKind, view["run_key"].get<std::string>());
  ASSERT_TRUE(job && *job);
  const Value& snapshot = (**job)["model_snapshot"];
  EXPECT_EQ(snapshot["id"], kModel);
  EXPECT_EQ(snapshot["file"], "reconstruction-weights.gguf");
  EXPECT_EQ(snapshot["sha256"], core::sha256_hex(Value{{"reply", answer.dump()}}.dump()));
  EXPECT_TRUE(snapshot["context_tokens"].is_number_unsigned());
  EXPECT_EQ((**job)["runtime_snapshot"]["owner"], "application-managed");
}

TEST_F(ReconstructionModelsWiring, ACancelWakesTheRunWaitingForItsQueueTurn) {
  ASSERT_NO_FATAL_FAILURE(install_runtime());
  const Value answer{{"decision", "continue"}, {"references", Value::array({"b"})}, {"reason", "same meeting"}};
  ASSERT_NO_FATAL_FAILURE(install_model(Value{{"reply", answer.dump()}}));
  add_fragment("a", 1'700'000'000, 60, "We start with the budget review today.");
  add_fragment("b", 1'700'000'000 + 60 + 900, 30, "Back to the budget after the break.");
  std::optional<inference_queue::Turn> other(inference_queue::acquire(ai_->inference()));
  start_run();
  wait_until([&] { return ai_->inference()->waiting_count() == 1; });
  ASSERT_EQ(ai_->inference()->waiting_count(), 1u);
  // The queue is still held by the other user: only the cancel's wake-up ends the wait.
  ASSERT_TRUE(act("reconstruction/cancel"));
  wait_until([&] { return !controller_->reconstruction_running(); });
  ASSERT_FALSE(controller_->reconstruction_running());
  EXPECT_EQ(job_view()["status"], "canceled") << job_view().dump();
  EXPECT_EQ(ai_->inference()->waiting_count(), 0u);
  EXPECT_TRUE(model_requests().empty());
}

TEST_F(ReconstructionModelsWiring, AnAnswerCutOffByItsBudgetLeavesTheJobWaitingForTheModel) {
  ASSERT_NO_FATAL_FAILURE(install_runtime());
  const std::string cut =
      "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"{\\\"decision\\\"\"}}]}\n\n"
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"length\"}]}\n\n"
      "data: [DONE]\n\n";
  ASSERT_NO_FATAL_FAILURE(install_model(Value{{"sse", cut}}));
  add_fragment("a", 1'700'000'000, 60, "We start with the budget review today.");
  add_fragment("b", 1'700'000'000 + 60 + 600, 30, "Back to the budget after the break.");
  start_run();
  wait_until([&] { return core::json::text_is(job_view()["status"], "waiting_for_model"); });
  const Value view = job_view();
  EXPECT_EQ(view["status"], "waiting_for_model") << view.dump();
  EXPECT_EQ(view["error"], rc::kOutputBudgetText);
  EXPECT_EQ(model_requests().size(), 1u);
  wait_until([&] { return !controller_->reconstruction_running(); });
  EXPECT_FALSE(running_shown());
}

TEST_F(ReconstructionModelsWiring, WithoutAnInstalledModelTheJobWaitsForOne) {
  add_fragment("a", 1'700'000'000, 60, "We start with the budget review today.");
  add_fragment("b", 1'700'000'000 + 60 + 600, 30, "Back to the budget after the break.");
  start_run();
  wait_until([&] { return core::json::text_is(job_view()["status"], "waiting_for_model"); });
  const Value view = job_view();
  EXPECT_EQ(view["status"], "waiting_for_model") << view.dump();
  EXPECT_TRUE(view["error"].is_null());
  EXPECT_EQ(view["model"], kModel);
  // Nothing was asked, and the queue was never held.
  EXPECT_EQ(ai_->inference()->holder(), nullptr);
  wait_until([&] { return !controller_->reconstruction_running(); });
  EXPECT_FALSE(running_shown());
}

}  // namespace

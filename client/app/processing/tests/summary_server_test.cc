// The summary stage as the program runs it: the "llm" runtime package installed from a loopback
// mirror, a catalogue model whose weights file is the stand-in server's script, and the program's
// own summary models, so that the stage starts the server as a real child of ours and stops it.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "analytics/tests/published_analytics.h"
#include "app_runtime/app.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "ask_ai_models/catalog.h"
#include "ask_ai_models/installed_models.h"
#include "ask_ai_runtime/child_registry.h"
#include "ask_ai_runtime/running_server_port.h"
#include "ask_ai_runtime/tests/runtime_mirror.h"
#include "asset_download/manifest.h"
#include "batch_asr/tests/batch_fixture.h"
#include "diagnostic_bridge/tests/bridge_capture.h"
#include "download_http/download_http.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime_packages/install.h"
#include "local_ai_runtime/tests/speech_server_fixture.h"
#include "pipeline/json_lookup.h"
#include "processing/local_transcriber.h"
#include "processing/processing_service.h"
#include "processing/summary_host.h"
#include "processing/tests/fake_admission_models.h"
#include "processing/tests/workspace_support.h"
#include "shell/headless/headless_shell.h"
#include "summaries/summary_store.h"
#include "testing/temp_dir.h"
#include "testing/zip.h"
#include "workspace/router/register.h"
#include "workspace_database/record_store.h"
#include "app_setup/router_wiring.h"

namespace summary_server_test {

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using pipeline::json_lookup::at;
using namespace batch_fixture;
using namespace std::chrono_literals;

constexpr const char* kMemo = "7a2e3d4c-5b6a-4978-8a7b-6c5d4e3f2a1b";
constexpr const char* kModel = "qwen3.5-4b";

// The model storage root is set once per process; each test keeps to its own files below it.
const fs::path& storage_root() {
  static const vtest::TempDir dir;
  static const fs::path root = [] {
    local_ai_models::set_model_storage_root(dir.path());
    return fs::path(dir.path());
  }();
  return root;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The live children of the program's registry.
std::vector<pid_t> live_children() {
  std::vector<pid_t> out;
  for (const auto& e : ask_ai_runtime::program_child_registry().entries())
    if (e.child) out.push_back(e.child->pid);
  return out;
}

class SummaryServerTest : public ::testing::Test, public speech_fixture::SpeechServerFixture {
 protected:
  SummaryServerTest() : app_(shell_, app_dir_.path()) {
    // The package download talks to 127.0.0.0/8 only, which may serve its manifest over HTTP.
    download_http::restrict_peers_to_loopback(true);
    asset_download::allow_loopback_http_manifest(true);
    auto opened = workspace::Workspace::open(ws_dir_.path());
    if (!opened) {
      ADD_FAILURE() << opened.error().message();
      return;
    }
    ws_ = workspace::router::manage_workspace(app_, std::move(*opened));
    processing_test::create_summary_tables(ws_->writer());
    model("small-q5_1", {{"answers", json::array({answer_of({segment(0.0, 2.0, " The launch moves to May.")})})}});
    processing_test::queue_speech_scans(*detector_, 4);
  }
  ~SummaryServerTest() override {
    if (service_) service_->shutdown();
    app_.tasks.shutdown();
    asset_download::allow_loopback_http_manifest(false);
    download_http::restrict_peers_to_loopback(false);
  }

  // The stand-in server installed as the "llm" runtime package, as the settings install it.
  void install_runtime() {
    const std::string binary = read_all(FAKE_LLAMA_SERVER);
    runtime_mirror_.publish(vtest::make_zip({{"bin/", "", 0755, true}, {"bin/llama-server", binary, 0755}}));
    auto installed = local_ai_runtime_packages::install_runtime_package(local_ai_runtime_packages::RuntimeComponent::Llm,
                                                                        runtime_mirror_.request(storage_root()));
    ASSERT_TRUE(installed) << installed.error().message;
    ASSERT_TRUE(installed->installed);
  }

  // The catalogue model's weights file is the stand-in's script; the catalogue takes its digest.
  void install_model(const json& script) {
    const std::string body = script.dump();
    weights_.emplace(kModel, "test-weights.gguf", body.size(), core::sha256_hex(body));
    auto entry = ask_ai_models::catalog_entry(kModel);
    ASSERT_TRUE(entry) << entry.error().message;
    auto path = ask_ai_models::weights_path(*entry);
    ASSERT_TRUE(path) << path.error().message;
    fs::create_directories(path->parent_path());
    fs::remove(path->string() + ".starts.jsonl");
    fs::remove(path->string() + ".requests.jsonl");  // "replies" count the chats of every start
    { std::ofstream(*path, std::ios::binary) << body; }
    // Verified once, as the model install does.
    auto verified = ask_ai_models::resolve_installed_model(kModel, ask_ai_models::always_continue());
    ASSERT_TRUE(verified) << verified.error().message;
  }

  // The program's processing service: its AI status and its summary models; speech is the fixture's.
  void install_service() {
    ai_ = pipeline::install_processing_service(app_, {});
    processing::ServiceParts parts;
    parts.identify_speakers = false;
    parts.data_root = data_.path();
    auto writer = [this]() -> workspace_database::WorkspaceWriter* { return &ws_->writer(); };
    parts.transcriber = std::make_shared<processing::RuntimeTranscriber>(*runtime, detector_, writer);
    // The speech model is the fixture's stand-in, not a catalogue download.
    parts.models = std::make_shared<processing_test::FakeModels>();
    // While the result is announced the stage still holds its server: what the status shows then.
    parts.events = [this](std::string_view event, const Value& payload) {
      if (event != "recording-result-ready" || at(payload, "/summary_id").is_null()) return;
      std::lock_guard lock(mu_);
      port_while_running_ = at(ai_->status_json(), "/ports/llm");
      children_while_running_ = live_children();
      notes_announced_ = payload;
    };
    service_ = processing::install(app_, ai_, std::move(parts));
  }

  void save_recording() {
    const fs::path wav = data_.path() / "memo.wav";
    write_wav(wav, tone(4 * 16000));
    Value memo{{"id", kMemo},         {"title", "Planning"},         {"status", "recorded"},
               {"revision", 2},       {"source_path", wav.string()}, {"segments", Value::array()}};
    processing_test::save_memo(ws_->writer(), memo);
  }
  Value load() { return processing_test::load_memo(ws_->writer(), kMemo); }
  // The starts the stand-in recorded beside its script.
  size_t starts() {
    auto entry = ask_ai_models::catalog_entry(kModel);
    if (!entry) return 0;
    auto path = ask_ai_models::weights_path(*entry);
    if (!path) return 0;
    std::ifstream in(path->string() + ".starts.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ++n;
    return n;
  }
  int64_t summaries_of_memo() { return processing_test::summary_documents_of(ws_->writer(), kMemo); }

  vtest::TempDir app_dir_, ws_dir_, data_;
  shell::HeadlessShell shell_;
  app::App app_;
  std::shared_ptr<workspace::WorkspaceState> ws_;
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  llama_fixture::RuntimeMirror runtime_mirror_;
  std::optional<ask_ai_models::ScopedCatalogFile> weights_;
  std::shared_ptr<pipeline::AiService> ai_;
  std::shared_ptr<processing::ProcessingService> service_;
  std::mutex mu_;
  Value port_while_running_;                   // guarded by mu_
  std::vector<pid_t> children_while_running_;  // guarded by mu_
  Value notes_announced_;                      // guarded by mu_
};

TEST_F(SummaryServerTest, TheStageStartsTheServerWritesTheNotesAndLeavesNoChild) {
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"The launch moves to May.","topic":"Launch"}]}],"title":"Launch plan"})";
  (void)storage_root();
  ASSERT_NO_FATAL_FAILURE(install_runtime());
  ASSERT_NO_FATAL_FAILURE(install_model({{"replies", json::array({notes, "- Ana books the venue", "## Launch"})}}));
  ASSERT_NO_FATAL_FAILURE(install_service());
  EXPECT_TRUE(at(ai_->status_json(), "/ports/llm").is_null());  // nothing runs before the summary
  ASSERT_NO_FATAL_FAILURE(save_recording());

  auto admitted = service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(service_->wait_idle(120s));

  const Value memo = load();
  EXPECT_EQ(at(memo, "/status"), "ready") << memo.dump();
  EXPECT_EQ(at(memo, "/step"), "Summary saved");
  EXPECT_EQ(at(memo, "/auto_processing/summary"), "complete");
  EXPECT_EQ(summaries_of_memo(), 1);
  EXPECT_EQ(starts(), 1u);  // one server for the whole summary

  std::vector<pid_t> children;
  {
    std::lock_guard lock(mu_);
    // The status reported the port of the server the stage started, and that server was a child.
    ASSERT_TRUE(port_while_running_.is_number_unsigned()) << port_while_running_.dump();
    EXPECT_GT(port_while_running_.get<uint64_t>(), 0u);
    children = children_while_running_;
    // The notes are announced with the memo's own values and the saved summary.
    EXPECT_EQ(at(notes_announced_, "/id"), kMemo);
    EXPECT_EQ(at(notes_announced_, "/title"), at(memo, "/title"));
    EXPECT_EQ(at(notes_announced_, "/revision"), at(memo, "/revision"));
    EXPECT_TRUE(notes_announced_.contains("folder_id"));
    EXPECT_EQ(at(notes_announced_, "/notes"), true);
    EXPECT_TRUE(at(notes_announced_, "/summary_id").is_string());
  }
  ASSERT_EQ(children.size(), 1u);
  service_->shutdown();
  // Stopped and reaped once the stage let go of it: no process, no zombie, no port in the status.
  EXPECT_NE(::kill(children[0], 0), 0);
  EXPECT_EQ(::waitpid(children[0], nullptr, WNOHANG), -1);
  EXPECT_TRUE(live_children().empty());
  EXPECT_FALSE(ask_ai_runtime::running_server_port().found);
  EXPECT_TRUE(at(ai_->status_json(), "/ports/llm").is_null());
}

TEST_F(SummaryServerTest, TheJobsTranscriptionAndSummaryReachTheDiagnosticBridgeAndAnalytics) {
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"The launch moves to May.","topic":"Launch"}]}],"title":"Launch plan"})";
  (void)storage_root();
  ASSERT_NO_FATAL_FAILURE(install_runtime());
  ASSERT_NO_FATAL_FAILURE(install_model({{"replies", json::array({notes, "- Ana books the venue", "## Launch"})}}));
  ASSERT_NO_FATAL_FAILURE(install_service());
  ASSERT_NO_FATAL_FAILURE(save_recording());
  diagnostic_bridge::testing::BridgeCapture bridge;
  analytics::testing::PublishedAnalytics analytics;
  host->preference = local_ai_runtime::BackendPreference::Cpu;  // a backend with a name

  auto admitted = service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;
  ASSERT_TRUE(service_->wait_idle(120s));
  ASSERT_EQ(at(load(), "/step"), "Summary saved");

  std::vector<std::string> seen;
  std::optional<std::string> task;
  for (const auto& e : bridge.events()) {
    if (e.input.module != "transcription" && e.input.module != "summary") continue;
    seen.push_back(e.input.module + "/" + e.input.event);
    EXPECT_EQ(e.input.correlation.memo_id, kMemo) << seen.back();
    if (!task) task = e.input.correlation.task_id;
    EXPECT_EQ(e.input.correlation.task_id, task) << seen.back();  // one job, one task
    if (e.input.module == "summary" && e.input.event == "succeeded") {
      EXPECT_EQ(e.input.field_values["kind"], "summary");
      EXPECT_EQ(e.input.field_values["revision"], at(load(), "/revision"));
      EXPECT_TRUE(e.plan.has_value());
    }
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"transcription/requested", "transcription/succeeded",
                                            "summary/requested", "summary/succeeded"}));
  ASSERT_TRUE(task && !task->empty());

  // Both tracked tasks of the job end once, as successes.
  std::vector<std::string> finished;
  for (const auto& f : analytics.sent("processing_finished")) {
    finished.push_back(f.value("task_type", "") + " " + f.value("outcome", ""));
    // The summary ran on the local server, the transcription on the speech server's backend.
    if (f.value("task_type", "") == "summary") {
      EXPECT_EQ(f.value("engine", ""), "llama") << f.dump();
    }
    if (f.value("task_type", "") == "transcription") {
      EXPECT_EQ(f.value("engine", ""), "whisper") << f.dump();
      EXPECT_EQ(f.value("model_id", ""), "unknown") << f.dump();  // not a catalogue name here
      EXPECT_EQ(f.value("backend", ""), "cpu") << f.dump();
    }
  }
  std::sort(finished.begin(), finished.end());
  EXPECT_EQ(finished, (std::vector<std::string>{"summary success", "transcription success"}));
}

// A local summary's estimate and the samples it records belong to the local models' backend
// setting, as the program's job host reads it.
TEST_F(SummaryServerTest, TheLocalSummaryEstimateTakesTheBackendSetting) {
  const fs::path settings = storage_root() / "local-models.json";
  ASSERT_NO_FATAL_FAILURE(install_service());
  processing::StoredSummaryEtaHistory history;
  processing::ServiceJobHost jobs(*service_, ws_->writer(), history);
  pipeline::ProcessingJob job;
  job.memo_id = kMemo;
  for (const char* backend : {"vulkan", "cpu"}) {
    SCOPED_TRACE(backend);
    { std::ofstream(settings) << Value{{"backend", backend}}.dump(); }
    EXPECT_EQ(pipeline::summary_eta_context_key(jobs, job, false).backend, backend);
  }
  fs::remove(settings);
  EXPECT_EQ(pipeline::summary_eta_context_key(jobs, job, false).backend, "auto");
}

// A runtime record whose program is gone, or whose backend is not the one the setting asks for,
// is no installed runtime: the summary waits for it instead of failing at the server's start.
TEST_F(SummaryServerTest, ARuntimeThatCannotRunHereParksTheSummaryAsWaitingForIt) {
  const std::string notes =
      R"({"sections":[{"heading":"Plan","points":[{"lines":[0],"text":"The launch moves to May.","topic":"Launch"}]}],"title":"Launch plan"})";
  const fs::path settings = storage_root() / "local-models.json";
  const fs::path llm_dir = local_ai_runtime_packages::component_dir(storage_root(),
                                                                    local_ai_runtime_packages::RuntimeComponent::Llm);
  struct Case {
    const char* name;
    bool remove_program;
    const char* backend_setting;
  };
  for (const Case& c : {Case{"program removed", true, nullptr}, Case{"another backend asked for", false, "vulkan"}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(llm_dir);
    ASSERT_NO_FATAL_FAILURE(install_runtime());
    ASSERT_NO_FATAL_FAILURE(install_model({{"replies", json::array({notes, "- Ana books the venue", "## Launch"})}}));
    if (c.remove_program) {
      auto status = local_ai_runtime_packages::installed_runtime(storage_root(),
                                                                 local_ai_runtime_packages::RuntimeComponent::Llm);
      ASSERT_TRUE(status && status->installed);
      fs::remove(status->executable);
    }
    if (c.backend_setting) { std::ofstream(settings) << Value{{"backend", c.backend_setting}}.dump(); }
    if (!service_) {
      ASSERT_NO_FATAL_FAILURE(install_service());
    }
    ASSERT_NO_FATAL_FAILURE(save_recording());

    auto admitted = service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true);
    ASSERT_TRUE(admitted) << admitted.error().message;
    ASSERT_TRUE(service_->wait_idle(120s));
    fs::remove(settings);

    const Value memo = load();
    EXPECT_EQ(at(memo, "/auto_processing/summary"), "waiting-model") << memo.dump();
    EXPECT_EQ(at(memo, "/error"), "") << memo.dump();
    EXPECT_EQ(at(memo, "/processing_request/mode"), "generate") << memo.dump();
    EXPECT_EQ(summaries_of_memo(), 0);
    EXPECT_EQ(starts(), 0u);
  }
}

TEST_F(SummaryServerTest, ACancelDuringTheServerStartEndsTheStartAndItsChild) {
  (void)storage_root();
  ASSERT_NO_FATAL_FAILURE(install_runtime());
  ASSERT_NO_FATAL_FAILURE(install_model({{"load_ms", 120000}}));  // loads far longer than the test runs
  ASSERT_NO_FATAL_FAILURE(install_service());
  ASSERT_NO_FATAL_FAILURE(save_recording());
  auto admitted = service_->submit(kMemo, "generate", Value{{"model", "small-q5_1"}}, true);
  ASSERT_TRUE(admitted) << admitted.error().message;

  // The cancel comes once the server has started and is loading: a child that has not yet
  // recorded its start (a slow machine) would make it a cancel before the start.
  std::vector<pid_t> children;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       (children.empty() || starts() == 0) && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(10ms))
    children = live_children();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_EQ(starts(), 1u);
  const auto cancelled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(ai_->cancel_registered(kMemo));
  ASSERT_TRUE(service_->wait_idle(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 30s);

  EXPECT_NE(at(load(), "/step"), "Summary saved");
  EXPECT_EQ(summaries_of_memo(), 0);
  EXPECT_EQ(starts(), 1u);  // a cancelled job starts no second server
  EXPECT_NE(::kill(children[0], 0), 0);
  EXPECT_EQ(::waitpid(children[0], nullptr, WNOHANG), -1);
  EXPECT_TRUE(live_children().empty());
}

}  // namespace

}  // namespace summary_server_test

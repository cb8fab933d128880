/*
 * Checks the JSON that models_state_json, download_state_json and record_download_progress produce
 * from settings, files on disk and progress reports. The tests share one process, one storage root
 * and the progress and startup-summary state kept in memory, so what one leaves behind the next
 * can see. Tests that write partial weights or runtime records therefore delete them at the end.
 * GoogleTest runs the tests of a suite in written order unless told to shuffle, and the last
 * ModelsState test relies on that.
 */
#include "ask_ai_models/models_state.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ask_ai_models/download_progress.h"
#include "ask_ai_models/installed_models.h"
#include "core/journal.h"
#include "local_ai_runtime/installed_runtime.h"
#include "testing/model_storage_root.h"

namespace ask_ai_models {
namespace models_state_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The storage root is requested for its effect alone, before any path is built from the entry. An
// unknown id records a failure and yields a default entry, so the helper never dereferences an
// empty result.
LocalModelEntry entry(std::string_view id) {
  (void)vtest::model_storage_root();
  auto e = catalog_entry(id);
  EXPECT_TRUE(e);
  return e ? *e : LocalModelEntry{};
}

// The returned pointer points into state, so state must outlive it and stay unchanged. A missing
// id adds a non-fatal failure and returns null, which callers have to check before they
// dereference.
const json* model_named(const json& state, std::string_view id) {
  // The const operator[] of nlohmann json requires an existing key, so contains has to be tested
  // first.
  if (!state.contains("models") || !state["models"].is_array()) {
    ADD_FAILURE() << "no models";
    return nullptr;
  }
  for (const auto& m : state["models"])
    if (m["id"] == std::string(id)) return &m;
  ADD_FAILURE() << "no " << id;
  return nullptr;
}

TEST(ModelsState, TheFirstBuildWritesTheStartupSummaryOnce) {
  (void)entry("qwen3.5-4b");
  // Makes the next build count as the first one, even if something in this process has built the
  // state before.
  reset_startup_summary();
  runtime_journal::ScopedCapture capture;
  // Empty settings exercise the defaults: the selected answer model comes out as qwen3.5-4b
  // without being named.
  auto state = models_state_json(json::object());
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)["selected_answer_model_id"], "qwen3.5-4b");
  EXPECT_EQ((*state)["runtime_ready"], false);
  // With no runtime installed the version is an empty string, not null.
  EXPECT_EQ((*state)["runtime_version"], "");
  ASSERT_EQ((*state)["models"].size(), 6u);
  EXPECT_EQ((*state)["models"][0]["id"], "gemma-4-e4b");

  auto outcomes = capture.sink().events_named("model_verify_outcome");
  // Fatal on purpose, since the lines below index outcomes 0 to 2. The order is part of the check:
  // runtime, then answer model, then embedding.
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].fields["verification_component"], "runtime");
  EXPECT_EQ(outcomes[0].fields["outcome"], "missing");
  // The runtime belongs to no model, so its outcome carries a null model_id.
  EXPECT_TRUE(outcomes[0].fields["model_id"].is_null());
  EXPECT_EQ(outcomes[1].fields["verification_component"], "answer");
  EXPECT_EQ(outcomes[1].fields["model_id"], "qwen3.5-4b");
  EXPECT_EQ(outcomes[1].fields["outcome"], "missing");
  EXPECT_EQ(outcomes[2].fields["verification_component"], "embedding");
  ASSERT_EQ(capture.sink().events_named("model_verify_started").size(), 1u);
  ASSERT_EQ(capture.sink().events_named("model_verify_finished").size(), 1u);
  EXPECT_EQ(capture.sink().events_named("model_verify_finished")[0].fields["stage"], "startup");

  // Emptying the sink separates the second build from the first. That build selects another model,
  // which shows that a changed selection does not bring the summary back.
  capture.sink().clear();
  ASSERT_TRUE(models_state_json(json{{"default_ai_model", "qwen3-8b"}}));
  EXPECT_TRUE(capture.sink().events_named("model_verify_outcome").empty());
  EXPECT_TRUE(capture.sink().events_named("model_verify_started").empty());
}

TEST(ModelsState, StatusesSayWhatEachModelCanDo) {
  (void)vtest::model_storage_root();
  auto state = models_state_json(json{{"default_ai_model", "qwen3-8b"}, {"ask_ai_experimental_multimodal", true}});
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_EQ((*state)["selected_answer_model_id"], "qwen3-8b");
  EXPECT_EQ((*state)["experimental_enabled"], true);
  const json* q8 = model_named(*state, "qwen3-8b");
  const json* q4 = model_named(*state, "qwen3.5-4b");
  const json* e4b = model_named(*state, "gemma-4-e4b");
  const json* e2b = model_named(*state, "gemma-4-e2b");
  // One null among the four pointers ends the test here, before the dereferences below.
  ASSERT_TRUE(q8 && q4 && e4b && e2b);
  EXPECT_EQ((*q8)["capabilities"], json::array({"ask_ai"}));
  EXPECT_EQ((*q8)["description"],
            "Ask AI only. This model did not pass the desktop summary source and action checks.");
  // JSON arrays compare in order, so summary has to come before ask_ai.
  EXPECT_EQ((*q4)["capabilities"], json::array({"summary", "ask_ai"}));
  EXPECT_TRUE((*q4)["description"].is_null());
  EXPECT_EQ((*q4)["error"], "Qwen3.5 4B · Q4_K_M is not installed");
  EXPECT_EQ((*e4b)["repository"], "google/gemma-4-E4B-it");
  // The reported size is one total of two parts: 2841481184 + 557368064 = 3398849248.
  EXPECT_EQ((*e2b)["size_bytes"], 2841481184ULL + 557368064ULL);
  ASSERT_TRUE(e2b->contains("download_bundle"));
  EXPECT_EQ((*e2b)["download_bundle"]["checking"], false);
  // A model without a bundle lacks the key altogether; a null value would fail this check.
  EXPECT_FALSE(q4->contains("download_bundle"));
  EXPECT_EQ((*state)["embedding"]["capabilities"], json::array({"retrieval"}));
  EXPECT_EQ((*state)["embedding"]["quality_status"], "retrieval_only");
  EXPECT_EQ((*state)["experimental_embedding"]["experimental"], true);
  EXPECT_EQ((*state)["experimental_embedding"]["runtime_ready"], false);
}

TEST(ModelsState, DownloadStates) {
  const auto e = entry("qwen3.5-9b");
  const fs::path partial = *weights_partial_path(e);
  // An ofstream creates the file but not its folders, so the parent has to exist first.
  fs::create_directories(partial.parent_path());
  // The temporary stream is closed at the end of this statement, so the single byte is on disk
  // before the state is read. That byte is the received_bytes of 1 expected below.
  std::ofstream(partial) << "x";
  auto saved = download_state_json(e, false);
  EXPECT_EQ(saved["message"], "Download saved");
  EXPECT_EQ(saved["received_bytes"], 1);
  EXPECT_EQ(saved["total_bytes"], e.size_bytes);
  // The verified flag outweighs the file: the full size is reported although the partial file
  // still holds one byte.
  auto verified = download_state_json(e, true);
  EXPECT_EQ(verified["message"], "Model weights verified");
  EXPECT_EQ(verified["received_bytes"], e.size_bytes);

  // A running report is shown as it stands; the next report replaces it.
  record_download_progress("qwen3.5-9b", 10, 100, "Downloading local model", true, std::nullopt);
  auto running = download_state_json(e, false);
  EXPECT_EQ(running["running"], true);
  EXPECT_EQ(running["received_bytes"], 10);
  EXPECT_EQ(running["phase"], "weights");
  // This report has ended, so its error is shown but its byte count is not: received_bytes is 1,
  // the size of the partial file, and not the reported 0.
  record_download_progress("qwen3.5-9b", 0, 5, "Downloading local model runtime", false, "boom");
  auto ended = download_state_json(e, false);
  EXPECT_EQ(ended["running"], false);
  EXPECT_EQ(ended["error"], "boom");
  EXPECT_EQ(ended["received_bytes"], 1);
  // Keeps later tests on the shared root from finding a saved download.
  fs::remove(partial);
}

TEST(DownloadProgress, PhasesAndWeightBytes) {
  // The phase is derived from the message text, whatever its letter case, so rewording a progress
  // message can change the phase.
  EXPECT_EQ(progress_phase("Downloading local model runtime"), "runtime");
  EXPECT_EQ(progress_phase("DOWNLOADING EXPERIMENTAL RUNTIME"), "runtime");
  EXPECT_EQ(progress_phase("Downloading multimodal projector"), "projector");
  EXPECT_EQ(progress_phase("Downloading local model"), "weights");
  // An id outside the catalogue has no known weight size, so the reported total of 70 stands in.
  // The message is about the runtime, so none of the 7 bytes count as weights.
  auto unknown = record_download_progress("not-a-model", 7, 70, "Downloading local model runtime", true, std::nullopt);
  EXPECT_EQ(unknown["weight_total_bytes"], 70);
  EXPECT_EQ(unknown["weight_received_bytes"], 0);
  // For a known model the weight total is 1280835840 and not the reported 70, while the 7 bytes
  // count because the phase is weights.
  auto weights = record_download_progress("qwen3.5-2b", 7, 70, "Downloading local model", true, std::nullopt);
  EXPECT_EQ(weights["weight_received_bytes"], 7);
  EXPECT_EQ(weights["weight_total_bytes"], 1280835840ULL);
  EXPECT_TRUE(weights["source"].is_null());
}

// Ready only when the record names a program that is there and built for the backend in use.
TEST(ModelsState, TheRuntimeIsReadyOnlyWhenItsPackageIsInstalled) {
  const fs::path dir = vtest::model_storage_root() / "local-ai-runtimes" / "llm";
  struct Case {
    const char* name;
    const char* backend;
    bool program;
    bool ready;
  };
  // The first two cases each spoil one condition of the last: the first has no program file, the
  // second names a different backend.
  const Case cases[] = {
      {"the program is gone", "cpu", false, false},
      {"built for another backend", "cuda", true, false},
      {"installed", "cpu", true, true},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder, so a program or record from the case before cannot
    // affect it.
    fs::remove_all(dir);
    fs::create_directories(dir / "v1");
    // The content is arbitrary: the ready case passes although these seven bytes match neither the
    // sha256 nor the size_bytes of the record.
    if (c.program) std::ofstream(dir / "v1" / "llama-server") << "program";
    local_ai_runtime::RuntimePackage package;
    package.component = local_ai_runtime::RuntimeComponent::Llm;
    package.platform = "linux";
    package.arch = "x86_64";
    package.backend = c.backend;
    package.version = "1.2.0";
    package.archive = "llm.zip";
    package.sha256 = std::string(64, 'a');
    package.size_bytes = 1;
    package.executable = "llama-server";
    // The record names the folder v1 relative to dir, so the program is looked for at
    // dir/v1/llama-server.
    ASSERT_TRUE(local_ai_runtime::write_current_runtime(dir, {package, "v1"}));
    auto state = models_state_json(json::object());
    ASSERT_TRUE(state) << c.name << ": " << state.error().message;
    EXPECT_EQ((*state)["runtime_ready"], c.ready) << c.name;
    // The record says 1.2.0 in all three cases, but the version is shown only when the runtime is
    // ready.
    EXPECT_EQ((*state)["runtime_version"], c.ready ? "1.2.0" : "") << c.name;
    const json* q4 = model_named(*state, "qwen3.5-4b");
    ASSERT_TRUE(q4);
    EXPECT_EQ((*q4)["runtime_ready"], c.ready) << c.name;
  }
  fs::remove_all(dir);
}

// Last: it breaks the runtime record for the rest of the run and then removes it.
TEST(ModelsState, ZzAnUnreadableRuntimeRecordFailsTheWholeState) {
  const fs::path dir = vtest::model_storage_root() / "local-ai-runtimes" / "llm";
  fs::create_directories(dir);
  // A damaged record is an error, unlike an absent one, which merely gives runtime_ready false as
  // in the first test.
  std::ofstream(dir / "current.json") << "{not json";
  auto state = models_state_json(json::object());
  ASSERT_FALSE(state);
  EXPECT_TRUE(state.error().message.starts_with("Invalid installed Local AI runtime metadata")) << state.error().message;
  fs::remove(dir / "current.json");
  // The limit turns verification work that does not end into a test failure instead of a hang.
  EXPECT_TRUE(wait_verification_idle(60s));
}

}  // namespace models_state_test
}  // namespace ask_ai_models

/*
 * Tests how batch_asr_readiness combines the model choice, the installed files and the download
 * state into one JSON answer. A fake source object starts out fully ready, and each test changes
 * only the answers it is about.
 */
#include "pipeline/asr_readiness.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using core::json::Value;

// The defaults describe an installed model and runtime. asked keeps the last model whose path was
// looked up, which shows that the reported model is also the one checked.
struct Sources final : AsrReadinessSources {
  std::optional<std::string> active;
  core::Result<std::string> effective = std::string("small-q5_1");
  core::Result<std::filesystem::path> model_path = std::filesystem::path("/models/ggml-small.bin");
  core::Result<std::optional<std::filesystem::path>> executable = std::optional<std::filesystem::path>("/rt/whisper-server");
  Value status = Value::object();
  std::string asked;
  std::optional<std::string> active_session_model() override { return active; }
  core::Result<std::string> effective_batch_model() override { return effective; }
  core::Result<std::filesystem::path> whisper_model_path(std::string_view m) override {
    asked = m;
    return model_path;
  }
  core::Result<std::optional<std::filesystem::path>> runtime_executable() override { return executable; }
  Value model_download_status(std::string_view) override { return status; }
  // The sizes add up to 100 + 23 = 123; the asset without "bytes" adds nothing.
  core::Result<Value> speech_model_entry(std::string_view) override {
    return Value{{"assets", {{{"bytes", 100}}, {{"bytes", 23}}, {{"file", "x"}}}}};
  }
};

TEST(BatchAsrReadiness, ModelInEffect) {
  Sources s;
  EXPECT_EQ(batch_asr_readiness(s)["model"], "small-q5_1");
  s.active = "large-v3-q5_0";
  EXPECT_EQ(batch_asr_readiness(s)["model"], "large-v3-q5_0");
  EXPECT_EQ(s.asked, "large-v3-q5_0");
  // An empty session model counts as none, so the effective model is asked next; as that fails
  // too, the built-in default is reported.
  s.active = "";
  s.effective = core::fail("poisoned lock: another task failed inside");
  EXPECT_EQ(batch_asr_readiness(s)["model"], "large-v3-turbo-q5_0");
}

TEST(BatchAsrReadiness, FirstErrorFound) {
  Sources ready;
  Value r = batch_asr_readiness(ready);
  EXPECT_EQ(r["ready"], true);
  EXPECT_EQ(r["asr_installed"], true);
  EXPECT_TRUE(r["error"].is_null());

  Sources no_model;
  no_model.model_path = core::fail("Whisper small-q5_1 model is not installed or failed verification; download it in Settings");
  // Model and runtime are both missing here, and the model's error is the one reported.
  no_model.executable = std::optional<std::filesystem::path>();
  r = batch_asr_readiness(no_model);
  EXPECT_EQ(r["ready"], false);
  EXPECT_EQ(r["asr_installed"], false);
  EXPECT_EQ(r["error"], "Whisper small-q5_1 model is not installed or failed verification; download it in Settings");

  Sources no_runtime;
  no_runtime.executable = std::optional<std::filesystem::path>();
  r = batch_asr_readiness(no_runtime);
  EXPECT_EQ(r["asr_installed"], true);
  EXPECT_EQ(r["error"], "Local ASR runtime is not installed; download it in Settings");
}

TEST(BatchAsrReadiness, DownloadMembersAndTheCatalogueSizeFallback) {
  Sources s;
  // A total of 0 counts as unknown, so the expected size falls back to the catalogue's 123.
  s.status = {{"running", true}, {"received_bytes", 40}, {"totalBytes", 0}, {"source", "mirror-b"}};
  Value r = batch_asr_readiness(s);
  EXPECT_EQ(r["downloading"], true);
  EXPECT_EQ(r["received_bytes"], 40);
  EXPECT_EQ(r["expected_bytes"], 123);
  EXPECT_EQ(r["source"], "mirror-b");
  // Both spellings of the received count are present and the camel-case one wins: 7, not 40.
  // Without "running" the download counts as stopped.
  s.status = {{"receivedBytes", 7}, {"received_bytes", 40}, {"total_bytes", 500}};
  r = batch_asr_readiness(s);
  EXPECT_EQ(r["downloading"], false);
  EXPECT_EQ(r["received_bytes"], 7);
  EXPECT_EQ(r["expected_bytes"], 500);
  EXPECT_TRUE(r["source"].is_null());
}

}  // namespace
}  // namespace pipeline

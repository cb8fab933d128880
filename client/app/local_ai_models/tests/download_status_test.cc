/*
 * Runs the status probe against real files in a temporary folder, using the built-in asset list
 * for the Whisper sizes. The fixture gives each test its own storage root and an empty Whisper
 * record, because both are shared by the whole process. Tests then place files of chosen sizes,
 * set the stored record where needed, and compare the returned copy with the record behind it.
 */
#include "local_ai_models/download_status.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "local_ai_models/whisper_models.h"
#include "testing/temp_dir.h"

namespace local_ai_models {
namespace {

namespace fs = std::filesystem;
namespace ad = asset_download;

constexpr const char* kModel = "large-v3-turbo-q5_0";

// Sparse files: the probe only reads sizes.
void sized(const fs::path& p, uint64_t bytes) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p) << ""; }
  // truncate grows the empty file to the wanted length without writing data, so sizes of several
  // gigabytes are quick to make. A failed ASSERT leaves only this helper; the calling test goes
  // on.
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(bytes)), 0);
}

class DownloadStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    // Goes straight to the asset download's setter, which accepts a new root for each test. The
    // setter in storage.h keeps the first root it was given and would leave later tests on an old
    // folder.
    ad::prepare::set_model_storage_root(dir.path());
    gemma = dir.path() / "models" / "gemma-4-e4b";
    whisper = dir.path() / "models" / "whisper";
    fs::create_directories(gemma);
    fs::create_directories(whisper);
    // Clears what an earlier test left in the shared record, above all a `running` flag, which
    // would switch the probe off.
    ad::update_whisper_download([](ModelDownloadTaskStatus& s) { s = ModelDownloadTaskStatus{}; });
  }
  // Clears the root, so that it does not go on naming this test's folder.
  void TearDown() override { ad::prepare::set_model_storage_root(std::nullopt); }

  // A failed request is reported here and replaced by empty states, so the test can go on to its
  // own checks.
  DownloadStates state() {
    auto s = whisper_download_state(kModel);
    EXPECT_TRUE(s) << s.error().message;
    return s.value_or(DownloadStates{});
  }

  vtest::TempDir dir;
  fs::path gemma, whisper;
};

// The folders exist but are empty: Whisper shows 0 bytes of the asset's size, Gemma 0 bytes of
// both files together, 4590807392 + 559874816 = 5150682208.
TEST_F(DownloadStatus, NothingOnDiskShowsTheAssetSizeAndAnEmptyGemma) {
  auto asset = ad::prepare::resolve_whisper_model_asset(kModel);
  ASSERT_TRUE(asset) << asset.error().message;
  const auto s = state();
  EXPECT_EQ(s.whisper.received_bytes, 0u);
  EXPECT_EQ(s.whisper.total_bytes, asset->bytes);
  EXPECT_EQ(s.gemma.received_bytes, 0u);
  EXPECT_EQ(s.gemma.total_bytes, kGemmaTotalBytes);
  EXPECT_EQ(s.gemma.message, "");
  const auto j = download_states_json(s);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["gemma"], nlohmann::json::parse(
                            R"({"running":false,"model":null,"receivedBytes":0,"totalBytes":5150682208,"progress":0.0,)"
                            R"("message":"","source":null,"phase":"","error":null})"));
  ASSERT_TRUE(j["whisper"].is_object());
  EXPECT_EQ(j["whisper"]["totalBytes"], asset->bytes);
  // Before any download the record has no step yet.
  EXPECT_EQ(j["whisper"]["phase"], "");
}

// Each row sets up one state of the Gemma folder and gives the bytes and message the probe must
// report.
TEST_F(DownloadStatus, GemmaProbeCountsTheProjectorOnlyAfterCompleteWeights) {
  const fs::path weights = gemma / std::string(kGemmaWeightsFile);
  const fs::path projector = gemma / std::string(kGemmaProjectorFile);
  // An empty optional means that the file is not created.
  struct Case {
    const char* what;
    std::optional<uint64_t> weights, weights_partial, projector, projector_partial;
    uint64_t saved;
    const char* message;
  };
  // The first row caps a partial of 5000000000 bytes at the weights' size. In the second, a
  // weights file of 1000 bytes is not complete, so the finished projector is ignored and only the
  // 10 bytes of the partial count.
  const Case cases[] = {
      {"weights partial larger than the model", {}, 5'000'000'000ULL, {}, {}, kGemmaWeightsBytes, "Download paused"},
      {"weights of another size, projector ignored", 1000, 10, kGemmaProjectorBytes, {}, 10, "Download paused"},
      {"weights complete, projector partial", kGemmaWeightsBytes, {}, {}, 1000, kGemmaWeightsBytes + 1000,
       "Download paused"},
      {"weights complete, no projector", kGemmaWeightsBytes, {}, {}, {}, kGemmaWeightsBytes, "Download paused"},
      {"both complete", kGemmaWeightsBytes, {}, kGemmaProjectorBytes, {}, kGemmaTotalBytes, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Wiped for each row, or files of the row before would be counted again.
    fs::remove_all(gemma);
    fs::create_directories(gemma);
    if (c.weights) sized(weights, *c.weights);
    // replace_extension changes the path it is called on, so it works on a copy and `weights`
    // keeps its name.
    if (c.weights_partial) sized(fs::path(weights).replace_extension("download"), *c.weights_partial);
    if (c.projector) sized(projector, *c.projector);
    if (c.projector_partial) sized(fs::path(projector).replace_extension("download"), *c.projector_partial);
    const auto s = state();
    EXPECT_EQ(s.gemma.received_bytes, c.saved);
    EXPECT_DOUBLE_EQ(s.gemma.progress, static_cast<double>(c.saved) / static_cast<double>(kGemmaTotalBytes));
    EXPECT_EQ(s.gemma.message, c.message);
  }
}

// Covers both sides of the model comparison: a record of another model is reset in the copy, one
// of the same model is only updated.
TEST_F(DownloadStatus, AWhisperPartialShowsPausedAndReplacesAnotherModelsRecord) {
  auto asset = ad::prepare::resolve_whisper_model_asset(kModel);
  ASSERT_TRUE(asset) << asset.error().message;
  // The partial's path is built from the asset's file name and size, so the test asks the same
  // helper for it.
  sized(partial_download_path(whisper, asset->file, asset->bytes), 1234);
  ad::update_whisper_download([](ModelDownloadTaskStatus& s) {
    s.model = "base";
    s.error = "disk full";
    s.message = "old";
  });
  auto s = state();
  EXPECT_EQ(s.whisper.model, kModel);
  EXPECT_EQ(s.whisper.received_bytes, 1234u);
  EXPECT_EQ(s.whisper.total_bytes, asset->bytes);
  EXPECT_EQ(s.whisper.message, "Download paused");
  EXPECT_EQ(s.whisper.phase, "weights");
  // "disk full" belonged to the other model, so it must not show beside this one's partial.
  EXPECT_FALSE(s.whisper.error);
  EXPECT_FALSE(s.whisper.source);
  // The stored record is left as it was.
  EXPECT_EQ(ad::whisper_download_status().model, "base");

  // The same model's record keeps its other members.
  ad::update_whisper_download([](ModelDownloadTaskStatus& r) { r.model = kModel; });
  s = state();
  // The error is still in the stored record because the first request reset only its copy. With
  // matching models it now comes through, while "old" is replaced by the paused message.
  EXPECT_EQ(s.whisper.error, "disk full");
  EXPECT_EQ(s.whisper.message, "Download paused");
}

// Follows one record through a start, a failure, a second start and a success.
TEST_F(DownloadStatus, ARunningDownloadIsReportedUnprobedAndFinishingClosesIt) {
  auto asset = ad::prepare::resolve_whisper_model_asset(kModel);
  ASSERT_TRUE(asset);
  sized(partial_download_path(whisper, asset->file, asset->bytes), 1234);
  // The record says 10 bytes while the partial on disk has 1234, so reading 10 below shows that
  // the probe was skipped.
  ASSERT_TRUE(ad::prepare::begin_whisper_download(kModel, 10, 100));
  auto s = state();
  EXPECT_TRUE(s.whisper.running);
  EXPECT_EQ(s.whisper.received_bytes, 10u);
  EXPECT_EQ(s.whisper.message, "Resuming model download");

  finish_whisper_download(std::string("network down"));
  auto stored = ad::whisper_download_status();
  EXPECT_FALSE(stored.running);
  // A failed download keeps the count it had reached.
  EXPECT_EQ(stored.received_bytes, 10u);
  EXPECT_EQ(stored.message, "Download paused");
  EXPECT_EQ(stored.error, "network down");

  ASSERT_TRUE(ad::prepare::begin_whisper_download(kModel, 50, 100));
  finish_whisper_download(std::nullopt);
  stored = ad::whisper_download_status();
  EXPECT_FALSE(stored.running);
  // The second start was at 50 of 100; success fills the count up to the total.
  EXPECT_EQ(stored.received_bytes, 100u);
  EXPECT_DOUBLE_EQ(stored.progress, 1.0);
  EXPECT_EQ(stored.message, "Model ready");
  EXPECT_FALSE(stored.error);
}

TEST_F(DownloadStatus, WithoutAStorageRootTheRequestFails) {
  // Undoes the root from SetUp. The Whisper record is not running, so the request goes on to look
  // up the models folder and returns that error.
  ad::prepare::set_model_storage_root(std::nullopt);
  auto s = whisper_download_state(kModel);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "Local model storage is not initialized");
}

}  // namespace
}  // namespace local_ai_models

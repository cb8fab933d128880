/*
 * Checks the JSON that the catalogue view shows for speech models and preferences. The tests put
 * the process-wide status records and the storage folder into a known state, call the view
 * functions directly and compare single members. Since that state is shared with other tests in
 * the executable, each speech test sets the records it depends on first.
 */
#include "model_catalog/catalog_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "asset_download/prepare/whisper_status.h"
#include "local_ai_models/whisper_models.h"

#include "model_catalog/install_table.h"
#include "model_documents/model_documents.h"
#include "testing/model_storage_root.h"

namespace model_catalog {
namespace {

using core::json::Value;

// Returns a pointer into `list`, so the list must outlive it. A missing entry or a non-list
// records a test failure and gives null, which callers assert on before dereferencing.
const Value* entry_named(const Value& list, std::string_view id) {
  if (!list.is_array()) {
    ADD_FAILURE() << "not a list";
    return nullptr;
  }
  for (const auto& e : list)
    if (e["id"] == std::string(id)) return &e;
  ADD_FAILURE() << "no " << id;
  return nullptr;
}

TEST(CatalogView, SpeechEntriesOfAFreshInstallation) {
  const auto root = vtest::model_storage_root();
  // The status is written by hand, without an install, to show that the entry's "download" member
  // comes from the install table.
  set_install_status("large-v3-turbo-q5_0", Value{{"running", true}, {"phase", "Preparing"}, {"received_bytes", 0}});
  SpeakerBundle unavailable{std::string("Speaker models are unavailable")};
  const Value list = speech_catalog_entries(model_documents::built_in_speech_models(), false,
                                            root / "models" / "whisper", unavailable);
  ASSERT_EQ(list.size(), 3u);
  const Value* turbo = entry_named(list, "large-v3-turbo-q5_0");
  ASSERT_TRUE(turbo);
  EXPECT_EQ((*turbo)["downloaded"], false);
  EXPECT_EQ((*turbo)["verification_error"], "Model is not downloaded");
  EXPECT_EQ((*turbo)["provides_speaker_labels"], false);
  EXPECT_EQ((*turbo)["supported"], true);
  EXPECT_EQ((*turbo)["size_bytes"], 574041195);
  EXPECT_EQ((*turbo)["download"]["phase"], "Preparing");
  EXPECT_EQ((*turbo)["download_bundle"],
            (Value{{"ready", false}, {"error", "Speaker models are unavailable"}, {"received_bytes", 0},
                   {"total_bytes", 574041195}}));

  // Of the bundle's members, 100 is the speaker total and 40 the part present. The model's own
  // 574041195 bytes are not on disk, so the sums expected below are 574041295 in total and 40
  // received.
  SpeakerBundle present{std::nullopt, 100, 40, false, std::nullopt};
  const Value with_speakers = speech_catalog_entries(model_documents::built_in_speech_models(), true, std::nullopt, present);
  const Value* again = entry_named(with_speakers, "large-v3-turbo-q5_0");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["download_bundle"]["total_bytes"], 574041195 + 100);
  EXPECT_EQ((*again)["download_bundle"]["received_bytes"], 40);
  EXPECT_EQ((*again)["runtime_ready"], true);
  // A ready runtime does not make the entry ready as long as the model and the speaker bundle are
  // not.
  EXPECT_EQ((*again)["ready"], false);
}

// A download left from an earlier run: the record is back at its defaults, the partial is on disk.
TEST(CatalogView, APartialLeftByAnEarlierRunShowsAsAPausedDownload) {
  const auto root = vtest::model_storage_root();
  const char* id = "small-q5_1";
  set_install_status(id, Value());
  asset_download::update_whisper_download([](asset_download::ModelDownloadTaskStatus& s) { s = {}; });
  auto asset = asset_download::prepare::resolve_whisper_model_asset(id);
  ASSERT_TRUE(asset) << asset.error().message;
  const auto folder = root / "models" / "whisper";
  std::filesystem::create_directories(folder);
  // The partial's name depends on the asset's file name and size, so the path is asked for rather
  // than spelled out here.
  const auto partial = local_ai_models::partial_download_path(folder, asset->file, asset->bytes);
  { std::ofstream(partial, std::ios::binary) << std::string(1000, 'x'); }
  const Value download = speech_download_status(id);
  // Removed before the assertions, since a fatal one leaves the test at once and would leave the
  // partial in the shared storage folder.
  std::filesystem::remove(partial);
  ASSERT_TRUE(download.is_object()) << download.dump();
  EXPECT_EQ(download["message"], "Download paused") << download.dump();
  EXPECT_EQ(download["receivedBytes"], 1000);
  EXPECT_EQ(download["totalBytes"], asset->bytes);
  EXPECT_EQ(download["phase"], "weights");
  EXPECT_EQ(download["running"], false);
}

TEST(CatalogView, PreferencesCarryTheDerivedBatchMembers) {
  const Value fixed = annotate_batch_model(Value{{"batch_model_override", "large-v3-q5_0"}}, "en");
  EXPECT_EQ(fixed["batch_model"], "large-v3-q5_0");
  EXPECT_EQ(fixed["batch_model_fixed"], true);
  EXPECT_EQ(fixed["batch_model_fallback"], false);
  // This id is no batch speech model, so the override is shown as null and the batch model does
  // not count as fixed.
  const Value ignored = annotate_batch_model(Value{{"batch_model_override", "qwen3.5-4b"}}, "en");
  EXPECT_TRUE(ignored["batch_model_override"].is_null());
  EXPECT_EQ(ignored["batch_model_fixed"], false);
}

}  // namespace
}  // namespace model_catalog

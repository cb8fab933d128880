#include "model_catalog/catalog_view.h"

#include <gtest/gtest.h>

#include "model_catalog/install_table.h"
#include "model_documents/model_documents.h"
#include "testing/model_storage_root.h"

namespace model_catalog {
namespace {

using core::json::Value;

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

  SpeakerBundle present{std::nullopt, 100, 40, false, std::nullopt};
  const Value with_speakers = speech_catalog_entries(model_documents::built_in_speech_models(), true, std::nullopt, present);
  const Value* again = entry_named(with_speakers, "large-v3-turbo-q5_0");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["download_bundle"]["total_bytes"], 574041195 + 100);
  EXPECT_EQ((*again)["download_bundle"]["received_bytes"], 40);
  EXPECT_EQ((*again)["runtime_ready"], true);
  EXPECT_EQ((*again)["ready"], false);
}

TEST(CatalogView, PreferencesCarryTheDerivedBatchMembers) {
  const Value fixed = annotate_batch_model(Value{{"batch_model_override", "large-v3-q5_0"}}, "en");
  EXPECT_EQ(fixed["batch_model"], "large-v3-q5_0");
  EXPECT_EQ(fixed["batch_model_fixed"], true);
  EXPECT_EQ(fixed["batch_model_fallback"], false);
  const Value ignored = annotate_batch_model(Value{{"batch_model_override", "qwen3.5-4b"}}, "en");
  EXPECT_TRUE(ignored["batch_model_override"].is_null());
  EXPECT_EQ(ignored["batch_model_fixed"], false);
}

}  // namespace
}  // namespace model_catalog

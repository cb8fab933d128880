/*
 * Tests catalogue lookup, the capability gate, model identity digests, the JSON forms, partial
 * download paths and the installed-file checks. Files are made at the exact catalogue size but
 * with meaningless content, so presence and size can pass while a digest cannot. Tests that put
 * full-size weights in the storage root remove them again, because later tests may expect the same
 * model to be absent. Journal assertions use a ScopedCapture opened just before the call under
 * test.
 */
#include "ask_ai_models/catalog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "ask_ai_models/installed_models.h"
#include "core/journal.h"
#include "local_ai_models/storage.h"
#include "model_inventories/inventories.h"
#include "model_documents/model_documents.h"
#include "testing/model_storage_root.h"

namespace ask_ai_models {
namespace {

namespace fs = std::filesystem;
using local_ai::CapabilityTier;

using vtest::model_storage_root;

// Writes one byte and then stretches the file with truncate, so a catalogue size of gigabytes
// needs hardly any real disk space where sparse files are supported. The inner braces end the
// stream first, so its byte is flushed before the size is set. Size 0 leaves an empty file.
void write_sized(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << "x"; }
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

// A failed lookup fails the test but still returns a blank entry, so the caller carries on without
// dereferencing an error.
LocalModelEntry entry(std::string_view id) {
  (void)model_storage_root();
  auto e = catalog_entry(id);
  EXPECT_TRUE(e) << (e ? "" : e.error().message);
  return e ? *e : LocalModelEntry{};
}

// The id list is compared in order as well as content, so adding, removing or moving a catalogue
// entry means updating it here.
TEST(Catalog, AgreesWithTheIntegrationManifestAndFindsEveryIdExactly) {
  EXPECT_FALSE(model_inventories::ask_ai_inventory_check().has_value())
      << model_inventories::ask_ai_inventory_check().value_or("");
  std::vector<std::string> ids;
  for (const auto& e : catalog_entries()) ids.emplace_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gemma-4-e4b", "gemma-4-e2b", "qwen3-8b", "qwen3.5-2b", "qwen3.5-4b",
                                           "qwen3.5-9b", "embeddinggemma-2", "qwen3-embedding-0.6b"}));
  for (const auto& e : catalog_entries()) {
    EXPECT_EQ(entry(e.id).sha256, e.sha256);
    // The embedding spec and the embedding role must come together: a spec on an answer model
    // fails here just as a missing one on an embedding model does.
    EXPECT_EQ(e.embedding_spec.has_value(), e.role == ModelRole::Embedding) << e.id;
    EXPECT_EQ(e.inference.backend, "llama-server");
  }
  // Lookup neither folds case nor trims: a capital Q or a trailing space is enough to make an id
  // unknown.
  for (std::string_view wrong : {"Qwen3.5-4b", "qwen3.5-4b ", "", "whisper"}) {
    auto e = catalog_entry(wrong);
    ASSERT_FALSE(e) << wrong;
    EXPECT_EQ(e.error().message, kUnknownModel);
  }
}

TEST(Catalog, AnInventoryMismatchFailsEveryLookupButNotTheProjectors) {
  // The check's recipe over a registry with one changed revision: the mismatch text.
  auto registry = registry_entries();
  registry[4].frontend_form["revision"] = "0000000000000000000000000000000000000000";
  // The check is handed both sides directly, the manifest text and the altered entries, so a
  // single differing revision must be enough to produce the mismatch text.
  auto text = model_inventories::check_ask_ai_inventory(model_documents::integration_manifest_text(), registry);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, model_inventories::kInventoryMismatchText);
  // Projectors never consult the check.
  auto p = projector_spec("gemma-4-e2b");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->file, "mmproj-gemma-4-E2B-it-Q8_0.gguf");
  EXPECT_EQ(p->size_bytes, 557368064u);
  // An answer model without a projector gets its own error, not the unknown-model one.
  auto none = projector_spec("qwen3.5-4b");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, kNoMultimodal);
}

// At the constrained tier qwen3-8b and qwen3.5-9b are refused while qwen3.5-4b passes. At the
// unsupported tier even the small qwen3.5-2b is refused, with a different message.
TEST(Catalog, TheCapabilityGateRefusesByTierAndJournalsEachRefusal) {
  struct Case {
    std::string_view id;
    CapabilityTier tier;
    std::string_view error;  // empty: passes
  };
  const Case cases[] = {
      {"qwen3-8b", CapabilityTier::Constrained, kNeedsCapableDevice},
      {"qwen3.5-9b", CapabilityTier::Constrained, kNeedsCapableDevice},
      {"qwen3.5-4b", CapabilityTier::Constrained, ""},
      {"qwen3.5-9b", CapabilityTier::Full, ""},
      {"gemma-4-e4b", CapabilityTier::Unsupported, kUnsupportedDevice},
      {"qwen3.5-2b", CapabilityTier::Unsupported, kUnsupportedDevice},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case keeps earlier refusals out, so the count of one below belongs
    // to this case alone.
    runtime_journal::ScopedCapture capture;
    auto gate = answer_model_capability_gate(c.id, "summary", [&] { return c.tier; });
    auto refused = capture.sink().events_named("answer_model_refused");
    if (c.error.empty()) {
      EXPECT_TRUE(gate) << c.id;
      EXPECT_TRUE(refused.empty());
      continue;
    }
    ASSERT_FALSE(gate) << c.id;
    EXPECT_EQ(gate.error().message, c.error);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].module, "local-ai");
    EXPECT_EQ(refused[0].fields["model"], std::string(c.id));
    EXPECT_EQ(refused[0].fields["stage"], "summary");
    EXPECT_EQ(refused[0].fields["capability_tier"],
              c.tier == CapabilityTier::Unsupported ? "unsupported" : "constrained");
    EXPECT_EQ(refused[0].fields["reason_code"], "capability-tier");
    EXPECT_EQ(refused[0].fields["outcome"], "blocked");
  }
  runtime_journal::ScopedCapture capture;
  // The role is judged before the device. An embedding model is turned away without the tier
  // callback being called, and nothing is journalled because this is not a capability refusal.
  bool asked = false;
  auto embedding = answer_model_capability_gate("qwen3-embedding-0.6b", "ask_ai", [&] {
    asked = true;
    return CapabilityTier::Full;
  });
  ASSERT_FALSE(embedding);
  EXPECT_EQ(embedding.error().message, kChooseManagedAnswerModel);
  EXPECT_FALSE(asked);
  EXPECT_TRUE(capture.sink().entries().empty());
}

TEST(Catalog, AnAnswerModelEntryIsNeverAnEmbeddingModel) {
  (void)model_storage_root();
  for (const auto& e : catalog_entries()) {
    auto answer = answer_model_entry(e.id);
    if (e.role == ModelRole::Embedding) {
      ASSERT_FALSE(answer) << e.id;
      EXPECT_EQ(answer.error().message, kChooseManagedAnswerModel) << e.id;
    } else {
      ASSERT_TRUE(answer) << e.id;
      EXPECT_EQ(answer->id, e.id);
    }
  }
  // The literal texts pin the wording itself; the loop above compares against the constant and
  // would not notice if that changed.
  auto embedding = answer_model_entry("qwen3-embedding-0.6b");
  ASSERT_FALSE(embedding);
  EXPECT_EQ(embedding.error().message, "Choose an application-managed answer model");
  // A prefix of a real id is unknown, not a near match.
  auto unknown = answer_model_entry("qwen3-embedding");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown local Ask AI model");
}

// The digests are pinned, so a change to anything that feeds them fails here and has to be
// deliberate.
TEST(Catalog, ModelIdentityGoldenVectors) {
  EXPECT_EQ(*model_identity_digest(entry("embeddinggemma-2")),
            "a56afcfd5bed15750bd0db91cb0403a4c0ed6666524a76bb4c7450bb48acf25a");
  EXPECT_EQ(*model_identity_digest(entry("qwen3-embedding-0.6b")),
            "f97a7027fc0fff75df9e282b61f693381cb3e71d81b9cf4f8e0e7d1f2efb55ea");
  auto changed = entry("qwen3-embedding-0.6b");
  // One step away from the catalogue's 1024 dimensions must already give another identity.
  changed.embedding_spec->dimensions = 1023;
  EXPECT_NE(*model_identity_digest(changed), "f97a7027fc0fff75df9e282b61f693381cb3e71d81b9cf4f8e0e7d1f2efb55ea");
  // Identity exists only for embedding models; an answer model gets an error instead of a digest.
  auto answer = model_identity_digest(entry("qwen3.5-4b"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kNoEmbeddings);
}

// Optional registry fields are left out when they do not apply, hence the contains checks, while
// the inference form keeps reasoning as an explicit null. The objects are const, so indexing them
// requires the key to exist.
TEST(Catalog, RegistryForms) {
  const auto e4b = list_models_json(entry("gemma-4-e4b"));
  EXPECT_EQ(e4b["repository"], "");
  EXPECT_EQ(e4b["existingManagedAsset"], true);
  EXPECT_EQ(e4b["assetSource"], "managed_gemma");
  const auto q8 = list_models_json(entry("qwen3-8b"));
  EXPECT_EQ(q8["summaryCapability"], "ask-ai-only-summary-validation-failed");
  EXPECT_FALSE(q8.contains("qualityTier"));
  EXPECT_FALSE(q8.contains("existingManagedAsset"));
  const auto emb = list_models_json(entry("qwen3-embedding-0.6b"));
  EXPECT_EQ(emb["role"], "embedding");
  EXPECT_EQ(emb["dimensions"], 1024);
  EXPECT_FALSE(emb.contains("qualityStatus"));
  EXPECT_EQ(inference_spec_json(entry("embeddinggemma-2").inference)["reasoning"], nullptr);
}

// The older name wins only if its file is larger than the appended one and no larger than the
// finished weights. With 10 bytes appended, an older file of 20 is chosen, while one of 0 or of
// the full size plus one is not.
TEST(Catalog, TheManagedAssetPrefersALargerOlderPartialThatFits) {
  const auto e = entry("gemma-4-e4b");
  const fs::path dir = model_storage_root() / "models" / "gemma-4-e4b";
  const fs::path appended = dir / "gemma-4-E4B-it-Q4_0.gguf.download";
  const fs::path older = dir / "gemma-4-E4B-it-Q4_0.download";
  // With neither file present, the appended name is the answer, so a new download starts there.
  EXPECT_EQ(*weights_partial_path(e), appended);
  write_sized(appended, 10);
  write_sized(older, 20);
  EXPECT_EQ(*weights_partial_path(e), older);
  EXPECT_EQ(partial_download_bytes(e), 20u);
  write_sized(older, 0);
  EXPECT_EQ(*weights_partial_path(e), appended);
  write_sized(older, e.size_bytes + 1);
  EXPECT_EQ(*weights_partial_path(e), appended);
  // Hub assets always use the appended name.
  const auto hub = entry("gemma-4-e2b");
  // The same 20-byte older file that won for the managed asset is ignored here.
  write_sized(model_storage_root() / "models" / "gemma-4-e2b" / "gemma-4-E2B-it-Q4_0.download", 20);
  EXPECT_EQ(weights_partial_path(hub)->filename(), "gemma-4-E2B-it-Q4_0.gguf.download");
  EXPECT_EQ(projector_partial_path("gemma-4-e2b")->filename(), "mmproj-gemma-4-E2B-it-Q8_0.gguf.download");
}

TEST(InstalledModels, PresenceAndSizeAreJudgedWithoutHashingAndTheE2bProjectorComesFirst) {
  const auto e = entry("qwen3.5-2b");
  auto missing = check_installed_files(e);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Qwen3.5 2B · Q4_K_M is not installed");
  const fs::path w = *weights_path(e);
  // One byte short is enough to be refused, and the message differs from the one for an absent
  // file.
  write_sized(w, e.size_bytes - 1);
  auto shorter = resolve_installed_model("qwen3.5-2b", always_continue());
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message, "Qwen3.5 2B · Q4_K_M is missing or has an unexpected size");
  EXPECT_FALSE(weights_file_present("qwen3.5-2b"));
  write_sized(w, e.size_bytes);
  EXPECT_TRUE(weights_file_present("qwen3.5-2b"));
  // False, not an error: the size is right but no digest has been recorded, and asking does not
  // start a hash.
  EXPECT_EQ(*check_installed_files(e), false);
  fs::remove(w);

  // The weights are not installed either, so getting the projector message shows which of the two
  // is looked at first.
  auto e2b = resolve_installed_model("gemma-4-e2b", always_continue());
  ASSERT_FALSE(e2b);
  EXPECT_EQ(e2b.error().message, kPrepareMultimodal);
  // The e4b projector is the caller's business: its weights are looked at directly.
  auto e4b = resolve_installed_model("gemma-4-e4b", always_continue());
  ASSERT_FALSE(e4b);
  EXPECT_EQ(e4b.error().message, "Gemma 4 E4B · Q4_0 is not installed");
  // The weights were removed above, so seeing "stop" instead of "is not installed" shows that the
  // callback is asked before the file, and that its error is passed on unchanged.
  auto stopped = resolve_installed_model("qwen3.5-2b", [] { return core::fail("stop"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stop");
}

TEST(InstalledModels, BackgroundVerificationRecordsAFailureUntilTheFileChanges) {
  const auto e = entry("embeddinggemma-2");
  const fs::path w = *weights_path(e);
  write_sized(w, e.size_bytes);  // zeros: the right size, the wrong digest
  runtime_journal::ScopedCapture capture;
  // The callback reports 0 live sessions, so the file really is hashed. The run is finished when
  // the call returns, which lets the journal be read straight away.
  run_verification({e}, [] { return uint64_t{0}; });
  auto outcomes = capture.sink().events_named("model_verify_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].fields["verification_component"], "embedding");
  EXPECT_EQ(outcomes[0].fields["outcome"], "failed");
  // 36 characters is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(outcomes[0].fields["attempt_id"].get<std::string>().size(), 36u);
  ASSERT_EQ(capture.sink().events_named("model_verify_finished").size(), 1u);
  auto check = check_installed_files(e);
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().message, "EmbeddingGemma 2 · Q8_0 failed SHA-256 verification; reinstall it");
  EXPECT_FALSE(verification_running());

  // Only the timestamps change, not the content. That is enough to drop the remembered failure,
  // and the file goes back to unverified.
  const timespec times[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, w.c_str(), times, 0), 0);
  EXPECT_EQ(*check_installed_files(e), false);
  fs::remove(w);
}

// With one live session the file is put off rather than judged. A deferral leaves no failure
// behind, so the check still answers false, meaning unverified, and a later run can take the file
// up.
TEST(InstalledModels, ALiveSessionDefersEveryFile) {
  const auto e = entry("qwen3.5-4b");
  write_sized(*weights_path(e), e.size_bytes);
  runtime_journal::ScopedCapture capture;
  run_verification({e}, [] { return uint64_t{1}; });
  auto outcomes = capture.sink().events_named("model_verify_outcome");
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].fields["outcome"], "deferred");
  EXPECT_EQ(*check_installed_files(e), false);
  EXPECT_FALSE(verification_running());
  fs::remove(*weights_path(e));
}

}  // namespace
}  // namespace ask_ai_models

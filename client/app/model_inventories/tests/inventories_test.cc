/*
 * Runs the inventory recipes on made-up or altered input to pin what they refuse, and on the
 * built-in documents to pin the data the program carries. The Ask AI tests keep their own copy of
 * the registry as rows, turn the rows into entries, and hand them to the check beside a manifest
 * that is unchanged or has one edit. Tests that look at journal events open a capture before they
 * run the check. The remaining tests cover the speech and licence inventories, the link lookup and
 * the diarisation package.
 */
#include "model_inventories/inventories.h"

#include <thread>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "model_documents/model_documents.h"
#include "model_inventories/publisher_data.h"
#include "testing/json.h"

namespace model_inventories {
namespace {

namespace json = core::json;
using json::Value;
using namespace model_documents;

// The local model registry as the local model runtime defines it, written out independently of
// the manifest so the check compares two separate copies.
struct Row {
  const char *id, *display, *variant, *repository, *source, *revision, *file;
  uint64_t bytes;
  // `tier` may be null; the form then has no "qualityTier" key.
  const char *sha256, *tier;
  // `summary` is read for answer models only, so its value in an embedding row has no effect.
  bool summary, visible;
};
// Row order matters. The answer models, rows 0 to 5, are compared with the manifest's list by
// position, and a test below picks rows by index: 3 is qwen3.5-2b and 7 is qwen3-embedding-0.6b.
const Row kRows[] = {
    {"gemma-4-e4b", "Gemma 4 E4B", "Q4_0", "", "managed_gemma", "b8093469224f83f5c38f691eb906c380e9e63114",
     "gemma-4-E4B-it-Q4_0.gguf", 4590807392,
     "a555b900214b477d8880e7832e0b8925e139b0159640036b09fe472b6f2097f2", "balanced", true, true},
    {"gemma-4-e2b", "Gemma 4 E2B", "Q4_0", "ggml-org/gemma-4-E2B-it-GGUF", "hugging_face",
     "64ef033dc9f85a88f88e70cceb0a7457366bea64", "gemma-4-E2B-it-Q4_0.gguf", 2841481184,
     "8e30dff3ac4c8434c49a7036fa15564bdbb6044e42bf04550bf1a096ad7e6a52", "low_spec", true, true},
    {"qwen3-8b", "Qwen3 8B", "Q4_K_M", "Qwen/Qwen3-8B-GGUF", "hugging_face",
     "7c41481f57cb95916b40956ab2f0b139b296d974", "Qwen3-8B-Q4_K_M.gguf", 5027783488,
     "d98cdcbd03e17ce47681435b5150e34c1417f50b5c0019dd560e4882c5745785", nullptr, false, false},
    {"qwen3.5-2b", "Qwen3.5 2B", "Q4_K_M", "unsloth/Qwen3.5-2B-GGUF", "hugging_face",
     "f6d5376be1edb4d416d56da11e5397a961aca8ae", "Qwen3.5-2B-Q4_K_M.gguf", 1280835840,
     "aaf42c8b7c3cab2bf3d69c355048d4a0ee9973d48f16c731c0520ee914699223", "low_spec", true, true},
    {"qwen3.5-4b", "Qwen3.5 4B", "Q4_K_M", "unsloth/Qwen3.5-4B-GGUF", "hugging_face",
     "e87f176479d0855a907a41277aca2f8ee7a09523", "Qwen3.5-4B-Q4_K_M.gguf", 2740937888,
     "00fe7986ff5f6b463e62455821146049db6f9313603938a70800d1fb69ef11a4", nullptr, true, true},
    {"qwen3.5-9b", "Qwen3.5 9B", "Q4_K_M", "unsloth/Qwen3.5-9B-GGUF", "hugging_face",
     "3885219b6810b007914f3a7950a8d1b469d598a5", "Qwen3.5-9B-Q4_K_M.gguf", 5680522464,
     "03b74727a860a56338e042c4420bb3f04b2fec5734175f4cb9fa853daf52b7e8", nullptr, true, false},
    {"embeddinggemma-2", "EmbeddingGemma 2", "Q8_0", "ggml-org/embeddinggemma-2-GGUF", "hugging_face",
     "bfcd298762cc34d0357ece5ebdd31791a3a374d8", "embeddinggemma-2-Q8_0.gguf", 309855456,
     "2188ac1deca4b77dffefd603c2776a9d76d9d74ec01841392982ebb840b09135", nullptr, false, false},
    {"qwen3-embedding-0.6b", "Qwen3 Embedding 0.6B", "Q8_0", "Qwen/Qwen3-Embedding-0.6B-GGUF", "hugging_face",
     "370f27d7550e0def9b39c1f16d3fbaa13aa67728", "Qwen3-Embedding-0.6B-Q8_0.gguf", 639150592,
     "06507c7b42688469c4e7298b0a1e16deff06caf291cf0a5b278c308249c3e439", nullptr, true, false},
};

// Derives from the id what a row does not hold: role, inference settings and vector settings. A
// new row whose id has neither embedding prefix becomes an answer model.
LocalModelRegistryEntry entry_of(const Row& r) {
  // The whole prefix has to match: "qwen3-8b" shares "qwen3-" with the second one but is still an
  // answer model.
  bool embedding = std::string_view(r.id).starts_with("embeddinggemma") ||
                   std::string_view(r.id).starts_with("qwen3-embedding");
  // The first letter tells the two embedding models apart: 'e' for embeddinggemma-2 gives 8192 for
  // all three sizes, 'q' for qwen3-embedding-0.6b gives 4096.
  Value inference = embedding
                        ? Value{{"backend", "llama-server"},
                                {"context_tokens", r.id[0] == 'e' ? 8192 : 4096},
                                {"batch_size", r.id[0] == 'e' ? 8192 : 4096},
                                {"ubatch_size", r.id[0] == 'e' ? 8192 : 4096},
                                {"chat_template", false},
                                {"reasoning", nullptr}}
                        : Value{{"backend", "llama-server"}, {"context_tokens", 16384}, {"batch_size", 512},
                                {"ubatch_size", 512},        {"chat_template", true},   {"reasoning", "off"}};
  // Has to equal the manifest's record in its keys as well as its values. One key too many or too
  // few fails the whole comparison; the order of the keys does not count.
  Value form{{"id", r.id},
             {"displayName", r.display},
             {"variant", r.variant},
             {"role", embedding ? "embedding" : "answer"},
             {"assetSource", r.source},
             {"repository", r.repository},
             {"revision", r.revision},
             {"file", r.file},
             {"bytes", r.bytes},
             {"sha256", r.sha256},
             {"inference", inference},
             {"choiceVisible", r.visible},
             {"license", "Apache-2.0"}};
  // The key is left out rather than set to null, because an object with a null member is not equal
  // to one without that member.
  if (r.tier) form["qualityTier"] = r.tier;
  if (embedding) {
    bool gemma = r.id[0] == 'e';
    form["dimensions"] = gemma ? 768 : 1024;
    form["pooling"] = gemma ? "mean" : "last";
    form["queryPrefix"] =
        gemma ? "task: search result | query: "
              : "Instruct: Given a question about meeting recordings, retrieve relevant transcript "
                "passages that answer the question\nQuery: ";
    form["preprocessingVersion"] = gemma ? "native-media-wav16k-png-jpeg-v1" : "snapshot-source-text-v1";
    form["pipelineVersion"] = gemma ? "supplementary-canonical-v1" : "ask-ai-embedding-v1";
  } else {
    // These keys belong to answer models only. Adding them to an embedding form would make it
    // differ from the manifest.
    form["qualityStatus"] = "local-validation-pending";
    form["summaryCapability"] = r.summary ? "supported" : "ask-ai-only-summary-validation-failed";
    // Among the rows only gemma-4-e4b has this source, so only its form gets the key.
    if (std::string_view(r.source) == "managed_gemma") form["existingManagedAsset"] = true;
  }
  // Role and settings both come from `embedding`, so every entry starts out consistent; a test
  // that needs a mismatch changes one of them afterwards.
  LocalModelRegistryEntry e{r.id, "llama-server", embedding, embedding, r.revision, std::nullopt, form};
  // Only the digest set here reaches the comparison, since the check writes the projector's file
  // name and size itself.
  if (std::string_view(r.id) == "gemma-4-e2b")
    e.projector = RegistryProjector{"mmproj-gemma-4-E2B-it-Q8_0.gguf", 557368064,
                                    "9406f99c16d68cda4f1f0552192dcc99021ea1fc6d2fd50b1dc3ccf30d04b292"};
  return e;
}

// Builds new entries on every call, so a test may alter its copy without touching what the next
// one gets.
std::vector<LocalModelRegistryEntry> registry() {
  std::vector<LocalModelRegistryEntry> out;
  for (const auto& r : kRows) out.push_back(entry_of(r));
  return out;
}

// The built-in manifest with one change made to its "desktopAskAI" member, keeping key order.
std::string manifest_with(const std::function<void(json::Ordered&)>& change) {
  // Parsed in written order so that a case which only moves keys really gives the check a
  // different text.
  auto doc = json::parse_ordered(integration_manifest_text());
  EXPECT_TRUE(doc.has_value());
  change((*doc)["desktopAskAI"]);
  return json::write_pretty(*doc);
}

TEST(AskAiInventoryCheck, PassesOnTheBuiltInManifestAndJournalsSuccess) {
  // Opened before the check runs, so that the event lands in this sink.
  runtime_journal::ScopedCapture capture;
  EXPECT_EQ(check_ask_ai_inventory(integration_manifest_text(), registry()), std::nullopt);
  auto events = capture.sink().events_named("inventory_validated");
  // Stops the test here on a wrong count, because events[0] is read next.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].module, "ask_ai");
  EXPECT_EQ(events[0].fields.at("stage"), "inventory");
  EXPECT_EQ(events[0].fields.at("outcome"), "success");
}

// Each case makes one edit to the manifest and leaves the registry alone. Edits that change a
// value or the order of a list must fail; edits that only move keys must pass.
TEST(AskAiInventoryCheck, ComparesListsInOrderAndObjectsByKeyAndValue) {
  struct Case {
    const char* name;
    std::function<void(json::Ordered&)> change;
    bool passes;
  };
  // The first case swaps two models without changing either, so position alone makes it fail. The
  // last one erases index 5, the sixth of six answer models: the five left still match, and the
  // length alone makes it fail.
  const Case cases[] = {
      {"answer models reordered",
       [](json::Ordered& ask) { std::swap(ask["answerModels"][0], ask["answerModels"][1]); }, false},
      {"projector keys reordered",
       [](json::Ordered& ask) {
         // Filled from the last key to the first, which gives the same members in the opposite
         // order.
         json::Ordered reversed = json::Ordered::object();
         auto& p = ask["gemmaE2bProjector"];
         for (auto it = p.rbegin(); it != p.rend(); ++it) reversed[it.key()] = it.value();
         // `p` is a reference into the manifest, so this replaces the record in place.
         p = reversed;
       },
       true},
      {"answer model keys reordered",
       [](json::Ordered& ask) {
         // The same reversal one level deeper, inside a list: the order of the list counts while
         // the order of keys within its elements does not.
         json::Ordered reversed = json::Ordered::object();
         auto& m = ask["answerModels"][2];
         for (auto it = m.rbegin(); it != m.rend(); ++it) reversed[it.key()] = it.value();
         m = reversed;
       },
       true},
      {"another default answer model", [](json::Ordered& ask) { ask["defaultAnswerModelId"] = "qwen3.5-9b"; },
       false},
      {"projector size changed", [](json::Ordered& ask) { ask["gemmaE2bProjector"]["bytes"] = 1; }, false},
      {"embedding missing", [](json::Ordered& ask) { ask.erase("embedding"); }, false},
      {"experimental embedding swapped",
       [](json::Ordered& ask) { ask["experimentalEmbedding"] = ask["embedding"]; }, false},
      {"one answer model fewer", [](json::Ordered& ask) { ask["answerModels"].erase(5); }, false},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps an earlier case's events out of the count of one expected
    // below.
    runtime_journal::ScopedCapture capture;
    auto result = check_ask_ai_inventory(manifest_with(c.change), registry());
    if (c.passes) {
      EXPECT_EQ(result, std::nullopt) << c.name;
      continue;
    }
    EXPECT_EQ(result, std::optional<std::string>(kInventoryMismatchText)) << c.name;
    auto events = capture.sink().events_named("inventory_validation_failed");
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].fields.at("reason_code"), "bundled-registry-mismatch");
    EXPECT_EQ(events[0].fields.at("stage"), "inventory");
  }
}

// Here the manifest stays as built in and one registry entry changes, so the refusal comes from
// the loop over the entries and not from the comparison.
TEST(AskAiInventoryCheck, RefusesARegistryEntryOfTheWrongBackendIdOrRole) {
  struct Case {
    const char* name;
    std::function<void(LocalModelRegistryEntry&)> change;
  };
  // The unknown id differs from a listed one only in its last letter, "qwen3.5-4B" against
  // "qwen3.5-4b", which shows that ids match by case.
  const Case cases[] = {
      {"backend", [](LocalModelRegistryEntry& e) { e.backend = "whisper-server"; }},
      {"unknown id", [](LocalModelRegistryEntry& e) { e.id = "qwen3.5-4B"; }},
      {"answer model with embedding settings",
       [](LocalModelRegistryEntry& e) { e.has_embedding_spec = true; }},
  };
  for (const auto& c : cases) {
    runtime_journal::ScopedCapture capture;
    auto reg = registry();
    // Index 3 is an answer model, so switching on its embedding settings gives role false with
    // settings true.
    c.change(reg[3]);
    EXPECT_EQ(check_ask_ai_inventory(integration_manifest_text(), reg),
              std::optional<std::string>(kInvalidRegistryText))
        << c.name;
    // No event of either kind: the check records only once it has compared, and it returned before
    // that.
    EXPECT_TRUE(capture.sink().entries().empty()) << c.name;
  }
  auto reg = registry();
  // The opposite mismatch, role true with settings false. It needs an embedding model, which the
  // cases above do not touch.
  reg[7].has_embedding_spec = false;  // an embedding model without its settings
  EXPECT_EQ(check_ask_ai_inventory(integration_manifest_text(), reg),
            std::optional<std::string>(kInvalidRegistryText));
}

TEST(AskAiInventoryCheck, AManifestThatDoesNotParseNamesTheParserMessage) {
  // The text ends after the colon, so it is not valid JSON.
  auto result = check_ask_ai_inventory("{\"desktopAskAI\":", registry());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->starts_with(kInvalidBundledInventoryPrefix)) << *result;
  // Being longer than the prefix proves that a parser message follows, without tying the test to
  // its wording.
  EXPECT_GT(result->size(), std::string_view(kInvalidBundledInventoryPrefix).size());
}

TEST(AskAiInventoryCheck, TheProductionCheckAgainstTheCataloguePassesOnceForEveryCaller) {
  // The starting text is not a result the check gives, so a slot that no thread wrote would fail
  // the comparisons below.
  std::vector<std::optional<std::string>> seen(8, std::string("unset"));
  std::vector<std::thread> threads;
  // The threads may race for the first use of the kept result. Each writes only its own element
  // and the vector is not resized meanwhile, so the writes need no lock.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = ask_ai_inventory_check(); });
  // All threads must have ended before `seen` is read.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(seen[0].has_value()) << seen[0].value_or("");
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
  // Compares addresses, not values: both calls have to refer to the one kept result.
  EXPECT_EQ(&ask_ai_inventory_check(), &ask_ai_inventory_check());
}

TEST(SpeechInventory, ThreeWhisperModelsWithTheirFilesAndIds) {
  const auto& models = built_in_speech_models();
  // Must hold before the loop below, which indexes three models.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(journal_speech_model_ids(),
            (std::vector<std::string>{"large-v3-turbo-q5_0", "large-v3-q5_0", "small-q5_1"}));
  struct Case {
    const char* file;
    uint64_t bytes;
    bool recommended;
  };
  // In inventory order, because the loop pairs rows and models by index.
  const Case files[] = {{"ggml-large-v3-turbo-q5_0.bin", 574041195, true},
                        {"ggml-large-v3-q5_0.bin", 1081140203, false},
                        {"ggml-small-q5_1.bin", 190085487, false}};
  for (size_t i = 0; i < 3; ++i) {
    const auto& asset = models[i].at("assets").at(0);
    EXPECT_EQ(asset.at("file"), files[i].file);
    EXPECT_EQ(asset.at("bytes"), files[i].bytes);
    EXPECT_TRUE(is_verifiable_sha256(asset.at("sha256").get<std::string>()));
    // The link has to contain the model's own revision: for the third model it ends in
    // "/resolve/", the revision and "/ggml-small-q5_1.bin". A link to a branch name, or one left
    // behind after a revision change, fails here.
    EXPECT_TRUE(asset.at("url").get<std::string>().ends_with(
        std::string("/resolve/") + models[i].at("revision").get<std::string>() + "/" + files[i].file));
    EXPECT_EQ(models[i].at("recommended"), files[i].recommended);
    EXPECT_EQ(models[i].at("role"), "batch");
    EXPECT_EQ(models[i].at("languages").size(), 9u);
  }
  // The key itself has to be absent; a null or empty rating would fail too.
  EXPECT_FALSE(models[1].contains("accuracy_rating"));
  EXPECT_EQ(models[1].at("quality_tier"), "accurate");
}

TEST(LicenseInventory, ListsTheFifteenManagedModelsAndFeedsTheJournalIdTest) {
  EXPECT_EQ(journal_licensed_model_ids().size(), 15u);
  EXPECT_EQ(model_license_inventory().at("schemaVersion"), 1);
  EXPECT_TRUE(is_known_journal_model_id("whisper-1"));  // listed by no inventory
  EXPECT_TRUE(is_known_journal_model_id("small-q5_1"));
  EXPECT_TRUE(is_known_journal_model_id("silero-vad-v6.2"));
  EXPECT_TRUE(is_known_journal_model_id("qwen3-embedding-0.6b"));
  // Ids match whole and by case: "whisper-2" is not accepted for its likeness to "whisper-1", nor
  // "Small-q5_1" for "small-q5_1".
  EXPECT_FALSE(is_known_journal_model_id("whisper-2"));
  EXPECT_FALSE(is_known_journal_model_id("Small-q5_1"));
  // Nine licence texts, and every licence a model names opens.
  EXPECT_EQ(model_license_inventory().at("licenses").size(), 9u);
  // Ties the two lists of the inventory together: a licence id that a model names but "licenses"
  // lacks, or whose link is refused, gives no link and fails here.
  for (const auto& model : model_license_inventory().at("models"))
    for (const auto& license : model.at("licenseIds")) {
      const std::string id = model.at("id").get<std::string>();
      // The string_view as first argument selects the overload that reads the built-in inventory;
      // the other takes a JSON value there.
      EXPECT_TRUE(model_source_link(std::string_view(id), "license", license.get<std::string>())) << id << " " << license;
    }
}

TEST(ModelSourceLink, ReturnsOnlyHttpsLinksOfTheRightSection) {
  Value inventory = vtest::json(R"({
    "licenses": [{"id":"mit","url":"https://example.test/mit"},{"id":"old","url":"http://example.test/old"}],
    "models": [{"id":"m","licenseIds":["mit","old"],"distribution":{"url":"https://example.test/d"},
                "upstream":{"url":"ftp://example.test/u"}},
               {"id":"n","licenseIds":[],"distribution":{"url":5}},
               {"id":"c","distribution":{"url":"https://example.test/a\u0007b"},"upstream":{"url":"https://example.test/\u0085"}}]})");
  struct Case {
    const char *model, *section, *license;
    std::optional<std::string> expected;
  };
  // The refusals happen at different steps. "x" finds no model, "other" names no known section,
  // and the number 5 is found but is not text.
  const Case cases[] = {
      {"m", "license", "mit", "https://example.test/mit"},
      {"m", "license", "old", std::nullopt},  // http links are never opened
      {"n", "license", "mit", std::nullopt},  // not among the model's licences
      {"m", "distribution", "", "https://example.test/d"},
      {"m", "upstream", "", std::nullopt},
      {"n", "distribution", "", std::nullopt},
      {"m", "other", "", std::nullopt},
      {"x", "distribution", "", std::nullopt},
      {"c", "distribution", "", std::nullopt},  // a control character
      {"c", "upstream", "", std::nullopt},      // a C1 control character
  };
  for (const auto& c : cases)
    EXPECT_EQ(model_source_link(inventory, c.model, c.section, c.license), c.expected);
  // The built-in inventory links each model to its publisher and licence texts.
  const Case built_in[] = {
      {"qwen3.5-4b", "distribution", "", "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF"},
      {"qwen3.5-4b", "upstream", "", "https://huggingface.co/Qwen/Qwen3.5-4B"},
      {"qwen3.5-4b", "license", "apache-qwen", "https://huggingface.co/Qwen/Qwen3-8B/blob/main/LICENSE"},
      {"small-q5_1", "license", "mit-whisper", "https://github.com/openai/whisper/blob/main/LICENSE"},
      {"small-q5_1", "distribution", "", "https://huggingface.co/ggerganov/whisper.cpp"},
      {"silero-vad-v6.2", "license", "mit-silero", "https://github.com/snakers4/silero-vad/blob/master/LICENSE"},
      {"silero-vad-v6.2", "distribution", "", "https://github.com/snakers4/silero-vad"},
      {"pyannote-segmentation-3.0", "distribution", "",
       "https://huggingface.co/csukuangfj/sherpa-onnx-pyannote-segmentation-3-0"},
      {"eres2net-voxceleb", "distribution", "",
       "https://github.com/k2-fsa/sherpa-onnx/releases/tag/speaker-recongition-models"},
      {"eres2net-voxceleb", "license", "apache-sherpa-onnx", "https://github.com/k2-fsa/sherpa-onnx/blob/master/LICENSE"},
      {"small-q5_1", "license", "apache-qwen", std::nullopt},
  };
  // The last row asks for a licence that exists, as the qwen3.5-4b row shows, but that small-q5_1
  // does not name, so it gives no link.
  for (const auto& c : built_in)
    EXPECT_EQ(model_source_link(std::string_view(c.model), c.section, c.license), c.expected) << c.model << " " << c.section;
}

TEST(DiarizeHelperInventory, ReadsThePackageButRefusesToUseItWithoutPublisherDigests) {
  const auto& package = diarize_helper_inventory();
  EXPECT_FALSE(package.storage.empty());
  // Needed before assets[0] is read below.
  ASSERT_FALSE(package.assets.empty());
  auto complete = diarization_package_complete(package);
  // A stop and not a mere failure, because the error is read on the next line.
  ASSERT_FALSE(complete.has_value());
  EXPECT_EQ(complete.error().message, kDiarizationPackageIncompleteText);
  EXPECT_FALSE(is_verifiable_sha256(package.assets[0].sha256));

  // Made-up values of the right form are enough, 40 times 'a' as revision and 64 times 'b' as
  // digest, since only the form is judged.
  asset_download::Model filled{
      "org/pkg", std::string(40, 'a'), "pkg", {{"README.md", 679, std::string(64, 'b')}}};
  EXPECT_TRUE(diarization_package_complete(filled).has_value());
  // The digest is still 1 + 63 = 64 characters long, so its length is not the cause of the
  // refusal. The first file stays good, which shows that one bad file refuses the package.
  filled.assets.push_back({"model.bin", 1, "B" + std::string(63, 'b')});  // upper case: not a digest
  EXPECT_FALSE(diarization_package_complete(filled).has_value());
  // Repository and revision are good here, so the empty file list alone is the cause.
  EXPECT_FALSE(diarization_package_complete({"org/pkg", std::string(40, 'a'), "pkg", {}}).has_value());
}

TEST(DiarizeHelperInventory, ReaderSkipsOtherMembersAndRefusesWrongShapes) {
  // Extra members stand at three levels: "other" at the top, "x" beside the package and "license"
  // inside it. The revision "v" and the empty file list are read as they stand, because the reader
  // checks shape only and completeness is a separate test.
  auto read = read_diarization_package(
      R"({"other":1,"desktopSpeakerDiarization":{"diarizeHelper":{"repository":"r","revision":"v","storage":"s","assets":[],"license":"x"},"x":1}})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->repository, "r");
  EXPECT_FALSE(read_diarization_package(R"({"other":1})").has_value());
  EXPECT_FALSE(read_diarization_package(R"({"desktopSpeakerDiarization":[]})").has_value());
  // With only the repository given, the reader has to refuse and not fill the other fields with
  // defaults.
  EXPECT_FALSE(
      read_diarization_package(R"({"desktopSpeakerDiarization":{"diarizeHelper":{"repository":"r"}}})").has_value());
  // The other shapes an entry once had are not read: one form only.
  EXPECT_FALSE(read_diarization_package(
                   R"({"desktopSpeakerDiarization":{"pkg":{"repository":"r","revision":"v","storage":"s","assets":[]}}})")
                   .has_value());
  EXPECT_FALSE(read_diarization_package(
                   R"({"desktopSpeakerDiarization":{"diarizerPackage":{"repository":"r","revision":"v","storage":"s","assets":[]}}})")
                   .has_value());
  EXPECT_EQ(diarize_helper_inventory().storage, "models/diarize-helper");
}

}  // namespace
}  // namespace model_inventories

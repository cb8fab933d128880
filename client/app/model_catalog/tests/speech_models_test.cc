/*
 * Checks how speech models are looked up, which batch model takes effect, and how model files are
 * verified and stamped. The choice of batch model is tested without files, through a predicate
 * that says which ids are installed. Verification works on real files under the storage root,
 * which write_sized brings to an exact length without writing that much data. The last test
 * expects no file for large-v3-q5_0 there, so tests that add one must also remove it.
 */
#include "model_catalog/speech_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "local_ai_models/storage.h"
#include "local_ai_models/whisper_models.h"
#include "model_catalog/speech_entry.h"
#include "testing/model_storage_root.h"

namespace model_catalog {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

using vtest::model_storage_root;

fs::path whisper_dir() { return model_storage_root() / "models" / "whisper"; }

// Makes a file of exactly the given length: one byte is written, then truncate cuts or extends it.
// The extended part reads as zeros, so the size can match a catalogue entry while the content does
// not.
void write_sized(const fs::path& p, uint64_t size) {
  fs::create_directories(p.parent_path());
  { std::ofstream(p, std::ios::binary | std::ios::trunc) << "x"; }
  // The stream was closed by its own block before this call. A byte still buffered could otherwise
  // be written after the resize and turn a size of 0 into 1.
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
}

// Ids match in full and by case: neither the shortened "small" nor the capitalised "Small-q5_1"
// finds the entry.
TEST(SpeechModels, RolesAndLookupsAreExact) {
  ASSERT_TRUE(speech_model_entry("small-q5_1"));
  EXPECT_FALSE(speech_model_entry("small"));
  EXPECT_FALSE(speech_model_entry("Small-q5_1"));
  EXPECT_TRUE(is_batch_model("large-v3-q5_0"));
  EXPECT_FALSE(is_batch_model("qwen3.5-4b"));
  EXPECT_TRUE(is_whisper_model("small-q5_1"));
  EXPECT_EQ(speech_model_dir("small-q5_1").value_or(""), whisper_dir());
}

TEST(SpeechModels, TheBatchModelInEffect) {
  const std::set<std::string> none;
  // The returned predicate copies the set, because the parameter is gone once this outer lambda
  // returns. The id is turned into a string since the set is keyed by std::string.
  auto installed = [](std::set<std::string> ids) {
    return [ids](std::string_view id) { return ids.contains(std::string(id)); };
  };
  struct Case {
    const char* name;
    Value prefs;
    std::set<std::string> installed;
    std::string id;
    bool fallback;
  };
  // The fallback flag is true only where an installed model replaces the candidate. With empty
  // preferences the candidate is large-v3-turbo-q5_0; if only small-q5_1 is installed, the result
  // is small-q5_1 with the flag set, and if nothing is installed, the candidate stays with the
  // flag clear.
  const Case cases[] = {
      {"a fixed choice stays even when not installed",
       Value{{"batch_model_override", "large-v3-q5_0"}, {"transcription_language", "ru"}}, none, "large-v3-q5_0",
       false},
      {"another installed model replaces the candidate", Value::object(), {"small-q5_1"}, "small-q5_1", true},
      {"nothing installed keeps the candidate", Value::object(), none, "large-v3-turbo-q5_0", false},
      {"the search skips the candidate itself", Value{{"transcription_language", "de"}},
       {"large-v3-q5_0", "large-v3-turbo-q5_0x"}, "large-v3-q5_0", true},
      {"an override that is no batch model is ignored", Value{{"batch_model_override", "qwen3.5-4b"}}, none,
       "large-v3-turbo-q5_0", false},
      {"an installed candidate is in effect", Value{{"batch_model_override", nullptr}},
       {"large-v3-turbo-q5_0", "small-q5_1"}, "large-v3-turbo-q5_0", false},
  };
  for (const auto& c : cases) {
    auto choice = effective_batch_model(c.prefs, "en", installed(c.installed));
    EXPECT_EQ(choice.id, c.id) << c.name;
    EXPECT_EQ(choice.fallback, c.fallback) << c.name;
  }
  // A stored id that is no batch model reads as no override at all, which agrees with the row
  // above that ignores it.
  EXPECT_EQ(stored_batch_override(Value{{"batch_model_override", "qwen3.5-4b"}}), std::nullopt);
}

// The steps build on one file: first absent, then one byte short, then the right length with wrong
// content. Each state gets past the check that stopped the one before and meets the next message.
TEST(SpeechModels, VerificationChecksPresenceAndSizeBeforeHashing) {
  (void)model_storage_root();
  const fs::path file = whisper_dir() / "ggml-small-q5_1.bin";
  auto missing = verify_speech_model("small-q5_1", local_ai_models::always_continue);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Model is not downloaded");
  write_sized(file, 190085487 - 1);
  int checks = 0;
  auto counting = [&]() -> core::Status {
    ++checks;
    return {};
  };
  auto shorter = verify_speech_model("small-q5_1", counting);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().message, "Model file has an unexpected size; retry download");
  EXPECT_EQ(checks, 1);  // only the opening check: nothing was hashed
  // Now the length is exact, so only the digest can tell that one byte and a run of zeros are not
  // the model.
  write_sized(file, 190085487);
  auto wrong = verify_speech_model("small-q5_1", local_ai_models::always_continue);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "Model failed SHA-256 verification; retry download");

  auto validate = validate_batch_model("qwen3.5-4b");
  ASSERT_FALSE(validate);
  EXPECT_EQ(validate.error().message, kChooseBatchModel);
  // The file still has the right size and wrong content, yet the callback's own error comes back
  // unchanged in place of the SHA-256 message, so a caller can tell a stop from a bad file.
  auto stopped = verify_speech_model("small-q5_1", [] { return core::fail("stopped"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stopped");
}

TEST(WhisperModels, PartialChoiceAndStampRules) {
  const fs::path dir = model_storage_root() / "partials";
  fs::create_directories(dir);
  // Two names are possible for a partial download: the suffix added to the full file name, or put
  // in place of its extension.
  const fs::path a = dir / "m.bin.download";
  const fs::path b = dir / "m.download";
  // With neither file present, the name with the added suffix is the default.
  EXPECT_EQ(local_ai_models::partial_download_path(dir, "m.bin", 100), a);
  write_sized(a, 10);
  write_sized(b, 20);
  // Both sizes fit within the expected 100 bytes, so the larger partial wins, 20 over 10.
  EXPECT_EQ(local_ai_models::partial_download_path(dir, "m.bin", 100), b);
  write_sized(b, 101);
  // At 101 bytes the second partial exceeds the expected 100 and is passed over, although it is
  // larger; the 10-byte one is taken.
  EXPECT_EQ(local_ai_models::partial_download_path(dir, "m.bin", 100), a);
  write_sized(a, 120);
  write_sized(b, 5);
  // The same rule with the roles swapped: 120 is too long, so 5 bytes are enough to win.
  EXPECT_EQ(local_ai_models::partial_download_path(dir, "m.bin", 100), b);

  const fs::path model = dir / "a.bin";
  write_sized(model, 3);
  // A fixed modification time makes the stamp text predictable: 1,700,000,000 seconds and 5
  // nanoseconds become 1700000000000000005. The first element is the access time, the second the
  // modification time.
  const timespec times[2] = {{1'700'000'000, 5}, {1'700'000'000, 5}};
  ASSERT_EQ(::utimensat(AT_FDCWD, model.c_str(), times, 0), 0);
  asset_download::WhisperModelAsset asset{"small", "a.bin", "https://x.invalid/a.bin", "ab", 3};
  EXPECT_EQ(local_ai_models::verification_stamp_path(model), dir / "a.bin.verified");
  EXPECT_EQ(*local_ai_models::verification_stamp_text(model, asset),
            "sha256=ab\nsize=3\nmodified_ns=1700000000000000005\n");
  EXPECT_FALSE(local_ai_models::verification_stamp_matches(model, asset));
  // Writing the stamp does not hash the file: "ab" is no digest of these three bytes, and the call
  // still succeeds. Callers must verify the content first.
  ASSERT_TRUE(local_ai_models::write_verification_stamp(model, asset));
  EXPECT_TRUE(local_ai_models::verification_stamp_matches(model, asset));
  // Changing the expected digest invalidates the stamp although the file itself is unchanged.
  asset.sha256 = "cd";
  EXPECT_FALSE(local_ai_models::verification_stamp_matches(model, asset));
}

// An id that is no speech model is refused as unknown, while a known one without its file is
// reported as not downloaded.
TEST(WhisperModels, TheFileForTheServerIsTheVerifiedCatalogueFile) {
  (void)model_storage_root();
  auto not_whisper = local_ai_models::whisper_model_path("qwen3.5-4b", local_ai_models::always_continue);
  ASSERT_FALSE(not_whisper);
  EXPECT_EQ(not_whisper.error().message, "Unknown speech model");
  auto missing = local_ai_models::whisper_model_path("large-v3-q5_0", local_ai_models::always_continue);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Model is not downloaded");
  EXPECT_FALSE(local_ai_models::whisper_model_installed("large-v3-q5_0"));
}

}  // namespace
}  // namespace model_catalog

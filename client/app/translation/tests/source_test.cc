/*
 * Checks what counts as the source of a translation, how it is hashed, and how a stored record is
 * judged against it. A recording is first reduced to the members that matter for translation; the
 * hash is taken without the revision, so saving a recording again does not outdate its
 * translations. The freshness cases then build a record view from a recording and a record, and
 * check its status, error and review flag.
 */
#include "translation/source.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace translation::source_tests {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

// Title, id and "words" are extras that must not reach the projected source.
Value memo() {
  return j(R"({"id":"m1","revision":3,"speaker_names":{"A":"Ann"},"title":"x",
    "segments":[{"id":0,"start":0.0,"end":1.5,"text":"你好","speaker":"A","words":[1]},
                {"id":1,"start":1.5,"end":3.0,"text":"Hello","speaker":"B"}]})");
}

TEST(TranslationSource, ProjectsSegmentsToTheirTranslatableMembers) {
  Value source = *transcript_translation_source(memo());
  EXPECT_EQ(source, j(R"({"object":"transcript","revision":3,"speaker_names":{"A":"Ann"},
    "segments":[{"end":1.5,"id":0,"speaker":"A","start":0.0,"text":"你好"},
                {"end":3.0,"id":1,"speaker":"B","start":1.5,"text":"Hello"}]})"));
  // Missing segment members become explicit nulls, so every projected segment has the same five
  // members.
  Value bare = j(R"({"segments":[{"text":"a"}]})");
  EXPECT_EQ(transcript_translation_source(bare)->at("segments")[0],
            j(R"({"end":null,"id":null,"speaker":null,"start":null,"text":"a"})"));
}

TEST(TranslationSource, MemoWithoutSegmentsHasNoSource) {
  // Missing, empty and wrongly typed segments are all treated alike, and hashing fails along with
  // the projection.
  for (const char* text : {R"({"id":"m"})", R"({"segments":[]})", R"({"segments":"x"})"}) {
    auto source = transcript_translation_source(j(text));
    ASSERT_FALSE(source) << text;
    EXPECT_EQ(source.error().message, kNoTranscriptYet);
    EXPECT_FALSE(transcript_source_hash(j(text)));
  }
}

TEST(TranslationSource, RevisionChangesTheFingerprintButNotTheSourceHash) {
  Value a = memo(), b = memo();
  // Neither the revision nor the title reaches the source hash, while memo_translation_source
  // still tells the two recordings apart.
  b["revision"] = 4;
  b["title"] = "renamed";
  EXPECT_EQ(transcript_source_hash(a), transcript_source_hash(b));
  EXPECT_NE(memo_translation_source(a), memo_translation_source(b));
  EXPECT_EQ(transcript_source_hash(a)->size(), 64u);
}

TEST(TranslationSource, SegmentOrderTextAndSpeakerNamesChangeTheSourceHash) {
  const auto base = transcript_source_hash(memo());
  Value swapped = memo();
  // The ids travel with their segments, so this shows that order alone changes the hash.
  std::swap(swapped["segments"][0], swapped["segments"][1]);
  Value edited = memo();
  edited["segments"][1]["text"] = "Hello!";
  Value renamed = memo();
  renamed["speaker_names"]["A"] = "Anna";
  Value words = memo();
  // The only change here that must leave the hash as it is, because "words" is not projected.
  words["segments"][0]["words"] = Value::array();
  EXPECT_NE(transcript_source_hash(swapped), base);
  EXPECT_NE(transcript_source_hash(edited), base);
  EXPECT_NE(transcript_source_hash(renamed), base);
  EXPECT_EQ(transcript_source_hash(words), base);
}

TEST(TranslationSource, HashIsTheDigestOfTheCompactSortedText) {
  // The keys are given out of order on purpose; the digest is taken over the sorted, compact form.
  EXPECT_EQ(json_sha256_hex(j(R"({"b":[2],"a":1})")), "0855bfc20eb6cfaa4be7d6b510c63dd22997718bddadcb1a4915cec3a16145b9");
  // The revision is removed outright, not set to null, so the hash equals that of an object that
  // never had it.
  EXPECT_EQ(content_hash_without_revision(j(R"({"revision":9,"x":1})")), json_sha256_hex(j(R"({"x":1})")));
}

// In each record "H" marks the hash to be compared. The test swaps in the real value, since it is
// computed at run time.
struct FreshnessCase {
  const char* name;
  const char* record;
  bool current;  // whether the compared hash is the memo's
  const char* status;
  bool review;
};

class TranslationFreshness : public ::testing::TestWithParam<FreshnessCase> {};

TEST_P(TranslationFreshness, ComparesTheHashTheStatusNames) {
  const FreshnessCase& c = GetParam();
  const std::string h = *transcript_source_hash(memo());
  Value record = j(c.record);
  const std::string compared = c.current ? h : std::string(64, '0');
  // Only members equal to "H" are replaced. In pending_uses_requested the source_hash stays "x",
  // yet the status stays pending, because an unfinished record is judged by its requested hash.
  for (const char* key : {"source_hash", "requested_source_hash"})
    if (record.contains(key) && record[key] == "H") record[key] = compared;
  Value view = translation_record_view(memo(), record);
  EXPECT_EQ(view["status"], c.status);
  EXPECT_EQ(view["current_source_hash"], h);
  EXPECT_EQ(view["source_available"], true);
  // The flag may be absent from the view, which counts as false.
  EXPECT_EQ(view.value("manual_review_required", false), c.review);
  if (c.review) {
    EXPECT_EQ(view["error"], kEditedSourceChanged);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranslationFreshness,
    ::testing::Values(
        FreshnessCase{"ready_current", R"({"status":"ready","source_hash":"H"})", true, "ready", false},
        FreshnessCase{"ready_old", R"({"status":"ready","source_hash":"H"})", false, "stale", false},
        FreshnessCase{"ready_edited_old", R"({"status":"ready","source_hash":"H","user_edited":true})", false,
                      "stale", true},
        FreshnessCase{"pending_uses_requested", R"({"status":"pending","source_hash":"x","requested_source_hash":"H"})",
                      true, "pending", false},
        FreshnessCase{"pending_old_request", R"({"status":"pending","requested_source_hash":"H"})", false, "stale",
                      false}),
    [](const auto& p) { return std::string(p.param.name); });

// The parameterised cases run under "Cases/TranslationFreshness", so this plain test does not
// share a suite with them.
TEST(TranslationFreshness, WithoutTranscriptAReadyRecordIsStale) {
  Value view = translation_record_view(j(R"({"id":"m"})"), j(R"({"status":"ready","source_hash":"x"})"));
  EXPECT_EQ(view["status"], "stale");
  EXPECT_EQ(view["error"], kNoTranscriptYet);
  EXPECT_EQ(view["source_available"], false);
  EXPECT_TRUE(view["current_source_hash"].is_null());
  // A failed record keeps its own status and error; the missing transcript does not replace them.
  Value failed = translation_record_view(j(R"({"id":"m"})"), j(R"({"status":"failed","error":"e"})"));
  EXPECT_EQ(failed["status"], "failed");
  EXPECT_EQ(failed["error"], "e");
}

}  // namespace
}  // namespace translation::source_tests

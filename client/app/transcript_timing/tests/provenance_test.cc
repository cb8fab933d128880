// Golden digests of the timing receipt: the values below were computed outside this code base
// from the canonical text (members in byte order, no white space, whole floats with ".0").
#include "transcript_timing/provenance.h"

#include <gtest/gtest.h>

#include "pipeline/request_snapshot.h"
#include "testing/json.h"
#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/audio_contract.h"

namespace transcript_timing {
namespace {

using core::json::Value;
Value j(std::string_view t) { return vtest::json(t); }

// The spelling matters here: whole and fractional numbers, a text id beside a numeric one, and a
// non-ASCII text. Changing 0 to 0.0 already changes the digests expected below.
const char* kMemo = R"({"id":"memo-1",
  "audio_normalization":{"normalized_sha256":"nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn",
                         "source_media_sha256":"ssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssssss"},
  "provenance":{"asr":{"profile":"local","model":"base","runtime":"whisper","runtime_version":"1.7"}},
  "segments":[{"id":"s1","text":"Hello there.","start":0,"end":1.5,"asr_source":{"interval_fallback":false}},
              {"id":2,"text":"Ça va?","start":1.5,"end":3.0}]})";

TEST(TimingDigests, MatchGoldenVectors) {
  // The members are given out of order, so the digest matches just when they are sorted first: a,
  // b, t. The 1.0 has to keep its fraction while the 1 stays whole.
  EXPECT_EQ(json_sha256(j(R"({"b":1,"a":1.0,"t":"é\n"})")),
            "3e01a1e9397bf877bfa45a3adc79ee29835ba62c9fd34072d46592d11a3312d1");
  const Value memo = j(kMemo);
  EXPECT_EQ(transcript_text_sha256(memo["segments"]), "646805b4c19935a375ecdfb2868c8c3c8163eb2bc613e8bf01d17c3917e314af");
  EXPECT_EQ(segment_source_id(memo, "v1", memo["segments"][0]),
            "03322cb0019dba270a09bcc00de2184f56d1627ec34d41989cf1a9097084ce1c");
  EXPECT_EQ(segment_source_id(memo, "v1", memo["segments"][1]),
            "4578f9867c83e91c2d850963891dba265412b1f0d835206205786feeb7a236a7");
  // The identity is the digest of the document whose rows are the canonical segment arrays.
  const std::string audio(64, 'n');
  // Builds the identity the long way, as a whole document, so that source_version is held against
  // its definition as well as against a fixed digest. If just the fixed digest fails, the
  // canonical form or a part shared by both ways has changed.
  Value rows = Value::array();
  for (const auto& seg : memo["segments"]) rows.push_back(segment_timing_row(seg));
  const Value document{{"namespace", memo["id"]}, {"audio", audio},
                       {"source_media", expected_source_media_sha256(memo, audio)}, {"asr", asr_summary(memo)},
                       {"rows", rows}};
  EXPECT_EQ(source_version(memo, audio), json_sha256(document));
  EXPECT_EQ(source_version(memo, audio), "e2b46957aa511b6bbd11ee15ab4060bc456c4a2c6d8d2612bd3fc12ff16ee9eb");
  // What earlier versions stored, with rows written as objects, is still recognised.
  EXPECT_EQ(legacy_source_version_digest(memo, audio, expected_source_media_sha256(memo, audio)),
            "6b2edd35d43c8ba2c1bd2d71cea91541f760eca017aa8e3d047f41879f32141e");
  EXPECT_EQ(attribution_version(j(R"({"source_version":"v1","alignment":{"provider":"asr-segments","version":"1"},
                                      "diarization":{"turns":[]},"other":1})")),
            "7214b09a4161ec640bfa87469f6b582d940d838333c78f091fb2e29b4bd550df");
  EXPECT_EQ(pipeline::segments_fingerprint(j(R"([{"id":"a","text":"x","start":1,"end":2.5}])")),
            "6f51e89fb8b1f9fe9550a82687bcc2055bf14b6536ff69c099ccecb2122924b0");
}

TEST(TimingDigests, TellOneFromOnePointZero) {
  Value memo = j(kMemo);
  const std::string before = source_version(memo, std::string(64, 'n'));
  // The value stays equal and just its type changes from integer to float, yet both the current
  // and the legacy digest must follow.
  memo["segments"][0]["start"] = 0.0;
  EXPECT_EQ(source_version(memo, std::string(64, 'n')), "65c801b3a248c4b4678d8169197943efe699d08935d6a9451335f16db030d142");
  EXPECT_EQ(legacy_source_version_digest(memo, std::string(64, 'n'), expected_source_media_sha256(memo, std::string(64, 'n'))),
            "055de5e61429a689d7315145bc04e6a1244d3eef5306e2c7f4efdc473fe6d4cd");
  EXPECT_NE(source_version(memo, std::string(64, 'n')), before);
  EXPECT_NE(json_sha256(j("[1]")), json_sha256(j("[1.0]")));
  // The same segment as in the fingerprint above, with start 1.0 in place of 1, and another
  // digest.
  EXPECT_EQ(pipeline::segments_fingerprint(j(R"([{"id":"a","text":"x","start":1.0,"end":2.5}])")),
            "a2998c1499721c2dde033113ac3b30861527f99912641c39f680299d6eef298c");
}

TEST(TimingDigests, TextDigestFollowsIdsAndTextsOnly) {
  // The second list differs in times and speakers, which must not matter; the third has the same
  // pairs in another order, which must.
  const Value a = j(R"([{"id":"a","text":"x","start":0,"end":1,"speaker":"S1"},{"id":"b","text":"y"}])");
  const Value moved = j(R"([{"id":"a","text":"x","start":5,"end":9},{"id":"b","text":"y","speaker":"S2"}])");
  const Value swapped = j(R"([{"id":"b","text":"y"},{"id":"a","text":"x"}])");
  EXPECT_EQ(transcript_text_sha256(a), transcript_text_sha256(moved));
  EXPECT_NE(transcript_text_sha256(a), transcript_text_sha256(swapped));
  // A missing list counts as an empty one and does not fail.
  EXPECT_EQ(transcript_text_sha256(j("null")), json_sha256(Value::array()));
}

// The receipt check takes both digests from one walk; they must be the ones the separate
// digests give, for escaped and non-ASCII texts, ids of other kinds and missing members too.
TEST(TimingDigests, OneWalkGivesBothDigestsAsTheSeparateOnesDo) {
  // Covers an empty list, characters that need escaping, non-ASCII text, and ids that are numbers,
  // null, absent or whole objects. A walk that writes its own text has to treat these just as the
  // general writer does.
  const char* segment_lists[] = {
      R"([])",
      R"([{"id":"a","text":"tab\there \"quoted\" back\\slash \u0001","start":0,"end":1.0}])",
      R"([{"id":3,"text":"Привет, 世界。","start":1.5,"end":2},{"text":"no id"},{"id":null,"start":"x"}])",
      R"([{"id":{"k":[1,1.0]},"text":"x","asr_source":{"crosses_source_jump":true,"source_support":0.5}},
          {"id":-4,"text":"y","asr_source":{}}])",
  };
  const std::string audio(64, 'n');
  for (const char* list : segment_lists) {
    Value memo = j(kMemo);
    memo["segments"] = j(list);
    const auto both = source_and_text_digests(memo, audio, "media");
    // The combined walk is compared with the functions that compute one digest at a time, and the
    // text digest also with one taken over the explicit id and text pairs, so no fixed digests are
    // needed here.
    EXPECT_EQ(both.source_version, source_version_digest(memo, audio, "media")) << list;
    EXPECT_EQ(both.text_sha256, transcript_text_sha256(memo["segments"])) << list;
    EXPECT_EQ(both.text_sha256, json_sha256(segment_id_text_pairs(memo["segments"]))) << list;
  }
  // Here the member is absent altogether, not empty; the text digest is still that of an empty
  // array.
  Value no_segments = j(kMemo);
  no_segments.erase("segments");
  EXPECT_EQ(source_and_text_digests(no_segments, audio, "").text_sha256, json_sha256(Value::array()));
}

// The end must lie strictly after the start, so 1 to 1 is refused like 2 to 1. A start of 0 is
// accepted, -0.1 is not, and the text "0" is not read as a number.
TEST(SegmentInterval, AcceptsOnlyFiniteOrderedNonNegativeNumbers) {
  struct Case {
    const char* record;
    bool valid;
  } cases[] = {{R"({"start":0,"end":1})", true},      {R"({"start":1.5,"end":2})", true},
               {R"({"start":1,"end":1})", false},     {R"({"start":-0.1,"end":1})", false},
               {R"({"start":"0","end":1})", false},   {R"({"end":1})", false},
               {R"({"start":2,"end":1})", false}};
  for (const auto& c : cases) EXPECT_EQ(segment_interval(j(c.record)).has_value(), c.valid) << c.record;
}

TEST(AssignReusing, LeavesTheSameTreeAsACopy) {
  // Eighty characters do not fit the inline buffer of the common std::string implementations, so
  // the two cases using it go from a short string to a heap-allocated one and back.
  const std::string long_text(80, 'x');
  // Each pair is the tree already in the slot and the one to be written over it. The pairs grow,
  // shrink and change type at several depths. -1 and 18446744073709551615 have the same 64 bits,
  // so a comparison that ignored the number's type would leave the old value in place.
  const std::pair<std::string, std::string> cases[] = {
      // The roll-up a segment holds, given a span's attribution.
      {R"({"reason":"word-overlap","source_version":"v","state":"assigned"})",
       R"({"basis":"word-overlap","candidates":[{"overlap_seconds":2.5,"speaker":"S1"}],)"
       R"("reason":"exclusive-token-coverage","source_version":"v","speaker":"S1","state":"assigned"})"},
      // And back: members dropped at the front, middle and end.
      {R"({"a":1,"b":{"c":[1,2,3]},"m":2,"z":3})", R"({"b":{"c":[1]}})"},
      {R"({"a":1})", R"({"b":2,"c":3})"},
      {R"({})", R"({"a":[]})"},
      {R"({"a":[1,2]})", R"({})"},
      {R"([1,[2,3],{"k":"v"}])", R"([1.0,[2],{"k":"w","l":null},4])"},
      {R"([{"a":1},{"b":2},{"c":3}])", R"([{"a":1}])"},
      // Types that are written differently stay apart.
      {R"({"n":1})", R"({"n":1.0})"},
      {R"({"n":0.0})", R"({"n":-0.0})"},
      {R"({"n":"1"})", R"({"n":1})"},
      {R"({"n":-1})", R"({"n":18446744073709551615})"},
      {R"({"t":true})", R"({"t":null})"},
      {R"("short")", "\"" + long_text + "\""},
      {"\"" + long_text + "\"", R"("")"},
      {R"({"a":1})", R"([1])"},
      {R"(null)", R"({"a":{"b":[1,{"c":2}]}})"},
  };
  for (const auto& [before, wanted] : cases) {
    Value slot = j(before);
    const Value v = j(wanted);
    assign_reusing(slot, v);
    // Nothing of the old tree may survive, neither a leftover member nor an old number type. The
    // written text is compared as well, because 0.0 and -0.0 are equal as doubles but are written
    // differently.
    EXPECT_TRUE(identical(slot, v)) << before << " -> " << wanted;
    EXPECT_EQ(slot.dump(), v.dump()) << before << " -> " << wanted;
  }
}

TEST(AsrSummary, FillsUnknownAndCopiesTheRest) {
  // The runtime is a number and the version is missing, and both become "unknown". The missing
  // assets become null, while model, profile and sources are copied as they are.
  auto s = asr_summary(j(R"({"provenance":{"asr":{"model":"m","runtime":3,"profile":"cloud","sources":[1]}}})"));
  EXPECT_EQ(core::json::write_compact(s),
            R"({"assets":null,"model":"m","profile":"cloud","runtime":"unknown","sources":[1],"version":"unknown"})");
}

}  // namespace
}  // namespace transcript_timing

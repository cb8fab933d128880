/*
 * Feeds small JSON texts to the helpers that pick entries out of runtime asset lists and speaker
 * turns, and compares the results as compact JSON or as values. The first tests cover selecting
 * members and tolerating input of the wrong shape. The parameterized suite then covers matching a
 * speaker label in one diarization output with the label that has the same turns in another.
 */
#include <cctype>

#include <gtest/gtest.h>

#include "testing/json.h"

#include "pipeline/runtime_lists.h"
#include "pipeline/speaker_turns.h"

namespace pipeline {
namespace {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

TEST(RuntimeAssetEntries, CopiesTheThreeMembersOfEachAsset) {
  // The second asset has neither bytes nor sha256. Both must still appear as null, so every entry
  // has the same three members, while the unknown "extra" is dropped.
  auto entries = runtime_asset_entries(j(R"([{"file":"a.bin","bytes":10,"sha256":"ab","extra":1},{"file":"b"}])"));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(core::json::write_compact(entries[0]), R"({"bytes":10,"file":"a.bin","sha256":"ab"})");
  EXPECT_EQ(core::json::write_compact(entries[1]), R"({"bytes":null,"file":"b","sha256":null})");
  // Null input counts as a list without assets, not as an error.
  EXPECT_TRUE(runtime_asset_entries(j("null")).empty());
}

TEST(SpeakerTurnSpans, KeepsTurnsOfTheLabelInOrder) {
  // For "A" the first and third turns match. The third has no end, which gives [3,null]. The
  // fourth turn has no speaker and the fifth has a number for one, so neither may match or break
  // the scan.
  Value turns = j(R"([{"speaker":"A","start":0,"end":1.5},{"speaker":"B","start":1,"end":2},
                      {"speaker":"A","start":3},{"start":4,"end":5},{"speaker":1,"start":6,"end":7}])");
  EXPECT_EQ(core::json::write_compact(speaker_turn_spans(turns, "A")), "[[0,1.5],[3,null]]");
  // A label nobody speaks under gives an empty array rather than null, and so does an object where
  // the array of turns should be.
  EXPECT_EQ(speaker_turn_spans(turns, "C"), Value::array());
  EXPECT_EQ(speaker_turn_spans(j("{}"), "A"), Value::array());
}

// One comparison: two diarization outputs as JSON text, the label to look up in the first, and the
// label expected from the second. An empty twin means that no label matches.
struct CompareCase {
  const char* name;
  const char* output;
  const char* other;
  const char* label;
  std::optional<std::string> twin;
};

class CompareSpeakerTurns : public ::testing::TestWithParam<CompareCase> {};

TEST_P(CompareSpeakerTurns, FindsTheTwinLabel) {
  const auto& c = GetParam();
  EXPECT_EQ(compare_speaker_turns(j(c.output), j(c.other), c.label), c.twin);
}

// In the first case S0 speaks from 0 to 1 in the first output, and S1 has that span in the second,
// so the twin of S0 is S1. The failing cases each break one condition: equal descriptors that are
// objects, the same number of turns, equal times, or a label that has turns at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompareSpeakerTurns,
    ::testing::Values(
        CompareCase{"swapped labels map to each other",
                    R"({"descriptor":{"m":1},"turns":[{"speaker":"S0","start":0,"end":1},{"speaker":"S1","start":1,"end":2}]})",
                    R"({"descriptor":{"m":1},"turns":[{"speaker":"S1","start":0,"end":1},{"speaker":"S0","start":1,"end":2}]})",
                    "S0", "S1"},
        CompareCase{"one end differs",
                    R"({"descriptor":{},"turns":[{"speaker":"A","start":0,"end":1}]})",
                    R"({"descriptor":{},"turns":[{"speaker":"B","start":0,"end":1.5}]})", "A", std::nullopt},
        CompareCase{"descriptors differ in one member",
                    R"({"descriptor":{"num_threads":4},"turns":[{"speaker":"A","start":0,"end":1}]})",
                    R"({"descriptor":{"num_threads":8},"turns":[{"speaker":"A","start":0,"end":1}]})", "A",
                    std::nullopt},
        CompareCase{"descriptor not an object",
                    R"({"descriptor":"x","turns":[{"speaker":"A","start":0,"end":1}]})",
                    R"({"descriptor":"x","turns":[{"speaker":"A","start":0,"end":1}]})", "A", std::nullopt},
        CompareCase{"two identical twins: the first in byte order wins",
                    R"({"descriptor":{},"turns":[{"speaker":"A","start":0,"end":1}]})",
                    R"({"descriptor":{},"turns":[{"speaker":"Z","start":0,"end":1},{"speaker":"Y","start":0,"end":1}]})",
                    "A", "Y"},
        CompareCase{"a twin needs the same number of turns",
                    R"({"descriptor":{},"turns":[{"speaker":"A","start":0,"end":1}]})",
                    R"({"descriptor":{},"turns":[{"speaker":"B","start":0,"end":1},{"speaker":"B","start":2,"end":3}]})",
                    "A", std::nullopt},
        CompareCase{"a label without turns has no twin",
                    R"({"descriptor":{},"turns":[]})", R"({"descriptor":{},"turns":[]})", "A", std::nullopt},
        CompareCase{"integer and float times of one value are equal",
                    R"({"descriptor":{},"turns":[{"speaker":"A","start":1,"end":2}]})",
                    R"({"descriptor":{},"turns":[{"speaker":"B","start":1.0,"end":2.0}]})", "A", "B"}),
    [](const auto& param_info) {
      std::string name = param_info.param.name;
      // GoogleTest accepts only letters, digits and underscores in these names, so "one end
      // differs" becomes "one_end_differs". The cast is needed because isalnum is undefined for
      // negative char values. Case names must stay distinct after the replacement.
      for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

}  // namespace
}  // namespace pipeline

/*
 * Checks how speaker names survive a second speaker analysis, using small hand-built results in
 * which a speaker is just a label and its list of turns. The tests go from the inside out:
 * matching one label by its turns, the mapper built over that match, renaming one entry through a
 * mapper, and last the whole memo. In the last step the memo is changed in place while the
 * identities come back as the return value.
 */
#include "pipeline/stages/speaker_names.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

using core::json::Value;

// The thread count sits in the descriptor so that a test can make two results differ there while
// their turns stay equal.
Value result(Value turns, int threads = 2) {
  return Value{{"descriptor", {{"backend", "local"}, {"num_threads", threads}}}, {"turns", std::move(turns)}};
}
Value turn(const char* speaker, double start, double end) {
  return Value{{"speaker", speaker}, {"start", start}, {"end", end}};
}

TEST(SpeakerTurns, SwappedLabelsMapOntoEachOther) {
  const Value prev = result({turn("SPEAKER_00", 0, 1), turn("SPEAKER_01", 1, 2)});
  const Value next = result({turn("SPEAKER_01", 0, 1), turn("SPEAKER_00", 1, 2)});
  EXPECT_EQ(compare_speaker_turns(prev, next, "SPEAKER_00"), "SPEAKER_01");
  EXPECT_EQ(compare_speaker_turns(prev, next, "SPEAKER_01"), "SPEAKER_00");
  EXPECT_EQ(compare_speaker_turns(prev, next, "SPEAKER_09"), std::nullopt);
  // One end differs, or the descriptor differs: nothing maps.
  EXPECT_EQ(compare_speaker_turns(prev, result({turn("SPEAKER_01", 0, 1.5)}), "SPEAKER_00"), std::nullopt);
  // These are the turns of `next` again, which did map above; 4 threads against 2 is the sole
  // difference, so the descriptor alone blocks the match.
  EXPECT_EQ(compare_speaker_turns(prev, result({turn("SPEAKER_01", 0, 1), turn("SPEAKER_00", 1, 2)}, 4), "SPEAKER_00"),
            std::nullopt);
  // Identical turn lists under two new labels: the first in byte order wins.
  EXPECT_EQ(compare_speaker_turns(prev, result({turn("SPEAKER_05", 0, 1), turn("SPEAKER_03", 0, 1)}), "SPEAKER_00"),
            "SPEAKER_03");
  EXPECT_EQ(compare_speaker_turns(result({turn("A", 0, 1)}), result({turn("C", 0, 1), turn("B", 0, 1)}), "A"), "B");
}

TEST(SpeakerTurns, ForcedCountMapsNothing) {
  const Value prev = result({turn("SPEAKER_00", 0, 1)});
  // The same result is passed as old and new, so labels would map onto themselves if the count of
  // 3 did not turn matching off. A null count, below, behaves like no count.
  auto mapper = match_previous_speaker_label(Value{{"speaker_count", 3}}, prev, prev);
  EXPECT_EQ(mapper("SPEAKER_00"), std::nullopt);
  EXPECT_EQ(match_previous_speaker_label(Value{{"speaker_count", nullptr}}, prev, prev)("SPEAKER_00"), "SPEAKER_00");
}

TEST(SpeakerTurns, DefaultNamesFollowTheirLabel) {
  // This mapper sends whatever it gets to SPEAKER_01, so the default name must follow the new
  // label: 01 gives "Speaker 2". A typed name such as "Ana" stays.
  LabelMapper to01 = [](std::string_view) -> std::optional<std::string> { return "SPEAKER_01"; };
  const Value memo = Value::object();
  EXPECT_EQ(rename_speaker_entry(to01, "speaker_names", memo, "SPEAKER_00", "Speaker 1")->second, "Speaker 2");
  EXPECT_EQ(rename_speaker_entry(to01, "speaker_names", memo, "SPEAKER_00", "Ana")->second, "Ana");
  // The text looks like a default name, but a string override for the old label keeps it from
  // being renumbered.
  const Value overridden{{"speaker_name_overrides", {{"SPEAKER_00", "Speaker 1"}}}};
  EXPECT_EQ(rename_speaker_entry(to01, "speaker_names", overridden, "SPEAKER_00", "Speaker 1")->second, "Speaker 1");
}

TEST(SpeakerNamesCarryOver, NamesOverridesAndIdentitiesMove) {
  const Value prev = result({turn("SPEAKER_00", 0, 1), turn("SPEAKER_01", 1, 2)});
  // SPEAKER_00's turn from 0 to 1 is now under SPEAKER_02. SPEAKER_01's turn from 1 to 2 is gone,
  // so "Bo" is dropped, and the new SPEAKER_00 must not inherit the old one's name.
  const Value next = result({turn("SPEAKER_02", 0, 1), turn("SPEAKER_00", 5, 6)});
  Value memo{{"speaker_names", {{"SPEAKER_00", "Speaker 1"}, {"SPEAKER_01", "Bo"}}},
             {"speaker_name_overrides", {{"SPEAKER_00", nullptr}}},
             {"speaker_identities",
              {{"SPEAKER_00", {{"source", "manual-association"}, {"localSpeaker", "SPEAKER_00"}, {"label", "x"}}},
               {"SPEAKER_01", {{"source", "auto"}}}}}};
  const Value request = Value::object();
  Value identities = apply_speaker_names(memo, {request, prev, next});
  // The override carried over is null, and null does not protect the name: "Speaker 1" still
  // becomes "Speaker 3".
  EXPECT_EQ(memo["speaker_names"], (Value{{"SPEAKER_02", "Speaker 3"}}));
  EXPECT_EQ(memo["speaker_name_overrides"], (Value{{"SPEAKER_02", nullptr}}));
  EXPECT_EQ(identities, (Value{{"SPEAKER_02",
                                {{"source", "manual-association"}, {"localSpeaker", "SPEAKER_02"}, {"label", "Speaker 3"}}}}));
  EXPECT_FALSE(identities["SPEAKER_02"].contains("local_speaker"));

  // The memo now names SPEAKER_02, and comparing `next` with itself would keep that name; the
  // forced count empties the names instead.
  Value forced = memo;
  const Value count{{"speaker_count", 2}};
  EXPECT_EQ(apply_speaker_names(forced, {count, next, next}), Value::object());
  EXPECT_EQ(forced["speaker_names"], Value::object());
  Value bare = Value::object();
  EXPECT_EQ(apply_speaker_names(bare, {request, prev, next}), Value::object());
}

}  // namespace
}  // namespace pipeline

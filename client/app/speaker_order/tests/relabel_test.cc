/*
 * Drives relabel_speakers_in_order with small hand-made turns and attributions that work out
 * speakers from the turns they are given, so a rename in one pass shows in the next. by_overlap
 * serves as the attribution, except where a case wraps it to record its input or replaces it to
 * keep the labels from settling. The checks look at the final turn labels, the number of passes
 * and the speaker counts; canonical_label and collect_speaker_refs are also tested on their own.
 */
#include "speaker_order/relabel.h"

#include <gtest/gtest.h>

namespace speaker_order {
namespace {

// Each segment of the recording copy takes the speaker of the turn it overlaps most; the spans
// are the segments.
Attribution by_overlap(const Value& memo, const std::vector<Turn>& turns, const Value&) {
  Attribution a;
  for (const Value& seg : memo.value("segments", Value::array())) {
    Value row = seg;
    // Starting at 0 with a strict comparison means that a turn which only touches the segment does
    // not name it, a tie goes to the turn earlier in the list, and a segment without overlap keeps
    // the speaker it had, if any.
    double best = 0;
    for (const Turn& t : turns) {
      const double overlap = std::min(t.end, seg["end"].get<double>()) - std::max(t.start, seg["start"].get<double>());
      if (overlap > best) {
        best = overlap;
        row["speaker"] = t.speaker;
      }
    }
    a.segments.push_back(row);
  }
  a.spans = a.segments;
  return a;
}

// The rows carry no speaker, so a name in the attribution can only come from the turns.
Value segments(std::initializer_list<std::pair<double, double>> ranges) {
  Value out = Value::array();
  for (auto [s, e] : ranges) out.push_back(Value{{"start", s}, {"end", e}, {"text", "x"}});
  return out;
}

std::vector<std::string> speakers_of(const std::vector<Turn>& turns) {
  std::vector<std::string> out;
  for (const Turn& t : turns) out.push_back(t.speaker);
  return out;
}

TEST(SpeakerOrder, CanonicalLabelsHaveAtLeastTwoDigits) {
  EXPECT_EQ(canonical_label(0), "SPEAKER_00");
  EXPECT_EQ(canonical_label(11), "SPEAKER_11");
  EXPECT_EQ(canonical_label(99), "SPEAKER_99");
  EXPECT_EQ(canonical_label(100), "SPEAKER_100");
}

TEST(SpeakerOrder, TheFirstVoiceOfTheTranscriptBecomesSpeakerOne) {
  const Value memo{{"segments", segments({{0, 5}, {5, 9}})}};
  // The first pass hears SPEAKER_01 from 0 to 5 and SPEAKER_00 from 5 to 9, so the map swaps them;
  // the second finds them in order and stops, which makes two rounds. Embeddings are renamed where
  // they stand: the one holding 1 stays first and becomes SPEAKER_01.
  std::vector<Turn> turns{{0, 5, "SPEAKER_01"}, {5, 9, "SPEAKER_00"}};
  std::vector<Embedding> embeddings{{"SPEAKER_00", {1}, 4}, {"SPEAKER_01", {2}, 5}};
  Value diarization = Value::object();
  const auto out = relabel_speakers_in_order(memo, turns, diarization, embeddings, by_overlap);
  EXPECT_EQ(speakers_of(turns), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01"}));
  EXPECT_EQ(embeddings[0].speaker, "SPEAKER_01");
  EXPECT_EQ(embeddings[0].values, std::vector<float>{1});
  EXPECT_EQ(embeddings[1].speaker, "SPEAKER_00");
  EXPECT_EQ(out.rounds, 2u);
  EXPECT_TRUE(out.relabeled);
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(diarization["turns"][0]["speaker"], "SPEAKER_00");
  EXPECT_EQ(out.attribution.segments[0]["speaker"], "SPEAKER_00");
  EXPECT_EQ(out.transcript_speaker_count, 2u);
}

TEST(SpeakerOrder, CanonicalLabelsCostOneAttributionAndNoTurnsNone) {
  const Value memo{{"segments", segments({{0, 5}, {5, 9}})}};
  std::vector<Turn> turns{{0, 5, "SPEAKER_00"}, {5, 9, "SPEAKER_01"}};
  std::vector<Embedding> none;
  // The old value is a string, to show that turns is replaced by an array even when no label
  // changes.
  Value diarization{{"turns", "old"}};
  auto out = relabel_speakers_in_order(memo, turns, diarization, none, by_overlap);
  EXPECT_EQ(out.rounds, 1u);
  EXPECT_FALSE(out.relabeled);
  EXPECT_TRUE(out.converged);
  EXPECT_TRUE(diarization["turns"].is_array()) << "rewritten all the same";

  // Without turns there is nothing to rank and the labels count as settled, but the attribution
  // still runs once.
  std::vector<Turn> empty;
  out = relabel_speakers_in_order(memo, empty, diarization, none, by_overlap);
  EXPECT_EQ(out.rounds, 1u);
  EXPECT_TRUE(out.converged);
  EXPECT_EQ(out.transcript_speaker_count + out.silent_cluster_count, 0u);
}

TEST(SpeakerOrder, SilentSpeakersTakeTheLastLabelsByTheirFirstTurn) {
  const Value memo{{"segments", segments({{10, 12}})}};
  // C is named by the segment and gets 00. The rest follow by start: A and D at 1 get 01 and 02, B
  // at 5 gets 03. The list itself is not reordered, hence 00, 03, 01, 02.
  std::vector<Turn> turns{{10, 12, "C"}, {5, 6, "B"}, {1, 2, "A"}, {1, 1.5, "D"}};
  std::vector<Embedding> none;
  Value diarization = Value::object();
  const auto out = relabel_speakers_in_order(memo, turns, diarization, none, by_overlap);
  EXPECT_EQ(speakers_of(turns), (std::vector<std::string>{"SPEAKER_00", "SPEAKER_03", "SPEAKER_01", "SPEAKER_02"}))
      << "C speaks in the transcript; A and D start at 1 s, in list order; then B";
  EXPECT_EQ(out.transcript_speaker_count, 1u);
  EXPECT_EQ(out.silent_cluster_count, 3u);
}

TEST(SpeakerOrder, OverAHundredSpeakersSpeaker100FollowsSpeaker99) {
  // With no segments the ranking rests on the turn starts alone, so turn i gets number i. Ordering
  // by label text would put SPEAKER_100 before SPEAKER_99.
  Value memo{{"segments", Value::array()}};
  std::vector<Turn> turns;
  for (int i = 0; i < 102; ++i) turns.push_back({double(i), i + 0.5, "x" + std::to_string(i)});
  std::vector<Embedding> none;
  Value diarization = Value::object();
  relabel_speakers_in_order(memo, turns, diarization, none, by_overlap);
  EXPECT_EQ(turns[99].speaker, "SPEAKER_99");
  EXPECT_EQ(turns[100].speaker, "SPEAKER_100");
  EXPECT_EQ(turns[101].speaker, "SPEAKER_101");
}

TEST(SpeakerOrder, JointDiarisationsRelabelTheCopysSegmentsBetweenPasses) {
  const Value memo{{"segments", Value::array({Value{{"start", 0}, {"end", 5}, {"speaker", "B"}},
                                              Value{{"start", 5}, {"end", 9}, {"speaker", "A"}}})}};
  // Both runs take two passes, since by_overlap overwrites the segment's speaker from the turns.
  // What differs is the copy handed to the second pass: its segments are renamed only when the
  // descriptor says joint.
  for (bool joint : {true, false}) {
    std::vector<Turn> turns{{0, 5, "B"}, {5, 9, "A"}};
    std::vector<Embedding> none;
    Value diarization{{"descriptor", {{"joint", joint}}}};
    std::vector<std::string> seen;
    relabel_speakers_in_order(memo, turns, diarization, none,
                              [&](const Value& copy, const std::vector<Turn>& t, const Value& d) {
                                seen.push_back(copy["segments"][0]["speaker"].get<std::string>());
                                return by_overlap(copy, t, d);
                              });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], joint ? "SPEAKER_00" : "B");
  }
}

TEST(SpeakerOrder, LabelsThatKeepChangingStopAfterTheFourthAttribution) {
  const Value memo{{"segments", segments({{0, 1}})}};
  // Pass one names SPEAKER_01 first, so the two labels swap, and passes two and three swap them
  // again. The fourth sees the same conflict but stops without renaming.
  std::vector<Turn> turns{{0, 1, "SPEAKER_00"}, {2, 3, "SPEAKER_01"}};
  std::vector<Embedding> none;
  Value diarization = Value::object();
  int calls = 0;
  // The attribution always names whoever is not SPEAKER_00 first, so every pass swaps them.
  const auto out = relabel_speakers_in_order(memo, turns, diarization, none,
                                             [&](const Value&, const std::vector<Turn>& t, const Value&) {
                                               ++calls;
                                               Attribution a;
                                               for (const Turn& turn : t)
                                                 if (turn.speaker != "SPEAKER_00")
                                                   a.segments.push_back(Value{{"speaker", turn.speaker}});
                                               return a;
                                             });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(out.rounds, 4u);
  EXPECT_FALSE(out.converged);
  EXPECT_TRUE(out.relabeled);
}

TEST(SpeakerOrder, SpeakerRefsAreCollectedDepthFirstInKeyOrder) {
  // The members are visited as a, speaker, z whatever their order in the text, and the numeric
  // speaker 2 is skipped because only strings count.
  const Value v = core::json::parse(R"({"z":{"speaker":"Z"},"speaker":"S","a":[{"speaker":"A1"},{"speaker":2}]})").value();
  std::vector<std::string> out;
  collect_speaker_refs(v, out);
  EXPECT_EQ(out, (std::vector<std::string>{"A1", "S", "Z"}));
}

}  // namespace
}  // namespace speaker_order

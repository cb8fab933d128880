// Composition and digests over the examples that pin their rules.
#include <gtest/gtest.h>

#include "core/digest.h"
#include "recording_merge/conversation_helpers.h"
#include "recording_merge/merge_compose.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_status.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;

// Each segment pins one rule of composition: a negative start, a plain shift, an end before its
// start, and two support ranges on either side of the tolerance.
TEST(MergeComposition, TwoSourcesOnOneTimeLine) {
  const Value sources[] = {
      Value{{"id", "a"}, {"segments", Value::array({Value{{"id", "s"}, {"text", "x"}, {"start", -2}, {"end", 3}}})}},
      Value{{"id", "b"},
            {"speaker_names", Value{{"SPEAKER_01", "Bo"}}},
            {"segments", Value::array({Value{{"text", "y"}, {"start", 1.0}, {"end", 2.0}, {"speaker", "SPEAKER_01"}},
                                       Value{{"text", "z"}, {"start", 4.0}, {"end", 1.0}, {"speaker", ""}},
                                       Value{{"text", "w"},
                                             {"asr_source", Value{{"source_support",
                                                                   Value::array({Value{{"start", 0}, {"end", 5.00005}}})}}}},
                                       Value{{"text", "v"},
                                             {"asr_source", Value{{"source_support",
                                                                   Value::array({Value{{"start", 0}, {"end", 5.0001}}})}}}}})}}};
  // Source b starts where a ends, at 10.0, so its segment from 1.0 to 2.0 must come out as 11.0 to
  // 12.0 while source_start stays 1.0.
  const double durations[] = {10.0, 5.0};
  const auto t = rm::compose_merged_transcript(sources, durations);
  EXPECT_EQ(t.duration_seconds, 15.0);
  ASSERT_EQ(t.segments.size(), 5u);
  // The source start of -2 is raised to 0 both on the merged time line and in source_start.
  EXPECT_EQ(t.segments[0]["start"], 10.0 - 10.0);
  EXPECT_EQ(t.segments[0]["source_start"], 0.0);
  const Value& y = t.segments[1];
  // Merged ids are positions in the joined list, so the first segment of b becomes 1.
  EXPECT_EQ(y["id"], 1);
  EXPECT_EQ(y["start"], 11.0);
  EXPECT_EQ(y["end"], 12.0);
  EXPECT_EQ(y["source_start"], 1.0);
  EXPECT_EQ(y["source_index"], 1);
  EXPECT_EQ(y["speaker"], "m1:SPEAKER_01");
  // This segment had no id in its source, so its position there, 0, stands in for one.
  EXPECT_EQ(y["merge_input_segment_id"], 0);
  // The source segment ran from 4.0 back to 1.0; it is kept with zero length instead of a negative
  // one.
  EXPECT_EQ(t.segments[2]["end"], t.segments[2]["start"]);
  EXPECT_TRUE(t.segments[2]["speaker"].is_null());
  // Source b lasts 5.0 seconds. A support range ending at 5.00005 is still accepted, while one
  // ending at 5.0001 is too far past the end and the mapping is marked unavailable.
  EXPECT_EQ(t.segments[3]["asr_source"]["source_support"].size(), 1u);
  EXPECT_EQ(t.segments[4]["asr_source"]["mapping_unavailable"], true);
  EXPECT_EQ(t.speaker_names, Value({{"m1:SPEAKER_01", "Bo"}}));
  EXPECT_EQ(t.merge_sources[1]["playback_start"], 10.0);
  EXPECT_EQ(t.merge_sources[1]["playback_end"], 15.0);
  EXPECT_EQ(t.merge_sources[1]["source_segment_ids"], Value::array({0, 1, 2, 3}));
  // The carried key survives while the merged segment is unchanged.
  Value merged = Value{{"id", "m"}, {"merged", true}, {"segments", t.segments}, {"speaker_names", t.speaker_names}};
  // An unchanged merged segment answers with the key carried from its source, which is how later
  // lookups tie the passage back to it. Renaming its speaker is enough to lose that key.
  EXPECT_EQ(rm::merge_evidence_fingerprint(merged, t.segments[1]), y["merge_evidence_key"]);
  merged["speaker_names"]["m1:SPEAKER_01"] = "Renamed";
  EXPECT_NE(rm::merge_evidence_fingerprint(merged, t.segments[1]), y["merge_evidence_key"]);
}

// A key is the memo id, the content hash and the segment id written as JSON. Text ids therefore
// keep their quotes, and a missing id reads as null.
TEST(MergeDigests, EvidenceKeysAndHashes) {
  const Value memo = Value{{"id", "r"}, {"segments", Value::array({Value{{"id", 7}}, Value{{"id", "t"}}, Value::object()})}};
  const std::string hash = rm::content_hash(memo);
  EXPECT_EQ(rm::merge_evidence_fingerprint(memo, memo["segments"][0]), "r:" + hash + ":7");
  EXPECT_EQ(rm::merge_evidence_fingerprint(memo, memo["segments"][1]), "r:" + hash + ":\"t\"");
  EXPECT_EQ(rm::merge_evidence_fingerprint(memo, memo["segments"][2]), "r:" + hash + ":null");
  // A memo without segments hashes like one with an empty list.
  EXPECT_EQ(rm::segments_hash(Value::object()), core::sha256_hex(std::string("[]")));
  Value edited = memo;
  // A recognition field leaves the content hash alone, but the edited flag changes it, even though
  // the text is the same in both.
  edited["segments"][0]["recognition"] = "x";
  EXPECT_EQ(rm::content_hash(edited), hash);
  edited["segments"][0]["edited"] = true;
  EXPECT_NE(rm::content_hash(edited), hash);
  // The merged flag alone does not make a copy current; this one has no snapshot to compare with.
  EXPECT_FALSE(rm::merged_copy_is_current(Value{{"merged", true}}));
}

TEST(ConversationHelpers, Table) {
  EXPECT_TRUE(rm::transcription_settled(Value{{"recorder_transcription_state", "failed"}}));
  EXPECT_FALSE(rm::transcription_settled(Value{{"recorder_transcription_state", "running"}}));
  // The completion flag does not count as a transcript while there are no segments.
  EXPECT_FALSE(rm::has_complete_transcript(Value{{"asr_complete", true}, {"segments", Value::array()}}));
  // A null text is skipped without leaving a second space between its neighbours.
  EXPECT_EQ(rm::transcript_text(Value{{"segments", Value::array({Value{{"text", "Hello"}}, Value{{"text", nullptr}},
                                                                  Value{{"text", "world"}}})}}),
            "Hello world");
  // A zero duration falls back to the recorder's 30 seconds, and a negative one without a fallback
  // becomes 0.
  EXPECT_EQ(rm::memo_duration_seconds(Value{{"duration", 0}, {"recorder_file", Value{{"duration_sec", 30}}}}), 30);
  EXPECT_EQ(rm::memo_duration_seconds(Value{{"duration", -4}}), 0);
  // Seconds given as a floating-point number are refused, even 12.0, whereas the integer -5 is
  // accepted and the other fields take their defaults.
  EXPECT_FALSE(rm::recorder_capture_timing(Value{{"recorder_capture_timing", Value{{"secs", 12.0}}}}));
  EXPECT_EQ(rm::recorder_capture_timing(Value{{"recorder_capture_timing", Value{{"secs", -5}}}}),
            (rm::CaptureTiming{-5, "unknown", false}));
  const Value a = Value{{"id", "a"}, {"revision", 3}}, b = Value{{"id", "b"}};
  const Value ab[] = {a, b}, ba[] = {b, a};
  // The same sources in another order must give the same run key.
  EXPECT_EQ(rm::reconstruction_run_key("d", "f", ab), rm::reconstruction_run_key("d", "f", ba));
}

}  // namespace

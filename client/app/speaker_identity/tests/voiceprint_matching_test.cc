/*
 * Checks how speakers heard in a recording are matched to enrolled people by comparing voice
 * vectors. The fixture stores people with chosen voiceprints, and match sends recording vectors
 * through the real matcher, which decrypts the prints, adds them into one weighted centroid per
 * person and scores by cosine. Most vectors have unit length and two or three non-zero axes, so
 * the expected scores can be worked out by hand. Later tests compare scores exactly with plain
 * loops written here, because the order of float additions is part of the result.
 */
#include "speaker_identity/voiceprint_matching.h"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include "speaker_store_support.h"

namespace speaker_identity {
namespace {

using test::SpeakerDb;
using test::vec;

RecordingSpeakerEmbedding rec(const std::string& id, std::vector<float> values) { return {id, std::move(values), 10}; }

class MatchingTest : public ::testing::Test {
 protected:
  std::vector<SpeakerMatch> match(const std::vector<RecordingSpeakerEmbedding>& speakers) {
    auto m = match_speakers_to_voiceprints(db_.conn(), db_.key(), speakers);
    EXPECT_TRUE(m) << m.error().message;
    // A failed match has already marked the test as failed; the empty list only gives the caller
    // something to hold, so tests that index it check the size first or rely on success.
    return m ? *m : std::vector<SpeakerMatch>();
  }
  StoredSpeaker person(const std::string& name, const std::vector<float>& print, bool use_name = true) {
    auto s = db_.add_speaker(name, use_name);
    // Ten seconds lies inside the 1 to 30 weight range, and the default explicit row makes the
    // person enrolled.
    db_.add_voiceprint(s.id, print, 10);
    return s;
  }
  SpeakerDb db_;
};

TEST_F(MatchingTest, WithoutEnrolledVoiceprintsEverySpeakerStaysRecordingLocal) {
  const auto s = db_.add_speaker("Not enrolled");
  // The print equals the first recording vector, so a score of 1 would be certain if it counted.
  // Without an explicit row it must give neither a match nor a suggestion.
  db_.add_voiceprint(s.id, vec(1, 0), 10, false);
  const auto m = match({rec("SPEAKER_00", vec(1, 0)), rec("SPEAKER_01", vec(0, 1))});
  ASSERT_EQ(m.size(), 2u);
  for (const auto& x : m) {
    EXPECT_EQ(x.status, "unrecognized");
    EXPECT_EQ(x.source, "recording-local");
    EXPECT_FALSE(x.score || x.runner_up_score || x.suggested_name || x.suggested_score || x.speaker_id);
  }
  EXPECT_EQ(m[1].label, "Speaker 2");
  EXPECT_TRUE(match({}).empty());
}

TEST_F(MatchingTest, RecognitionNeedsTheScoreAndTheMargin) {
  struct Case {
    const char* name;
    std::vector<float> recording;
    bool with_second_person;
    bool recognised;
    std::optional<float> runner_up;
    std::optional<float> suggested;
  };
  // The second axis that brings (0.77, s77) to length 1, so its score against (1, 0) is exactly
  // the first value, up to rounding.
  const float s77 = std::sqrt(1.0f - 0.77f * 0.77f);
  // The cases bracket the limits. Alone, 0.80 is recognised and 0.77 is not, though 0.77 is still
  // suggested and 0.60 is not. With a second person at 0.76 the lead is only 0.04, so 0.80 falls
  // back to a suggestion.
  const Case cases[] = {
      {"0.80 alone", vec(0.8f, 0.6f), false, true, std::nullopt, std::nullopt},
      {"0.80 against 0.76", vec(0.8f, 0.6f), true, false, 0.76f, 0.80f},
      {"0.77 alone", vec(0.77f, s77), false, false, std::nullopt, 0.77f},
      {"0.60 alone", vec(0.6f, 0.8f), false, false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SpeakerDb fresh;
    // Gives each case an empty database, so people from the case before cannot become runners-up.
    std::swap(db_, fresh);
    const auto p = person("P", vec(1, 0));
    // Q also has unit length. Its third axis is zero in the recording, so the score is 0.8 * 0.95
    // = 0.76.
    if (c.with_second_person) person("Q", vec(0.95f, 0.0f, std::sqrt(1.0f - 0.95f * 0.95f)));
    const auto m = match({rec("SPEAKER_00", c.recording)});
    ASSERT_EQ(m.size(), 1u) << c.name;
    EXPECT_EQ(m[0].speaker_id.has_value(), c.recognised) << c.name;
    EXPECT_EQ(m[0].status, c.recognised ? "enrolled" : "unrecognized") << c.name;
    EXPECT_EQ(m[0].source, c.recognised ? "automatic-match" : "recording-local") << c.name;
    if (c.recognised) {
      EXPECT_EQ(*m[0].speaker_id, p.id);
      EXPECT_NEAR(*m[0].score, 0.8f, 1e-5) << c.name;
      EXPECT_EQ(m[0].display_name, "P");
    }
    // With one person enrolled there is no runner-up, and the value must be missing rather than 0.
    ASSERT_EQ(m[0].runner_up_score.has_value(), c.runner_up.has_value()) << c.name;
    if (c.runner_up) {
      EXPECT_NEAR(*m[0].runner_up_score, *c.runner_up, 1e-5) << c.name;
    }
    ASSERT_EQ(m[0].suggested_score.has_value(), c.suggested.has_value()) << c.name;
    if (c.suggested) {
      EXPECT_NEAR(*m[0].suggested_score, *c.suggested, 1e-5) << c.name;
      EXPECT_EQ(m[0].suggested_name, "P") << c.name;
    }
  }
}

TEST_F(MatchingTest, TwoSpeakersOnOnePersonAreSettledByTheAssignment) {
  const auto p = person("P", vec(1, 0));
  person("Q", vec(0.6f, 0.8f));
  // Chosen so that the second speaker scores 0.85 with P and 0.6 * 0.85 + 0.8 * 0.2375 = 0.70 with
  // Q; z2 fills the length up to 1.
  const float y2 = 0.2375f, z2 = std::sqrt(1.0f - 0.85f * 0.85f - y2 * y2);
  const auto m = match({rec("SPEAKER_00", vec(0.9f, 0.0f, std::sqrt(0.19f))), rec("SPEAKER_01", vec(0.85f, y2, z2))});
  ASSERT_EQ(m.size(), 2u);
  // Both speakers are closest to P, at 0.90 and 0.85. One person is given to one speaker only, so
  // the better score keeps P and the other is left with Q as a suggestion.
  EXPECT_EQ(m[0].speaker_id, p.id);
  EXPECT_NEAR(*m[0].score, 0.9f, 1e-5);
  EXPECT_FALSE(m[1].speaker_id);
  EXPECT_EQ(m[1].suggested_name, "Q") << "the suggestion skips the person already recognised";
  EXPECT_NEAR(*m[1].suggested_score, 0.70f, 1e-4);
}

TEST_F(MatchingTest, VoiceprintsWeighTheirSpeechSecondsClampedToOneToThirty) {
  auto p = db_.add_speaker("P");
  db_.add_voiceprint(p.id, vec(1, 0), 2);
  db_.add_voiceprint(p.id, vec(0, 1), 60);
  const auto m = match({rec("SPEAKER_00", vec(0, 1))});
  ASSERT_TRUE(m[0].score);
  // 2 seconds stay 2 and 60 become 30, so the centroid points along (2, 30) and the score is about
  // 0.9978. Unclamped it would be about 0.9994, and unweighted 0.71; the tolerance tells them
  // apart.
  EXPECT_NEAR(*m[0].score, 30.0 / std::sqrt(2.0 * 2.0 + 30.0 * 30.0), 1e-6);
}

TEST_F(MatchingTest, APersonWithMixedDimensionsIsSkippedAndOthersStillMatch) {
  auto mixed = db_.add_speaker("Mixed");
  db_.add_voiceprint(mixed.id, vec(1, 0), 10);
  // Vectors of 192 and 256 values cannot be added up, so this person has no centroid. The first
  // speaker would otherwise match Mixed perfectly; it must get no suggestion either.
  db_.add_voiceprint(mixed.id, vec(1, 0, 0, 256), 10);
  const auto p = person("P", vec(0, 1));
  const auto m = match({rec("SPEAKER_00", vec(1, 0)), rec("SPEAKER_01", vec(0, 1))});
  EXPECT_FALSE(m[0].speaker_id);
  EXPECT_FALSE(m[0].suggested_name);
  EXPECT_EQ(m[1].speaker_id, p.id);
}

TEST_F(MatchingTest, AnUnusableRecordingEmbeddingFailsTheWholeMatch) {
  person("P", vec(1, 0));
  // A zero vector has no direction to scale to unit length, and an empty one has no values. The
  // good speaker listed first does not rescue the call: there is no partial result.
  for (const auto& bad : {std::vector<float>(192, 0.0f), std::vector<float>()}) {
    auto m = match_speakers_to_voiceprints(db_.conn(), db_.key(), {rec("SPEAKER_00", vec(1, 0)), rec("SPEAKER_01", bad)});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message, kNoUsableEmbedding);
  }
}

TEST_F(MatchingTest, UseNameOffHidesTheNameButNotTheSuggestion) {
  const auto p = person("Private", vec(1, 0), false);
  auto m = match({rec("SPEAKER_00", vec(1, 0))});
  EXPECT_EQ(m[0].speaker_id, p.id);
  EXPECT_EQ(m[0].status, "enrolled");
  EXPECT_FALSE(m[0].display_name);
  // 0.7 is too low for recognition but enough for a suggestion (0.49 + 0.51 = 1 keeps unit
  // length). The suggestion shows the name although use_name is off.
  m = match({rec("SPEAKER_00", vec(0.7f, std::sqrt(0.51f)))});
  EXPECT_EQ(m[0].suggested_name, "Private");
}

// A centroid adds its voiceprints oldest first, whatever order the table holds them in: floats
// give another sum in another order (1e8 - 1e8 + 1 is 1, 1 - 1e8 + 1e8 is 0).
TEST_F(MatchingTest, VoiceprintsAreSummedOldestFirstWhateverTheTableOrder) {
  auto p = db_.add_speaker("P");
  auto other = db_.add_speaker("Other");
  db_.add_voiceprint(other.id, vec(0, 0, 1), 10);
  // The variables are named for the dates given below, not for the insertion order: the newest
  // goes in first and the oldest last. One second each gives weight 1, so the sums stay as
  // written.
  const std::string newest = db_.add_voiceprint(p.id, vec(1, 1), 1);
  db_.add_voiceprint(p.id, vec(-1e8f, 1), 1);
  const std::string oldest = db_.add_voiceprint(p.id, vec(1e8f, 1), 1);
  // The middle voiceprint keeps its fixture time in 2026, which falls between these two dates.
  for (const auto& [id, at] : {std::pair{oldest, "2025-01-01T00:00:00+00:00"}, {newest, "2027-01-01T00:00:00+00:00"}}) {
    auto st = db_.conn().prepare("UPDATE voiceprints SET created_at=?2 WHERE id=?1");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, id));
    ASSERT_TRUE(st->bind_text(2, at));
    ASSERT_TRUE(st->execute());
  }
  // Oldest first, the first axis gives 1e8 - 1e8 + 1 = 1 and the second 3, so the centroid is (1,
  // 3) with length sqrt(10). The recording points the same way and scores 1; against (0, 3) it
  // would score about 0.95.
  const float n = std::sqrt(10.0f);
  const auto m = match({rec("SPEAKER_00", vec(1 / n, 3 / n))});
  ASSERT_TRUE(m[0].score);
  EXPECT_EQ(m[0].speaker_id, p.id);
  EXPECT_NEAR(*m[0].score, 1.0, 1e-5);
  // In table order the same voiceprints sum to (0, 3).
  EXPECT_GT(std::abs(*m[0].score - 3 / n), 0.01);
}

// Only explicitly enrolled voiceprints count, however the explicit rows run beside the
// voiceprints: in step, in reverse, or with a voiceprint of no explicit row between them.
TEST_F(MatchingTest, OnlyExplicitVoiceprintsCountInAnyOrderOfTheirRows) {
  auto other = db_.add_speaker("Other");
  db_.add_voiceprint(other.id, vec(0, 0, 1), 10, false);
  auto p = db_.add_speaker("P");
  db_.add_voiceprint(p.id, vec(1, 0), 10);
  // The print without an explicit row sits between two that have one. Counting it would turn the
  // centroid from (1, 0) into the direction (2, 1), which scores 2 / sqrt(5) = 0.89.
  db_.add_voiceprint(p.id, vec(0, 1), 10, false);
  db_.add_voiceprint(p.id, vec(1, 0), 10);
  db_.add_voiceprint(other.id, vec(0, 0, 1), 10);
  for (const bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "explicit rows reversed" : "explicit rows in step");
    if (reversed) {
      // The rows go through a temporary copy so that they can be inserted again in the opposite
      // order. The voiceprints table is left as it is, so the two now run against each other. This
      // pass comes last, as the temporary table can be created only once on a connection.
      ASSERT_TRUE(db_.conn().exec(
          "CREATE TEMP TABLE flipped AS SELECT * FROM explicit_voiceprints ORDER BY rowid DESC;"
          "DELETE FROM explicit_voiceprints; INSERT INTO explicit_voiceprints SELECT * FROM flipped;"));
    }
    const auto m = match({rec("SPEAKER_00", vec(1, 0)), rec("SPEAKER_01", vec(0, 0, 1))});
    ASSERT_EQ(m.size(), 2u);
    ASSERT_TRUE(m[0].score);
    EXPECT_EQ(m[0].speaker_id, p.id);
    EXPECT_NEAR(*m[0].score, 1.0, 1e-6);  // (0, 1) would make it 0.89
    EXPECT_EQ(m[1].speaker_id, other.id);
  }
}

// Creation times longer than the scan keeps for its order check take the sorted reading, with
// the same answer.
TEST_F(MatchingTest, LongCreationTimesGiveTheSameCentroids) {
  auto p = db_.add_speaker("P");
  db_.add_voiceprint(p.id, vec(1e8f, 1), 1);
  db_.add_voiceprint(p.id, vec(-1e8f, 1), 1);
  db_.add_voiceprint(p.id, vec(1, 1), 1);
  const float n = std::sqrt(10.0f);
  const auto before = match({rec("SPEAKER_00", vec(1 / n, 3 / n))});
  // Times of 25 characters grow to 65. The same suffix on every row leaves their order unchanged,
  // so only the way they are read can differ.
  ASSERT_TRUE(db_.conn().exec("UPDATE voiceprints SET created_at=created_at||'" + std::string(40, ' ') + "'"));
  const auto after = match({rec("SPEAKER_00", vec(1 / n, 3 / n))});
  ASSERT_TRUE(before[0].score && after[0].score);
  // Compared exactly, not nearly: both readings must add the same floats in the same order.
  EXPECT_EQ(*before[0].score, *after[0].score);
  EXPECT_NEAR(*after[0].score, 1.0, 1e-5);
}

// The reference the scores are checked against: a vector scaled to unit length in plain order,
// and the dot product in eight running sums (element i in sum i mod 8) added 0 to 7 before the tail.
std::vector<float> plain_unit(std::vector<float> v) {
  float norm2 = 0;
  // One running sum in element order, unlike the eight used for the dot product; mixing the two up
  // would change the last bits. A zero vector would divide by zero, so callers pass non-zero ones.
  for (float x : v) norm2 += x * x;
  const float length = std::sqrt(norm2);
  for (float& x : v) x /= length;
  return v;
}

float plain_dot(const std::vector<float>& a, const std::vector<float>& b) {
  float lanes[8] = {};
  size_t i = 0;
  // Whole blocks of eight fill the lanes, and what remains is added one by one afterwards. 203
  // values make 25 blocks and a tail of 3, 192 make 24 blocks and no tail, and 7 are all tail.
  // Both vectors must have the same length.
  for (; i + 8 <= a.size(); i += 8)
    for (size_t k = 0; k < 8; ++k) lanes[k] += a[i + k] * b[i + k];
  float dot = 0;
  for (float lane : lanes) dot += lane;
  for (; i < a.size(); ++i) dot += a[i] * b[i];
  return dot;
}

// A score is the same float whichever vector unit computed it: the weighted sums element by
// element oldest first, the lengths summed in order, and the dot product in eight running sums
// (element i in sum i mod 8) added 0 to 7 before the tail. Odd sizes exercise every tail.
TEST_F(MatchingTest, ScoresAreTheSumsOfThePlainLoopsBitForBit) {
  // A fixed seed makes the same values come up on every run, so a mismatch can be repeated.
  std::mt19937 rng(11);
  std::normal_distribution<float> noise;
  for (const size_t dim : {size_t{192}, size_t{203}, size_t{7}}) {
    SCOPED_TRACE(dim);
    SpeakerDb db;
    const auto s = db.add_speaker("P");
    std::vector<float> sum(dim, 0.0f);
    // The prints are stored in the order of their times, so adding them up here as they are made
    // is the oldest-first order. 45 seconds also passes through the upper clamp to 30.
    for (const double seconds : {2.0, 45.0, 7.5}) {
      std::vector<float> print(dim);
      for (float& x : print) x = noise(rng);
      db.add_voiceprint(s.id, print, seconds);
      const float weight = static_cast<float>(std::clamp(seconds, 1.0, 30.0));
      for (size_t i = 0; i < dim; ++i) sum[i] += print[i] * weight;
    }
    std::vector<float> heard(sum);  // near the centroid, so the score is shown
    // The sum's elements spread by about sqrt(2*2 + 30*30 + 7.5*7.5) = 31, so noise of 3 leaves
    // the cosine close to 1 and well above recognition.
    for (float& x : heard) x += 3 * noise(rng);
    const std::vector<float> a = plain_unit(heard), b = plain_unit(sum);
    const float dot = plain_dot(a, b);
    auto m = match_speakers_to_voiceprints(db.conn(), db.key(), {{"SPEAKER_00", heard, 10}});
    ASSERT_TRUE(m) << m.error().message;
    ASSERT_TRUE((*m)[0].score);
    // Rounding can carry the cosine of nearly equal vectors just past 1, so the reference is
    // clamped in the same way. Exact equality is intended; a tolerance would hide a change in the
    // order of additions.
    EXPECT_EQ(*(*m)[0].score, std::clamp(dot, -1.0f, 1.0f));
  }
}

// The same bit for bit with many people, whose lengths are summed several at a time: four of one
// size side by side, a group of mixed sizes, and one left over.
TEST_F(MatchingTest, ScoresAmongManyPeopleAreThePlainLoopsBitForBit) {
  std::mt19937 rng(23);
  std::normal_distribution<float> noise;
  struct Enrolled {
    std::string id;
    std::vector<float> sum;
  };
  std::vector<Enrolled> people;
  // The order of the sizes matters: nine people make two groups of four and one over. Regrouping
  // or sorting them would lose the mixed group of 203, 192, 192 and 7.
  for (const size_t dim : {192, 192, 192, 192, 203, 192, 192, 7, 192}) {
    const auto s = db_.add_speaker("P" + std::to_string(people.size()));
    std::vector<float> sum(dim, 0.0f);
    for (const double seconds : {3.0, 12.5}) {
      std::vector<float> print(dim);
      for (float& x : print) x = noise(rng);
      db_.add_voiceprint(s.id, print, seconds);
      const float weight = static_cast<float>(std::clamp(seconds, 1.0, 30.0));
      for (size_t i = 0; i < dim; ++i) sum[i] += print[i] * weight;
    }
    people.push_back({s.id, sum});
  }
  // Everyone is tried as the speaker in turn, so a length credited to the wrong neighbour in a
  // group shows up as a wrong score or a wrong id.
  for (const Enrolled& p : people) {
    SCOPED_TRACE(p.sum.size());
    std::vector<float> heard(p.sum);
    for (float& x : heard) x += 2 * noise(rng);
    const std::vector<float> a = plain_unit(heard), b = plain_unit(p.sum);
    const float dot = plain_dot(a, b);
    const auto m = match({rec("SPEAKER_00", heard)});
    ASSERT_EQ(m.size(), 1u);
    ASSERT_TRUE(m[0].score);
    EXPECT_EQ(m[0].speaker_id, p.id);
    EXPECT_EQ(*m[0].score, std::clamp(dot, -1.0f, 1.0f));
  }
}

TEST_F(MatchingTest, AVoiceprintThatDoesNotDecryptFailsTheMatch) {
  person("P", vec(1, 0));
  // 796 bytes is the proper size for 192 values, so the length is accepted and decryption itself
  // fails. Unlike mixed dimensions, which skip one person, this ends the whole match.
  ASSERT_TRUE(db_.conn().exec("UPDATE voiceprints SET embedding=zeroblob(796)"));
  auto m = match_speakers_to_voiceprints(db_.conn(), db_.key(), {rec("SPEAKER_00", vec(1, 0))});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "Could not decrypt a local voiceprint");
}

TEST(SpeakerMatchJson, MembersInOrderWithNullsForMissingValues) {
  // The struct lists source before the scores, while the JSON puts it last, so the output order is
  // not simply the field order. 0.5 and 0.75 are exact in binary and print without stray digits.
  SpeakerMatch m{"SPEAKER_01", std::nullopt, "Speaker 2", std::nullopt, "unrecognized", "recording-local",
                 std::nullopt, 0.5f, "Ann", 0.75f};
  const auto j = speaker_match_json(m);
  EXPECT_EQ(core::json::write_compact(j),
            R"({"localSpeaker":"SPEAKER_01","speakerId":null,"label":"Speaker 2","displayName":null,)"
            R"("status":"unrecognized","score":null,"runnerUpScore":0.5,"suggestedName":"Ann",)"
            R"("suggestedScore":0.75,"source":"recording-local"})");
}

}  // namespace
}  // namespace speaker_identity

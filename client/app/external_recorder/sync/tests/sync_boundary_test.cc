/*
 * Pins down the rules by which automatic sync tells new recordings from old ones. A file name is
 * read as a timestamp, a reading of the recorder's clock turns that into a local start time, and
 * the start is compared with a stored boundary. Further tests cover when switching automatic sync
 * on moves that boundary, how the summary choice is carried over, and the wording of the activity
 * messages. They work on plain values, with no service or database, and share nothing but a
 * constant for one named moment.
 */
#include "external_recorder/sync/sync_boundary.h"

#include <gtest/gtest.h>

#include "core/clock.h"

namespace rs = external_recorder::sync;
using core::json::Value;

namespace {

// 2024-03-05 06:07:08 UTC.
constexpr int64_t kNamedMs = 1'709'618'828'000;

// Separators may vary or be absent, but date and time must both be there, exist in the calendar
// and occur once. The result counts the name as UTC.
TEST(RecorderTimestamp, OnlyOneUnambiguousDateAndTimeCounts) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const std::vector<Case> cases = {
      {"REC_2024-03-05 06:07:08.wav", kNamedMs},
      {"2024-03-05T06-07-08", kNamedMs},
      {"20240305_060708.wav", kNamedMs},
      {"20240305060708", kNamedMs},
      {"1970-01-01 00:00:00", 0},
      {"2024-03-05.wav", std::nullopt},                          // a date alone
      {"2024-03-05 06:07:08 and 20240305060709", std::nullopt},  // two timestamps
      {"2024-02-30 06:07:08", std::nullopt},                     // no such day
      {"2024-13-05 06:07:08", std::nullopt},
      {"2024-03-05 24:07:08", std::nullopt},
      {"2024-03-05 06:60:08", std::nullopt},
      {"REC001.wav", std::nullopt},
      {"", std::nullopt},
  };
  // Optionals are compared, so the epoch's 0 is a real result and distinct from finding no
  // timestamp.
  for (const auto& c : cases) EXPECT_EQ(rs::parse_recorder_timestamp(c.text), c.ms) << c.text;
  // 2024 is a leap year: 29 February parses, while 30 February is refused above.
  EXPECT_EQ(rs::parse_recorder_timestamp("2024-02-29 00:00:00"), 1'709'164'800'000);
}

TEST(SyncBoundary, ARecordingCountsOnlyWhenItsEstimatedStartIsSafelyAfterTheBoundary) {
  const std::string name = "2024-03-05 06:07:08.wav";
  // The recorder's clock reads the name's time plus ten minutes; locally that moment is L.
  const int64_t local = 2'000'000'000'000;
  // The fields are whether the reading is known, the recorder's time and the local time of the
  // same moment.
  const rs::ClockReading clock{true, kNamedMs + 600'000, local};
  // The recording began ten minutes before the reading on the recorder's clock, so also ten
  // minutes before it locally: 2000000000000 - 600000 = 1999999400000. The offset between the two
  // clocks cancels out.
  const int64_t estimated_start = local - 600'000;
  const int64_t started = local + 1'000;
  using V = rs::BoundaryVerdict;
  struct Case {
    const char* what;
    bool policy;
    std::optional<int64_t> boundary;
    rs::ClockReading clock;
    int64_t started;
    V verdict;
  };
  // The start must lie more than 2000 ms after the boundary: 2001 passes, 2000 does not. A reading
  // counts up to an age of 15000 ms inclusive, and not if it lies after the start of the pass. The
  // cases meant to be unverifiable use boundaries far enough back that the margin can't be what
  // refuses them.
  const std::vector<Case> cases = {
      {"after", true, estimated_start - 2'001, clock, started, V::Candidate},
      {"exactly at the margin", true, estimated_start - 2'000, clock, started, V::BeforeBoundary},
      {"before", true, estimated_start + 5'000, clock, started, V::BeforeBoundary},
      {"no policy", false, estimated_start - 10'000, clock, started, V::Unverifiable},
      {"no boundary", true, std::nullopt, clock, started, V::Unverifiable},
      {"no clock", true, estimated_start - 10'000, rs::ClockReading{}, started, V::Unverifiable},
      {"clock 15 s old", true, estimated_start - 10'000, clock, local + 15'000, V::Candidate},
      {"clock 15.001 s old", true, estimated_start - 10'000, clock, local + 15'001, V::Unverifiable},
      {"clock from the future", true, estimated_start - 10'000, clock, local - 1, V::Unverifiable},
      {"name after the recorder clock", true, estimated_start - 10'000, rs::ClockReading{true, kNamedMs - 1, local},
       started, V::Unverifiable},
      {"name five years and a day behind", true, 0,
       rs::ClockReading{true, kNamedMs + rs::kNameBehindClockMaxMs + 1, local}, started, V::Unverifiable},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rs::judge_against_boundary(name, c.policy, c.boundary, c.clock, c.started), c.verdict) << c.what;
  // A name without a timestamp gives no start to compare, so even a boundary of 0 doesn't make it
  // a candidate.
  EXPECT_EQ(rs::judge_against_boundary("REC001.wav", true, 0, clock, started), V::Unverifiable);
}

// Only a stored false counts as off. With the member absent or not a boolean, the choice is
// written but the boundary stays, so recordings are not cut off by a move nobody can account for.
TEST(SyncBoundary, SwitchingAutomaticSyncOnMovesTheBoundaryOnlyFromOff) {
  struct Case {
    Value before;
    bool wanted;
    bool moved;
  };
  const std::vector<Case> cases = {
      {Value{{"auto_sync", false}}, true, true},
      {Value{{"auto_sync", true}}, true, false},
      {Value{{"auto_sync", true}}, false, false},
      {Value::object(), true, false},
      {Value{{"auto_sync", "yes"}}, true, false},
  };
  for (const auto& c : cases) {
    Value record = c.before;
    // An old boundary of 5 makes an unwanted move visible, since the new one would be 9000.
    record["auto_sync_boundary_ms"] = 5;
    EXPECT_EQ(rs::set_auto_sync(record, c.wanted, 9'000), c.moved) << c.before.dump();
    // The choice is stored in every case, also over the text "yes".
    EXPECT_EQ(record["auto_sync"], c.wanted);
    EXPECT_EQ(record["auto_sync_boundary_ms"], c.moved ? 9'000 : 5);
    if (c.moved) {
      EXPECT_EQ(record["auto_sync_policy"], "boundary-v1");
      EXPECT_EQ(record["auto_sync_boundary_adopted"], false);
      EXPECT_TRUE(record["auto_sync_boundary_generation"].is_string());
    }
  }
}

TEST(SyncBoundary, KeepingTheSummaryChoiceCopiesABooleanOrRemovesTheMember) {
  Value target{{"auto_summarize", true}};
  // With no explicit choice the source's boolean replaces the target's, even true by false.
  rs::set_auto_summarize(Value{{"auto_summarize", false}}, target, std::nullopt);
  EXPECT_EQ(target["auto_summarize"], false);
  // A source without the member removes it from the target rather than leaving the old choice
  // standing.
  rs::set_auto_summarize(Value::object(), target, std::nullopt);
  EXPECT_FALSE(target.contains("auto_summarize"));
  // An explicit choice wins over a source that has none.
  rs::set_auto_summarize(Value::object(), target, true);
  EXPECT_EQ(target["auto_summarize"], true);
}

TEST(SyncActivity, MessagesCountInTheSingularAndPlural) {
  EXPECT_EQ(rs::catching_up_message(1), "Syncing 1 new recording automatically.");
  EXPECT_EQ(rs::catching_up_message(2), "Syncing 2 new recordings automatically.");
  EXPECT_EQ(rs::unverifiable_message(1),
            "1 recording could not be verified against the automatic sync boundary and was left for manual sync.");
  EXPECT_EQ(rs::unverifiable_message(2),
            "2 recordings could not be verified against the automatic sync boundary and were left for manual sync.");
  EXPECT_EQ(rs::selection_message(true, 1), "Allowed 1 recording for automatic sync.");
  EXPECT_EQ(rs::selection_message(false, 3), "Excluded 3 recordings from automatic sync.");
  // Five milliseconds before the epoch: the time must come through signed.
  core::ManualClock clock(core::Clock::WallTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(rs::sync_activity_value("idle", "x", clock), (Value{{"state", "idle"}, {"message", "x"}, {"at", -5}}));
}

}  // namespace

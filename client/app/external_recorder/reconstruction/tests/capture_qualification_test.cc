/*
 * Checks how a recording's start time is derived from its file or folder name, and when that time
 * may be relied on. A name carries local time without an offset, so `qualify_capture_timing` needs
 * the user's statement about the recorder's clock to turn it into a qualified UTC start; otherwise
 * the plain reading is kept and marked unverified. `withdraw_conflicting_timing` then takes the
 * qualification back when the recording overlaps another one. The cases share fixed times, with
 * the clock standing one day after the recording.
 */
#include "external_recorder/reconstruction/capture_qualification.h"

#include <gtest/gtest.h>

namespace rc = external_recorder::reconstruction;
using core::json::Value;

namespace {

// 2024-03-05 14:07:09 read as if it were UTC.
constexpr int64_t kNaive = 1'709'596'800 + 14 * 3600 + 7 * 60 + 9;
// A day after the recording.
const core::ManualClock kCaptureClock{core::Clock::WallTime(std::chrono::seconds(kNaive + 86'400))};

// The defaults form a statement that is accepted, so a case can spoil one member at a time. The
// offset is a JSON value rather than an integer so that a fraction can be passed too.
Value qualification(std::string semantics = "start", Value offset = 480, bool checked = true,
                    std::string checked_at = "2024-03-05T00:00:00Z") {
  return Value{{"contract", "user-clock-filename-v1"}, {"version", "1"},        {"timestamp_semantics", semantics},
               {"utc_offset_minutes", offset},         {"clock_checked", checked}, {"checked_at", checked_at}};
}

// A duration of 0 leaves the member out altogether, which is how a case gets a memo without a
// duration.
Value memo(std::string name, double duration = 59.2, std::string directory = "") {
  Value m{{"recorder_file", {{"name", name}, {"directory", directory}}}};
  if (duration > 0) m["duration"] = duration;
  return m;
}

// The offset of 480 minutes is 28,800 s, which is subtracted from the time in the name to give
// UTC. When the name marks the end of the recording, the duration is subtracted as well, rounded
// up to whole seconds: 59.2 becomes 60.
TEST(CaptureQualification, AStatedClockQualifiesTheFileNameStart) {
  const Value start = rc::qualify_capture_timing(memo("2024-03-05_14-07-09.wav"), qualification(), kCaptureClock);
  EXPECT_EQ(start["qualified"], true);
  EXPECT_EQ(start["secs"], kNaive - 28'800);
  // The time as read from the name is kept beside the corrected one.
  EXPECT_EQ(start["original_stamp"], kNaive);
  EXPECT_EQ(start["precision_seconds"], 1);
  EXPECT_EQ(start["provenance"], "user-qualified-filename-clock");
  EXPECT_EQ(start["qualification"], qualification());
  const Value end = rc::qualify_capture_timing(memo("2024-03-05_14-07-09.wav"), qualification("end"), kCaptureClock);
  EXPECT_EQ(end["secs"], kNaive - 28'800 - 60);
  EXPECT_EQ(rc::qualify_capture_timing(memo("20240305140709.wav"), qualification(), kCaptureClock)["qualified"], true);
}

// Each row spoils one condition. The offset 841 is one minute beyond UTC+14:00. In the row checked
// on 6 March, the start at 06:07:09 UTC lies almost 18 hours before the check, while the default
// check lies about 6 hours before the start and is accepted.
TEST(CaptureQualification, EveryFailedConditionLeavesTheUnverifiedReadingWithTheQualificationAttached) {
  struct Case {
    const char* name;
    Value memo;
    Value qualification;
  };
  const std::vector<Case> cases = {
      {"offset 841", memo("2024-03-05_14-07-09.wav"), qualification("start", 841)},
      {"fractional offset", memo("2024-03-05_14-07-09.wav"), qualification("start", 60.5)},
      {"clock not checked", memo("2024-03-05_14-07-09.wav"), qualification("start", 480, false)},
      {"checked_at not RFC 3339", memo("2024-03-05_14-07-09.wav"), qualification("start", 480, true, "yesterday")},
      {"start long before the check", memo("2024-03-05_14-07-09.wav"),
       qualification("start", 480, true, "2024-03-06T00:00:00Z")},
      {"other semantics", memo("2024-03-05_14-07-09.wav"), qualification("middle")},
      {"no duration", memo("2024-03-05_14-07-09.wav", 0), qualification()},
      {"a name without seconds", memo("20240305_1407.wav"), qualification()},
  };
  for (const auto& c : cases) {
    const Value t = rc::qualify_capture_timing(c.memo, c.qualification, kCaptureClock);
    EXPECT_EQ(t["qualified"], false) << c.name;
    EXPECT_EQ(t["provenance"], "filename-unverified") << c.name;
    EXPECT_EQ(t["qualification"], c.qualification) << c.name;
  }
  const Value minutes = rc::qualify_capture_timing(memo("20240305_1407.wav"), qualification(), kCaptureClock);
  EXPECT_EQ(minutes["has_time_of_day"], false);
  EXPECT_EQ(minutes["field"], "filename");
  // An offset that makes the start lie in the future.
  const Value future = rc::qualify_capture_timing(memo("2024-03-07_14-07-09.wav"), qualification("start", 0), kCaptureClock);
  // The clock stands at 2024-03-06 14:07:09, exactly one day before this start.
  EXPECT_EQ(future["qualified"], false);
}

// February has no 30th, and 1999 is outside the accepted years. The result then holds null for the
// time rather than a guess. A folder named by a date gives midnight of that day when the file name
// has no date.
TEST(CaptureQualification, AnImpossibleOrOutOfRangeNameGivesNoClockUnlessTheFolderHasOne) {
  for (const char* name : {"REC_2024-02-30_10-00-00.wav", "1999-12-31 23-59-59.wav"}) {
    const Value t = rc::qualify_capture_timing(memo(name), Value(nullptr), kCaptureClock);
    EXPECT_EQ(t["provenance"], "unavailable") << name;
    EXPECT_EQ(t["secs"], nullptr) << name;
    EXPECT_EQ(t["qualification"], nullptr) << name;
  }
  const Value folder = rc::qualify_capture_timing(memo("REC001.wav", 1, "2024-03-05"), Value(nullptr), kCaptureClock);
  EXPECT_EQ(folder["provenance"], "filename-unverified");
  EXPECT_EQ(folder["secs"], 1'709'596'800);
}

// "REC001.wav" has no time in it, so the 5 can only come from the stored timing. A null
// qualification is recorded but does not take back one given earlier.
TEST(CaptureQualification, AnExistingTimingIsTheBaseAndStaysAsItWas) {
  Value m = memo("REC001.wav");
  m["recorder_capture_timing"] = Value{{"secs", 5}, {"qualified", true}, {"provenance", "user-qualified-filename-clock"}};
  const Value t = rc::qualify_capture_timing(m, Value(nullptr), kCaptureClock);
  EXPECT_EQ(t["secs"], 5);
  EXPECT_EQ(t["qualified"], true);
  EXPECT_EQ(t["qualification"], nullptr);
}

TEST(CaptureQualification, AnOverlapOfMoreThanOneSecondWithAnotherRecordingWithdrawsTheQualification) {
  const auto timing = [] { return Value{{"secs", 1000}, {"qualified", true}}; };
  Value overlapping = timing();
  // The recording runs from 1000 to 1010 and the other starts at 1008.5, an overlap of 1.5 s. The
  // start is kept; only the qualification goes, with an error for the user.
  rc::withdraw_conflicting_timing(overlapping, 10, {{1008.5, std::nullopt, 5.0}});
  EXPECT_EQ(overlapping["qualified"], false);
  EXPECT_EQ(overlapping["error"], "Capture clock conflicts with an already received fragment; recheck the clock");
  EXPECT_EQ(overlapping["secs"], 1000);
  Value touching = timing();
  // A start at 1009 overlaps by exactly 1 s, which is still allowed. The second entry has no start
  // and cannot conflict.
  rc::withdraw_conflicting_timing(touching, 10, {{1009.0, 3.0, std::nullopt}, {std::nullopt, 100.0, std::nullopt}});
  EXPECT_EQ(touching["qualified"], true);
  EXPECT_FALSE(touching.contains("error"));
}

}  // namespace

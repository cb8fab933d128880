/*
 * Checks which date and time `capture_time_from_filename` reads from the forms a recorder's file
 * name can take, and which names give none.
 */
#include "external_recorder/reconstruction/capture_time.h"

#include <gtest/gtest.h>

namespace rc = external_recorder::reconstruction;

namespace {

// 2024-03-05 00:00:00 UTC.
constexpr int64_t kDay = 1'709'596'800;

// The time 06:07:08 is 22,028 s after midnight. The last member tells whether the time of day
// counts as known: the compact form without seconds still adds its 06:07 to the result but is
// marked false, like a bare date. Month 13 ends the search with no result, even though a valid
// date follows in the same name.
TEST(CaptureTimeFromFilename, TheFirstFormWithAPlausibleYearDecides) {
  struct Case {
    const char* name;
    std::optional<rc::FragmentCaptureTime> time;
  };
  const std::vector<Case> cases = {
      {"REC 2024-03-05 06:07:08.wav", rc::FragmentCaptureTime{"filename", kDay + 22'028, true}},
      {"2024-03-05_06-07.wav", rc::FragmentCaptureTime{"filename", kDay + 21'600 + 420, true}},
      {"20240305060708.wav", rc::FragmentCaptureTime{"filename", kDay + 22'028, true}},
      {"20240305 0607.wav", rc::FragmentCaptureTime{"filename", kDay + 21'600 + 420, false}},
      {"rec_2024_03_05.wav", rc::FragmentCaptureTime{"filename", kDay, false}},
      {"1999-03-05 06:07:08.wav", std::nullopt},
      // The first form matches with a good year and decides, although the last would not fail.
      {"2024-13-05 06:07:08 2024-03-05", std::nullopt},
      {"2023-02-29.wav", std::nullopt},
      {"REC001.wav", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rc::capture_time_from_filename(c.name), c.time) << c.name;
  EXPECT_STREQ(rc::capture_time_from_filename("2024-03-05")->source, "filename");
}

}  // namespace

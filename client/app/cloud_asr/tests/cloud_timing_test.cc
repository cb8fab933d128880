/*
 * Pins the exact text behind the digest, then shows which edits change it.
 */
#include "cloud_asr/cloud_timing.h"

#include <gtest/gtest.h>

#include "core/digest.h"

namespace {

using core::json::Value;

TEST(SegmentRowsSha256, DigestsTheCompactRowsWithoutTheirPlaybackMarks) {
  const Value rows = Value::parse(R"([{"text":"Hi","id":"s0","start":0,"end":1.5},{"id":"s1","text":"there"}])");
  const std::string digest = cloud_asr::segment_rows_sha256(rows);
  // Keys are written in sorted order, so the input's "text" first becomes "end" first.
  EXPECT_EQ(digest, core::sha256_hex(R"([{"end":1.5,"id":"s0","start":0,"text":"Hi"},{"id":"s1","text":"there"}])"));

  Value marked = rows;
  // One mark is true and one false: the key is dropped whatever its value.
  marked[0]["playback_available"] = true;
  marked[1]["playback_available"] = false;
  EXPECT_EQ(cloud_asr::segment_rows_sha256(marked), digest);
  // Everything else counts, down to 1 against 1.0.
  Value changed = rows;
  // The number is equal, but it is written as 0.0 instead of 0.
  changed[0]["start"] = 0.0;
  EXPECT_NE(cloud_asr::segment_rows_sha256(changed), digest);
  changed = rows;
  changed[1]["speaker"] = "S1";
  EXPECT_NE(cloud_asr::segment_rows_sha256(changed), digest);
}

}  // namespace

#include "pipeline/request_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/clock.h"
#include "core/digest.h"
#include "core/time.h"

namespace pipeline {
namespace {

using nlohmann::json;

json segments() {
  return json::parse(R"([{"id":"a","text":"Hello \"you\"","start":1,"end":2.5},{"id":"b","text":"ü","start":2.5,"end":4.0}])");
}

TEST(SegmentsFingerprint, CoversIdTextStartEndAndNothingElse) {
  EXPECT_EQ(segments_fingerprint(json::array()), core::sha256_hex("[]"));
  EXPECT_EQ(segments_fingerprint(json("not a list")), core::sha256_hex("[]"));
  EXPECT_EQ(segments_fingerprint(segments()),
            core::sha256_hex(R"([["a","Hello \"you\"",1,2.5],["b","ü",2.5,4.0]])"));
  EXPECT_EQ(segments_fingerprint(json::parse(R"([{"id":"a"}])")), core::sha256_hex(R"([["a",null,null,null]])"));

  const std::string base = segments_fingerprint(segments());
  auto changed = [&](auto edit) {
    json s = segments();
    edit(s);
    return segments_fingerprint(s) != base;
  };
  EXPECT_TRUE(changed([](json& s) { std::swap(s[0], s[1]); }));
  EXPECT_TRUE(changed([](json& s) { s[0]["text"] = "Hello \"yob\""; }));
  EXPECT_TRUE(changed([](json& s) { s[0]["start"] = 1.0; }));
  EXPECT_FALSE(changed([](json& s) { s[0]["speaker"] = "S1"; }));
}

TEST(RequestSnapshotMatches, RevisionAndFingerprintFences) {
  json memo = {{"revision", 4}, {"segments", segments()}};
  EXPECT_TRUE(request_snapshot_matches(memo));
  const std::string fp = segments_fingerprint(segments());
  struct Case {
    json snapshot;
    bool matches;
  };
  const Case cases[] = {
      {{{"source_revision", 4}, {"source_fingerprint", fp}}, true},
      {{{"source_revision", 5}, {"source_fingerprint", fp}}, false},
      {{{"source_revision", 4}}, false},
      {{{"source_revision", 4}, {"source_fingerprint", "00"}}, false},
  };
  for (const auto& c : cases) {
    memo["processing_request"] = {{"snapshot", c.snapshot}};
    EXPECT_EQ(request_snapshot_matches(memo), c.matches) << c.snapshot;
  }
  json unrevised = {{"segments", segments()}, {"processing_request", {{"snapshot", {{"source_fingerprint", fp}}}}}};
  EXPECT_TRUE(request_snapshot_matches(unrevised));
}

TEST(MillisSince, PastFutureAndBadStamps) {
  core::ManualClock clock;
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  EXPECT_EQ(millis_since_rfc3339(core::format_rfc3339(now - std::chrono::microseconds(1500)), clock), 1u);
  EXPECT_EQ(millis_since_rfc3339(core::format_rfc3339(now + std::chrono::milliseconds(5)), clock), 0u);
  EXPECT_FALSE(millis_since_rfc3339("2026-13-01T00:00:00Z", clock));
}

TEST(SpeakerStageUnsettled, StatesAndCloudTranscripts) {
  for (auto [state, open] : {std::pair{"pending", true}, {"waiting-model", true}, {"failed", true},
                             {"complete", false}, {"waiting-transcript", false}}) {
    json memo = {{"speaker_diarization", {{"state", state}}}};
    EXPECT_EQ(speaker_stage_unsettled(memo), open) << state;
  }
  json cloud = {{"speaker_diarization", {{"state", "pending"}}}, {"provenance", {{"asr", {{"profile", "cloud"}}}}}};
  EXPECT_FALSE(speaker_stage_unsettled(cloud));
}

TEST(StoredRequestCurrent, NoneWithoutASnapshotElseTheStoredRevisionAndFingerprintDecide) {
  const std::string fp = segments_fingerprint(segments());
  const std::string empty = segments_fingerprint(json::array());
  struct Case {
    const char* name;
    json memo;
    std::optional<bool> current;
  };
  const Case cases[] = {
      {"nothing stored", {{"revision", 4}, {"segments", segments()}}, std::nullopt},
      {"snapshot not an object", {{"processing_request", {{"snapshot", "x"}, {"source_revision", 4}}}}, std::nullopt},
      {"same source",
       {{"revision", 4}, {"segments", segments()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}, {"source_fingerprint", fp}}}},
       true},
      {"revision moved on",
       {{"revision", 5}, {"segments", segments()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}, {"source_fingerprint", fp}}}},
       false},
      {"segments edited",
       {{"revision", 4}, {"segments", json::array()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}, {"source_fingerprint", fp}}}},
       false},
      {"no fingerprint stored",
       {{"revision", 4}, {"segments", segments()},
        {"processing_request", {{"snapshot", json::object()}, {"source_revision", 4}}}},
       false},
      // Absent segments count as an empty transcript, absent revisions as equal.
      {"nothing transcribed yet",
       {{"processing_request", {{"snapshot", json::object()}, {"source_fingerprint", empty}}}}, true},
      // The record's own fields decide, not the copies inside the snapshot.
      {"only the snapshot's copy matches",
       {{"revision", 4}, {"segments", segments()},
        {"processing_request",
         {{"snapshot", {{"source_revision", 4}, {"source_fingerprint", fp}}}, {"source_revision", 3},
          {"source_fingerprint", fp}}}},
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(stored_request_current(c.memo), c.current) << c.name;
}

}  // namespace
}  // namespace pipeline

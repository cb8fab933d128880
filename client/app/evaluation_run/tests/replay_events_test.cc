// A replay keeps only its own session's events, timed on its own clock, and summarises how late
// its sentences arrived.
#include "evaluation_run/replay_events.h"

#include <gtest/gtest.h>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace evaluation {
namespace {

using core::json::Value;
using namespace std::chrono_literals;

// The listener takes its start time and its clock pointer from the same manual clock, so time
// moves only when a test advances it. The clock must stay declared above the listener, because
// members are initialised in declaration order and the listener's initializer reads it.
struct ListenerFixture {
  core::ManualClock clock;
  ReplayListener listener{"evaluation-live-001", clock.mono_now(), &clock, std::make_shared<ReplayEventList>()};
  const std::vector<Value>& records() const { return listener.list->records; }
};

TEST(ReplayEvents, OnlyTheReplaysOwnEventsAreKept) {
  ListenerFixture f;
  f.clock.advance(3s);
  // The clock stands 3 s after the start and the sentence ended at 2 s, which gives the lag of 1.0
  // expected below.
  record_sentence_event(f.listener, R"({"session_id":"evaluation-live-001","sentence_end_seconds":2,"call_id":"c1"})");
  record_sentence_event(f.listener, R"({"session_id":"recording-7","sentence_end_seconds":2})");
  record_sentence_event(f.listener, "not json");
  record_sentence_event(f.listener, R"({"session_id":"evaluation-live-001"})");
  f.clock.advance(500ms);
  // The clock now stands at 3.5 s and the segment ends at 3, so the lag is 0.5; processed_seconds,
  // 3.4 here, does not enter into it.
  record_transcript_event(f.listener, R"({"session_id":"evaluation-live-001","status":"listening","processed_seconds":3.4,"revision":5,"segment":{"id":"s1","finalized":true,"end":3}})");
  record_transcript_event(f.listener, R"({"session_id":"evaluation-live-001","status":"listening"})");
  // Six events went in. The foreign session, the unparsable text and the sentence without an end
  // time leave no record, and none of them disturbs the events after it.
  ASSERT_EQ(f.records().size(), 3u);
  EXPECT_EQ(f.records()[0], (Value{{"at_seconds", 3.0}, {"sentence_finalized", true}, {"sentence_end_seconds", 2.0},
                                   {"lag_seconds", 1.0}, {"call_id", "c1"}}));
  EXPECT_EQ(f.records()[1]["lag_seconds"], 0.5);
  EXPECT_EQ(f.records()[1]["segment_id"], "s1");
  EXPECT_FALSE(f.records()[1].contains("sentence_finalized"));
  // A transcript event without a segment is still kept, with its segment members and its lag null.
  for (const char* member : {"segment_id", "finalized", "segment_end_seconds", "lag_seconds"})
    EXPECT_TRUE(f.records()[2][member].is_null()) << member;
}

TEST(ReplayEvents, SentenceLatencySummaries) {
  // Each list of lags gets two decoys of 100 s appended, so counting either one would change
  // sentence_count and pull the percentiles up.
  const auto summary = [](std::vector<double> lags) {
    std::vector<Value> records;
    for (double l : lags) records.push_back(Value{{"sentence_finalized", true}, {"lag_seconds", l}});
    // Transcript records and a text "true" never count as sentences.
    records.push_back(Value{{"lag_seconds", 100.0}});
    records.push_back(Value{{"sentence_finalized", "true"}, {"lag_seconds", 100.0}});
    return sentence_latency_summary(records);
  };
  // Percentiles interpolate between the sorted lags. For 1, 2, 3, 4 the p90 sits at position 0.9 *
  // 3 = 2.7, giving 3 + 0.7 * 1 = 3.7; for 0.5 and 1.5 it is 0.5 + 0.9 * 1 = 1.4. Without
  // sentences both values are null, not zero.
  const struct {
    std::vector<double> lags;
    Value median, p90;
  } cases[] = {
      {{4, 2, 1, 3}, 2.5, 3.7},
      {{0.8}, 0.8, 0.8},
      {{1.5, 0.5}, 1.0, 1.4},
      {{}, Value(), Value()},
  };
  for (const auto& c : cases) {
    const Value s = summary(c.lags);
    EXPECT_EQ(s["sentence_count"], c.lags.size());
    if (c.median.is_null()) {
      EXPECT_TRUE(s["median_seconds"].is_null());
      EXPECT_TRUE(s["p90_seconds"].is_null());
    } else {
      EXPECT_NEAR(s["median_seconds"].get<double>(), c.median.get<double>(), 1e-12);
      EXPECT_NEAR(s["p90_seconds"].get<double>(), c.p90.get<double>(), 1e-12);
    }
  }
  // A sentence heard before the replay clock reached its end sorts first.
  EXPECT_NEAR(summary({1.0, -0.2})["median_seconds"].get<double>(), 0.4, 1e-12);
}

TEST(ReplayEvents, TheEventsFile) {
  vtest::TempDir dir;
  const std::vector<Value> records{Value{{"status", "listening"}}, Value{{"sentence_finalized", true}}};
  // This must be an ASSERT, since the next statement dereferences the read result without a check.
  ASSERT_TRUE(write_replay_events(dir.path() / "live-001-events.json", "evaluation-live-001", records));
  const Value file = Value::parse(*core::fs::read_file(dir.path() / "live-001-events.json"));
  EXPECT_EQ(file, (Value{{"protocol", "vesperlyn-live-replay-v1"}, {"session_id", "evaluation-live-001"}, {"events", records}}));
}

}  // namespace
}  // namespace evaluation

/*
 * Checks the chain log's fields, outcomes and span events by reading back what a ScopedCapture
 * collected from the journal. A ManualClock makes elapsed times exact. The last test covers
 * run_in_stage_span with one succeeding and one failing operation, and each of its cases has a
 * capture of its own so that events can be counted from zero.
 */
#include "chain_log/chain_log.h"
#include "chain_log/stage_span_call.h"

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/journal.h"
#include "runtime_journal/field_rules.h"

namespace chain_log {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(ChainLog, TaskViewCopiesTheContextAndNullsWhatIsMissing) {
  const json empty = task_view(json::object(), "m1");
  ASSERT_EQ(empty.size(), 8u);
  for (auto it = empty.begin(); it != empty.end(); ++it) {
    if (it.key() != "memo_id") {
      EXPECT_TRUE(it->is_null()) << it.key();
    }
  }
  EXPECT_EQ(empty["memo_id"], "m1");
  // A context that is no object still yields all eight keys.
  EXPECT_EQ(task_view(json::array(), "m").size(), 8u);

  // The context's own generation_id must lose: the view takes "t" from task_id for that key.
  const json ctx{{"task_id", "t"}, {"operation_id", "o"}, {"attempt_id", "a"}, {"chain_span_id", "s"},
                 {"previous_attempt_id", "p"}, {"source_revision", 3}, {"generation_id", "ignored"}};
  const json view = task_view(ctx, "m2");
  EXPECT_EQ(view, (json{{"task_id", "t"}, {"memo_id", "m2"}, {"generation_id", "t"}, {"operation_id", "o"},
                        {"attempt_id", "a"}, {"parent_span_id", "s"}, {"previous_attempt_id", "p"},
                        {"source_revision", 3}}));
}

TEST(ChainLog, StageEndKeepsTheCallersValuesButSetsStageOutcomeAndElapsed) {
  runtime_journal::ScopedCapture journal;
  core::ManualClock clock;
  // reason_code is also given by the caller and loses to it; span_id and task_id are not, so they
  // are filled in from here.
  const json base{{"span_id", "base-span"}, {"task_id", "t"}, {"reason_code", "base"}};
  // Filled in declaration order: started, clock, base_fields, stage. The span holds only pointers
  // to the clock and `base`, so both must outlive the call.
  SpanEnd span{clock.mono_now(), &clock, &base, "asr"};
  clock.advance(1234ms);
  // The caller's outcome, stage and elapsed_ms are there to be overwritten with "cancelled", "asr"
  // and 1234.
  record_task_event(span, "cancelled",
                    json{{"reason_code", "cancelled"}, {"outcome", "caller"}, {"stage", "x"}, {"elapsed_ms", 1}});
  auto events = journal.sink().events_named("stage_end");
  ASSERT_EQ(events.size(), 1u);
  const json& f = events[0].fields;
  EXPECT_EQ(events[0].module, "chain");
  // record_task_event passes no level, so "warn" is the journal's own choice for this event.
  EXPECT_EQ(events[0].level, "warn");
  EXPECT_EQ(f["reason_code"], "cancelled");
  EXPECT_EQ(f["outcome"], "cancelled");
  EXPECT_EQ(f["stage"], "asr");
  EXPECT_EQ(f["elapsed_ms"], 1234);
  EXPECT_EQ(f["span_id"], "base-span");
  EXPECT_EQ(f["task_id"], "t");
}

TEST(ChainLog, CloudReceiptMapsTheStatusAndHashesTheRunId) {
  // "Saved" shows that case matters, and 1 and null that a status which is not a string reads as
  // failed.
  const std::pair<json, const char*> cases[] = {
      {"saved", "success"},     {"running", "running"},   {"partial", "partial"},     {"complete", "complete"},
      {"submitted", "pending"}, {"generated", "complete"}, {"cancelled", "cancelled"}, {"Saved", "failed"},
      {"", "failed"},           {1, "failed"},             {nullptr, "failed"},
  };
  for (const auto& [status, outcome] : cases) EXPECT_EQ(receipt_outcome(status), outcome) << status.dump();

  runtime_journal::ScopedCapture journal;
  // "failed_upstream" is not in the map and so becomes "failed", logged as an error. `secret` is
  // dropped because the receipt copies named members only.
  record_cloud_receipt("cloud_run", json{{"memo_id", "11111111-1111-4111-8111-111111111111"}, {"run_id", "run-1"}, {"send_attempts", 2},
                                         {"status", "failed_upstream"}, {"secret", "never"}});
  // An array has no members to copy: the identifiers become null and provider_ref is the hash of
  // the empty text.
  record_cloud_receipt("cloud_audio_run", json::array());
  auto events = journal.sink().events_named("cloud_receipt_recorded");
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
  const json& f = events[0].fields;
  EXPECT_EQ(events[0].module, "cloud");
  EXPECT_EQ(events[0].level, "error");
  // 16 hex digits are the first eight bytes of the digest.
  EXPECT_EQ(f["provider_ref"], core::sha256_hex("run-1").substr(0, 16));
  EXPECT_EQ(f["count"], 2);
  EXPECT_EQ(f["committed"], true);
  EXPECT_EQ(f["metadata_only"], true);
  EXPECT_EQ(f["kind"], "cloud_run");
  EXPECT_EQ(f["stage"], "receipt");
  EXPECT_TRUE(f["task_id"].is_null());
  EXPECT_FALSE(f.contains("secret"));
  EXPECT_EQ(events[1].fields["provider_ref"], core::sha256_hex("").substr(0, 16));
  EXPECT_TRUE(events[1].fields["memo_id"].is_null());
}

TEST(ChainLog, AnOperationInAStageSpanGetsOneBeginAndOneEndAndItsResultUnchanged) {
  struct Case {
    core::Status result;
    const char* outcome;
  };
  // A null outcome marks the failing case, where the test asks only for something other than
  // "success" and a reason code in text form.
  const Case cases[] = {{core::Status{}, "success"}, {core::fail("database is locked"), nullptr}};
  for (const Case& c : cases) {
    runtime_journal::ScopedCapture journal;
    core::ManualClock clock;
    int runs = 0;
    const core::Status got = run_in_stage_span(
        "settings", json{{"setting_id", "provider_memo_summary_local"}},
        [&] {
          ++runs;
          // The span is open while the operation runs.
          EXPECT_EQ(journal.sink().events_named("stage_begin").size(), 1u);
          EXPECT_TRUE(journal.sink().events_named("stage_end").empty());
          return c.result;
        },
        clock);
    // A failed operation is not run a second time.
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(got.has_value(), c.result.has_value());
    if (!got) {
      EXPECT_EQ(got.error().message, "database is locked");
    }
    const auto begins = journal.sink().events_named("stage_begin");
    const auto ends = journal.sink().events_named("stage_end");
    ASSERT_EQ(begins.size(), 1u);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(begins[0].fields["stage"], "settings");
    EXPECT_EQ(begins[0].fields["setting_id"], "provider_memo_summary_local");
    // The shared span_id is what ties the end to its begin.
    EXPECT_EQ(ends[0].fields["span_id"], begins[0].fields["span_id"]);
    if (c.outcome) {
      EXPECT_EQ(ends[0].fields["outcome"], c.outcome);
    } else {
      EXPECT_NE(ends[0].fields["outcome"], "success");
      EXPECT_TRUE(ends[0].fields["reason_code"].is_string());
      // The failure's text stays out of the chain log.
      EXPECT_EQ(ends[0].fields.dump().find("database is locked"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace chain_log

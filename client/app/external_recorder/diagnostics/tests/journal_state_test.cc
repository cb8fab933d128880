/*
 * Drives the state functions against a journal with a controllable clock and reads back the
 * written lines. The tests cover three things: which repeats are suppressed, how far a snapshot
 * looks into batches and items, and which texts must not reach the file. Time moves only where a
 * test advances the clock, so the five-second limits are met exactly.
 */
#include "external_recorder/diagnostics/journal_state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "external_recorder/diagnostics/journal_fields.h"
#include "journal_support.h"

namespace external_recorder::diagnostics {
namespace {

using core::json::Value;
using test::JournalRig;

// Reduces lines to their event names, so that a test can compare order and number in one step.
std::vector<std::string> events_of(const std::vector<Value>& lines) {
  std::vector<std::string> out;
  for (const Value& l : lines) out.push_back(l["event"].get<std::string>());
  return out;
}

// Only the received bytes vary between calls, so a second snapshot differs from the first in
// progress alone. The device name and the hotspot message carry the marker "Planted", which the
// test later searches for in the file.
Value state_with_job(uint64_t received) {
  return Value{{"phase", "connected"},
               {"session_id", "s1"},
               {"device", {{"id", "dev-1"}, {"name", "Planted Name"}}},
               {"recording", false},
               {"bluetooth", "on"},
               {"error", nullptr},
               {"wifi", {{"phase", "downloading"}, {"session_id", "w1"}, {"owned", true}, {"message", "Joining PlantedSSID"}}},
               {"job", {{"id", "job-1"}, {"phase", "downloading"}, {"received_bytes", received}, {"total_bytes", 1000}}},
               {"batches", Value::array()}};
}

TEST(JournalState, AStatePublishedAgainWritesOnlyWhatChangedAndProgressEveryFiveSeconds) {
  JournalRig rig;
  rig.journal().append("run_start", Value::object());
  journal_state_snapshot(rig.journal(), state_with_job(100));
  EXPECT_EQ(events_of(rig.lines()),
            (std::vector<std::string>{"run_start", "recorder_state", "hotspot_state", "transfer_stage", "transfer_progress"}));

  // Bytes go from 100 to 200 after four seconds: the stage line ignores bytes and the progress
  // line is still held back, so the count stays at five.
  Value again = state_with_job(200);
  again["wifi"]["message"] = "Joining AnotherPlantedSSID";  // not "closure_unknown": the message is not journaled
  rig.clock().advance(std::chrono::seconds(4));
  journal_state_snapshot(rig.journal(), again);
  EXPECT_EQ(rig.lines().size(), 5u);

  // Five seconds have now passed since the first progress line. The next one carries 300; the 200
  // in between was never written.
  rig.clock().advance(std::chrono::seconds(1));
  journal_state_snapshot(rig.journal(), state_with_job(300));
  auto lines = rig.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5]["event"], "transfer_progress");
  EXPECT_EQ(lines[5]["received_bytes"], 300);
  EXPECT_FALSE(lines[3].contains("received_bytes")) << "the stage line leaves the bytes out";
  EXPECT_EQ(lines[3]["job_id"], pseudonymize_id("job-1"));
  EXPECT_EQ(lines[1]["device_id"], pseudonymize_id("dev-1"));

  // The bytes stay at 300 so that the hotspot is the only change, which makes exactly one more
  // line.
  Value closing = state_with_job(300);
  closing["wifi"]["phase"] = "closure_unknown";
  closing["wifi"]["message"] = "The hotspot did not close";
  journal_state_snapshot(rig.journal(), closing);
  lines = rig.lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[6]["event"], "hotspot_state");
  // The message itself is replaced by the code of the rule that matches "hotspot".
  EXPECT_EQ(lines[6]["error_code"], "hotspot");
  // Searches the raw file instead of parsed members, so a leak under any name would be found.
  EXPECT_EQ(test::file_text(rig.current()).find("Planted"), std::string::npos);
}

TEST(JournalState, OnlyTheLastEightBatchesAndTheirNewestAndRunningItemsAreConsidered) {
  JournalRig rig;
  Value batches = Value::array();
  // These batches have no items and give just a batch line each; only the last one gets items
  // below.
  for (int b = 1; b <= 10; ++b) batches.push_back(Value{{"id", fmt::format("batch-{}", b)}, {"status", "completed"}});
  Value items = Value::array();
  for (int i = 1; i <= 20; ++i)
    items.push_back(Value{{"id", fmt::format("item-{}", i)},
                          {"download_status", i == 2 || i == 15 ? "running" : "completed"},
                          {"received_bytes", i}});
  batches.back()["items"] = items;
  batches.back()["status"] = "running";
  journal_state_snapshot(rig.journal(), Value{{"batches", batches}});
  std::vector<std::string> order;
  // The snapshot can write other events too, so only batch and item lines enter the compared
  // order.
  for (const Value& l : rig.lines())
    if (l["event"] == "batch_stage") {
      order.push_back(l["batch_id"].get<std::string>());
    } else if (l["event"] == "item_stage") {
      order.push_back(l["item_id"].get<std::string>());
      EXPECT_FALSE(l.contains("received_bytes"));
    }
  std::vector<std::string> expected{pseudonymize_id("batch-10")};
  // The newest eight of 20 items are 20 down to 13, newest first.
  for (int i = 20; i >= 13; --i) expected.push_back(pseudonymize_id(fmt::format("item-{}", i)));
  expected.push_back(pseudonymize_id("item-2"));  // item 15 comes again and writes nothing
  // Batches 10 to 3 are the last eight, so batch-1 and batch-2 must not appear.
  for (int b = 9; b >= 3; --b) expected.push_back(pseudonymize_id(fmt::format("batch-{}", b)));
  EXPECT_EQ(order, expected);
}

// Four of the seven calls write a line: the first memo has no recorder, the third call repeats the
// second, and the last action is not in the table.
TEST(JournalState, RecorderRecordingsAndUserActions) {
  JournalRig rig;
  journal_recording_processing(rig.journal(), Value{{"id", "m1"}, {"status", "ready"}});  // not from the recorder
  journal_recording_processing(rig.journal(), Value{{"id", "m1"}, {"status", "queued"}, {"recorder_device_id", "dev"},
                                                    {"recorder_transcription_state", "running"},
                                                    {"error", "Planted: the model is missing"}});
  journal_recording_processing(rig.journal(), Value{{"id", "m1"}, {"status", "queued"}, {"recorder_device_id", "dev"},
                                                    {"recorder_transcription_state", "running"},
                                                    {"error", "Planted: the model is missing"}});
  journal_user_action(rig.journal(), "memo-original/delete", Value{{"memo_id", "m1"}});
  journal_user_action(rig.journal(), "deletion/confirm", Value::object());
  journal_user_action(rig.journal(), "deletion/confirm", Value::object());  // actions are not de-duplicated
  journal_user_action(rig.journal(), "files/unknown", Value::object());
  const auto lines = rig.lines();
  EXPECT_EQ(events_of(lines), (std::vector<std::string>{"ai_stage", "user_cleanup_confirm", "user_cleanup_confirm",
                                                        "user_cleanup_confirm"}));
  EXPECT_FALSE(lines[0].contains("phase")) << "\"queued\" is not a status word";
  EXPECT_EQ(lines[0]["transcription_status"], "running");
  EXPECT_EQ(lines[0]["error_code"], "model_unavailable");
  // The body of a user action goes through the same reduction, so its memo id appears as a
  // pseudonym.
  EXPECT_EQ(lines[1]["memo_id"], pseudonymize_id("m1"));
}

TEST(JournalState, AFullTableForgetsTheKeyWrittenLongestAgo) {
  JournalRig rig;
  // Fills the table to its limit with unchanging keys, each a millisecond apart, so that exactly
  // one key is the oldest.
  for (size_t i = 0; i < kJournalDedupKeys; ++i) {
    rig.journal().append_deduplicated("item_stage", fmt::format("item:{}", i), Value{{"ok", true}}, false);
    rig.clock().advance(std::chrono::milliseconds(1));
    if (i % 128 == 127) {
      ASSERT_TRUE(rig.journal().flush(core::real_clock()));  // the queue holds 256
    }
  }
  auto note = [&](const char* key, bool ok) {
    rig.journal().append_deduplicated("item_stage", key, Value{{"ok", ok}}, false);
  };
  note("item:0", true);     // unchanged: nothing, and its time stays the oldest
  note("item:0", false);    // changed: written, now the newest
  note("item:new", true);   // the table is full: item:1 goes
  note("item:0", false);    // still known and unchanged
  note("item:1", true);     // forgotten, so written although unchanged
  // The three extra lines are the changed item:0, item:new and the returning item:1; the other two
  // notes write nothing.
  EXPECT_EQ(rig.lines().size(), kJournalDedupKeys + 3);
}

TEST(JournalState, ThrottledLinesKeyOnTheirSession) {
  JournalRig rig;
  journal_throttled(rig.journal(), "wifi_network_wait", Value{{"session_id", "a"}, {"wait_ms", 1}});
  journal_throttled(rig.journal(), "wifi_network_wait", Value{{"session_id", "a"}, {"wait_ms", 2}});
  journal_throttled(rig.journal(), "wifi_network_wait", Value{{"session_id", "b"}, {"wait_ms", 3}});
  // Brings session "a" to exactly five seconds after its first line, where the next one is allowed
  // again.
  rig.clock().advance(std::chrono::seconds(5));
  journal_throttled(rig.journal(), "wifi_network_wait", Value{{"session_id", "a"}, {"wait_ms", 4}});
  std::vector<int> waits;
  for (const Value& l : rig.lines()) waits.push_back(l["wait_ms"].get<int>());
  // 2 is held back as a repeat within session "a", while 3 is written at the same moment because
  // session "b" has its own key.
  EXPECT_EQ(waits, (std::vector<int>{1, 3, 4}));
}

}  // namespace
}  // namespace external_recorder::diagnostics

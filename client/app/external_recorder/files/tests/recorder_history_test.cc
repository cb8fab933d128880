// The recording-with-history lookup over a real workspace database and the ordering key.
#include "external_recorder/files/recorder_history.h"

#include <gtest/gtest.h>

#include "core/uuid.h"
#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace external_recorder::files {
namespace {

using core::json::Value;

TEST(RecorderHistoryKeys, CaptureKeyTakesWholeSecondsThatFitAndTheId) {
  struct Case {
    const char* json;
    std::pair<int64_t, std::string> key;
  };
  const Case cases[] = {
      {R"({"id":"a","recorder_capture_timing":{"secs":-30}})", {-30, "a"}},
      {R"({"id":"a","recorder_capture_timing":{"secs":1700000000}})", {1700000000, "a"}},
      {R"({"id":"a","recorder_capture_timing":{"secs":1.5}})", {0, "a"}},
      {R"({"id":"a","recorder_capture_timing":{"secs":9223372036854775808}})", {0, "a"}},
      {R"({"id":"a","recorder_capture_timing":{"secs":9223372036854775807}})", {INT64_MAX, "a"}},
      {R"({"id":3})", {0, ""}},
      {R"({"recorder_capture_timing":7})", {0, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(recorder_capture_sort_key(Value::parse(c.json)), c.key) << c.json;
}

TEST(RecorderHistoryLookups, ARecordingWithItsNewestHistory) {
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  // The connection used below is borrowed from this guard, so the guard has to outlive every call
  // made through it.
  auto guard = workspace_database::lock_writer_checked(*writer);
  ASSERT_TRUE(guard);
  storage::Connection& conn = guard->connection();
  const std::string memo = core::new_uuid_v4(), bare = core::new_uuid_v4();
  ASSERT_TRUE(storage::save_memo(conn, Value{{"id", memo}, {"title", "Talk"}}));
  ASSERT_TRUE(storage::save_memo(conn, Value{{"id", bare}, {"title", "Alone"}}));
  // Neither history record carries a time, so what sets h1 and h2 apart as older and newer is the
  // order in which they are saved.
  ASSERT_TRUE(workspace_database::save_record(conn, "recorder_history", Value{{"id", "h1"}, {"memo_id", memo}}));
  // Same memo but another record kind, so it must not be returned as the history.
  ASSERT_TRUE(workspace_database::save_record(conn, "recorder_manual_result", Value{{"id", "m1"}, {"memo_id", memo}}));
  ASSERT_TRUE(workspace_database::save_record(conn, "recorder_history", Value{{"id", "h2"}, {"memo_id", memo}}));
  // The numeric memo_id is there for the last check, where looking up the text "7" must not match
  // it.
  ASSERT_TRUE(workspace_database::save_record(conn, "recorder_history", Value{{"id", "h3"}, {"memo_id", 7}}));

  auto found = load_memo_with_recorder_history(conn, memo);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(found->recording["title"], "Talk");
  EXPECT_EQ(found->history["id"], "h2") << "the newest of two history records";
  // A memo without history and an unknown memo fail with different messages, so callers can tell
  // them apart.
  EXPECT_EQ(load_memo_with_recorder_history(conn, bare).error().message, kHistoryUnverifiableText);
  EXPECT_EQ(load_memo_with_recorder_history(conn, core::new_uuid_v4()).error().message, kRecordingNotFoundText);
  auto history = workspace_database::list_records(conn, "recorder_history");
  ASSERT_TRUE(history);
  EXPECT_FALSE(find_record_by_memo_id(*history, "7")) << "a number is not the text id";
}

}  // namespace
}  // namespace external_recorder::files

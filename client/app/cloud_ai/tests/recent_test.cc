/*
 * Checks the short list of recent recordings that is read from workspace snapshots. Memos are
 * saved through the workspace writer, and list() then reads them back as small entries. The tests
 * settle which memos are left out, how the others are ordered and which members an entry has.
 */
#include "cloud_ai/recent.h"

#include <gtest/gtest.h>

#include "testing/json.h"
#include "testing/temp_dir.h"
#include "workspace/workspace.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {
namespace {

using core::json::Value;

class LiveRecordingMetas : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ws = workspace::Workspace::open(dir_.path());
    ASSERT_TRUE(ws) << ws.error().message();
    ws_.emplace(std::move(*ws));
  }
  // The lock lasts until the helper returns, so each write is finished before list() reads.
  void memo(Value meta) {
    auto w = workspace_database::lock_writer(ws_->writer());
    ASSERT_TRUE(workspace_database::save_record(w.guard.connection(), "memo", meta));
  }
  // Uses EXPECT because ASSERT needs a void function, and falls back to an empty list so that the
  // size checks after it fail too.
  std::vector<Value> list() {
    auto r = live_recording_metas(ws_->snapshots());
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(std::vector<Value>{});
  }

  vtest::TempDir dir_;
  std::optional<workspace::Workspace> ws_;
};

TEST_F(LiveRecordingMetas, TheThreeNewestLiveRecordingsAsSmallEntries) {
  for (int i = 1; i <= 5; ++i)
    memo({{"id", "r" + std::to_string(i)}, {"title", "T" + std::to_string(i)}, {"duration", i * 10},
          {"folder_id", "f"}, {"created_at", "2026-01-0" + std::to_string(i) + "T00:00:00+00:00"},
          {"recording", Value::object()}, {"segments", Value::array({Value{{"text", "secret words"}}})}});
  // Newer than all of them, but never listed.
  memo({{"id", "trashed"}, {"created_at", "2026-02-01T00:00:00+00:00"}, {"recording", Value::object()},
        {"deleted_at", "2026-02-02T00:00:00+00:00"}});
  memo({{"id", "purging"}, {"created_at", "2026-02-01T00:00:00+00:00"}, {"recording", Value::object()}, {"purging", 1}});
  // Only the absence of a recording member keeps this one off the list; its date would put it
  // ahead of r5.
  memo({{"id", "import"}, {"created_at", "2026-02-01T00:00:00+00:00"}});
  const auto entries = list();
  ASSERT_EQ(entries.size(), 3u);
  // The whole entry is compared, so created_at, recording and segments must not be in it. The
  // duration is 5 * 10.
  EXPECT_EQ(entries[0], (Value{{"id", "r5"}, {"title", "T5"}, {"duration", 50}, {"folder_id", "f"}}));
  EXPECT_EQ(entries[1]["id"], "r4");
  EXPECT_EQ(entries[2]["id"], "r3");
}

TEST_F(LiveRecordingMetas, AbsentMembersAreNull) {
  // There is no created_at either, and the memo is still listed.
  memo({{"id", "only"}, {"recording", Value::object()}});
  const auto entries = list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (Value{{"id", "only"}, {"title", nullptr}, {"duration", nullptr}, {"folder_id", nullptr}}));
}

}  // namespace
}  // namespace cloud_ai

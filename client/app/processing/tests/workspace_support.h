#pragma once
// What the processing tests do to their workspace: the summary tables start-up creates, memos
// saved and read under the writer lock, and the stand-in detector's speech scans.
#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "batch_asr/tests/batch_fixture.h"
#include "core/json.h"
#include "summaries/summary_store.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace processing_test {

inline void create_summary_tables(workspace_database::WorkspaceWriter& writer) {
  auto g = workspace_database::lock_writer_checked(writer);
  if (!g || !summaries::ensure_summary_tables(g->connection())) ADD_FAILURE() << "summary tables";
}

inline void save_memo(workspace_database::WorkspaceWriter& writer, const core::json::Value& memo) {
  auto g = workspace_database::lock_writer_checked(writer);
  ASSERT_TRUE(g);
  ASSERT_TRUE(workspace_database::save_record(g->connection(), "memo", memo));
}

// The stored memo, or an empty object when it cannot be read.
inline core::json::Value load_memo(workspace_database::WorkspaceWriter& writer, std::string_view id) {
  auto g = workspace_database::lock_writer_checked(writer);
  if (!g) return core::json::Value::object();
  auto m = workspace_database::load_record(g->connection(), "memo", id);
  return m ? *m : core::json::Value::object();
}

// How many summary documents a memo has, or -1 when they cannot be counted.
inline int64_t summary_documents_of(workspace_database::WorkspaceWriter& writer, std::string_view memo_id) {
  auto g = workspace_database::lock_writer_checked(writer);
  if (!g) return -1;
  auto stmt = g->connection().prepare("SELECT COUNT(*) FROM summary_documents WHERE memo_id = ?1");
  if (!stmt || !stmt->bind_text(1, memo_id)) return -1;
  auto row = stmt->step();
  if (!row || !*row) return -1;
  return stmt->int64(0);
}

// `count` scans that each find speech from 0.5 to 1.5 s.
inline void queue_speech_scans(batch_fixture::FakeDetector& detector, int count) {
  detector.ranges.assign(static_cast<size_t>(count), {{0.5, 1.5}});
  for (int i = 0; i < count; ++i) {
    detector.scans.emplace_back();
    detector.scans.back().ranges = {{0.5, 1.5}};
    detector.scans.back().confident_speech_samples = 50000;
  }
}

}  // namespace processing_test

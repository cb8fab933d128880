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

// Each takes the writer lock here, in a source file of its own, as the program's own lock sites
// are: a lock held long on a loaded machine is journalled with this file's name, which the
// journal's rules accept.
void create_summary_tables(workspace_database::WorkspaceWriter& writer);
void save_memo(workspace_database::WorkspaceWriter& writer, const core::json::Value& memo);
// The stored memo, or an empty object when it cannot be read.
core::json::Value load_memo(workspace_database::WorkspaceWriter& writer, std::string_view id);
// The memo without its "updated_at": a user's request renews it through the retry reset before
// admission, also when admission then refuses the request.
inline core::json::Value without_update_stamp(core::json::Value memo) {
  if (memo.is_object()) memo.erase("updated_at");
  return memo;
}
// How many summary documents a memo has, or -1 when they cannot be counted.
int64_t summary_documents_of(workspace_database::WorkspaceWriter& writer, std::string_view memo_id);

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

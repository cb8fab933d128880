/*
 * Checks how a group of recordings is merged in chunks and how a recording is marked with its
 * final reconstruction state. The merge tests replace the real merge with a function that logs its
 * arguments, so request ids, titles and chunk sizes can be followed without a database. The
 * marking test uses a scratch database and checks that the held summary moves together with the
 * reconstruction state.
 */
#include "external_recorder/reconstruction/reconstruction_markers.h"

#include <gtest/gtest.h>

#include "testing/scratch_workspace.h"
#include "testing/temp_dir.h"
#include "workspace_database/memo_store.h"

namespace rc = external_recorder::reconstruction;
using core::json::Value;

namespace {

// Stands in for the real merge and keeps every call in order. The returned id is built from the
// request id, so a chunk's result can be recognised among the inputs of the joining call. The
// function from call() refers to this log, which must outlive it.
struct MergeLog {
  struct Call {
    std::string request_id;
    std::vector<std::string> ids;
    std::string title;
    Value options;
  };
  std::vector<Call> calls;
  rc::MergeCall call() {
    return [this](const std::string& request_id, const std::vector<std::string>& ids, const std::string& title,
                  const Value& options) -> core::Result<Value> {
      calls.push_back({request_id, ids, title, options});
      return Value{{"id", "merged:" + request_id}};
    };
  }
};

// Ids count from zero, so ids_of(65) ends with "m64".
std::vector<std::string> ids_of(size_t n) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < n; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

// Covers both sides of the 64-source boundary, a partly filled last chunk, and the largest group
// that fits: 64 chunks of 64, or 4096 sources.
TEST(ConversationGroupMerge, LargeGroupsAreMergedInChunksOfSixtyFourAndJoined) {
  const Value options{{"policy_version", "p"}};
  struct Case {
    size_t sources;
    size_t chunk_merges;
    std::optional<size_t> joined_inputs;  // none: a single merge
  };
  // 65 sources give one chunk merge and one leftover, so two inputs to join. 130 split into 64, 64
  // and 2, which makes three chunk merges and three inputs.
  const std::vector<Case> cases = {{64, 0, std::nullopt}, {65, 1, 2}, {130, 3, 3}, {4096, 64, 64}};
  for (const auto& c : cases) {
    MergeLog log;
    auto merged = rc::merge_conversation_group(log.call(), "rk", 2, ids_of(c.sources), "Standup", options);
    ASSERT_TRUE(merged) << c.sources;
    if (!c.joined_inputs) {
      ASSERT_EQ(log.calls.size(), 1u);
      EXPECT_EQ(log.calls[0].request_id, "rk:g2");
      // A single merge passes the options through untouched, with no "intermediate" key added.
      EXPECT_EQ(log.calls[0].options, options);
      EXPECT_EQ(*merged, "merged:rk:g2");
      continue;
    }
    // The extra call is the one that joins the chunk results.
    ASSERT_EQ(log.calls.size(), c.chunk_merges + 1) << c.sources;
    EXPECT_EQ(log.calls[0].request_id, "rk:g2:c0");
    EXPECT_EQ(log.calls[0].title, "Standup (part 1)");
    EXPECT_EQ(log.calls[0].ids.size(), 64u);
    // Chunk results are marked intermediate and the joined one is not, so the merge can tell
    // partial recordings from the final conversation.
    EXPECT_EQ(log.calls[0].options["intermediate"], true);
    const auto& joined = log.calls.back();
    EXPECT_EQ(joined.request_id, "rk:g2:joined");
    EXPECT_EQ(joined.title, "Standup");
    EXPECT_EQ(joined.ids.size(), *c.joined_inputs);
    EXPECT_EQ(joined.options["intermediate"], false);
    EXPECT_EQ(*merged, "merged:rk:g2:joined");
  }
  // 65 sources: the 65th id is used directly.
  MergeLog log;
  ASSERT_TRUE(rc::merge_conversation_group(log.call(), "rk", 0, ids_of(65), "T", options));
  EXPECT_EQ(log.calls.back().ids, (std::vector<std::string>{"merged:rk:g0:c0", "m64"}));
}

// 4097 sources are 64 full chunks plus "m4096", so the join would need 65 inputs. The refusal
// concerns that join, and the log holds the 64 chunk merges that came before it.
TEST(ConversationGroupMerge, BeyondSixtyFourChunksTheMergeIsRefusedAndAFailedChunkStopsIt) {
  MergeLog log;
  auto refused = rc::merge_conversation_group(log.call(), "rk", 0, ids_of(4097), "T", Value::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "This conversation has 4097 fragments, above the supported 64-chunk merge limit. Split it manually.");
  EXPECT_EQ(log.calls.size(), 64u);
  int calls = 0;
  const rc::MergeCall failing = [&](const std::string&, const std::vector<std::string>&, const std::string&,
                                    const Value&) -> core::Result<Value> {
    ++calls;
    return core::fail("Conversation reconstruction cancelled");
  };
  // 200 sources would need four chunks (64, 64, 64 and 8). One call in total shows that the first
  // failure ends the work and that its error is passed on unchanged.
  auto cancelled = rc::merge_conversation_group(failing, "rk", 0, ids_of(200), "T", Value::object());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Conversation reconstruction cancelled");
  EXPECT_EQ(calls, 1);
}

// "a" is released, so its held summary becomes pending. "b" is absorbed into a conversation, so
// its summary is suppressed. Both also lose their retry block.
TEST(ReconstructionMarks, AHeldSummaryIsReleasedOrSuppressedWithTheRecordingsFinalState) {
  vtest::TempDir dir;
  auto writer = vtest::scratch_writer(dir);
  ASSERT_TRUE(writer);
  const core::ManualClock clock;
  {
    // Locked in an inner scope, so that the marking functions below can take the writer
    // themselves.
    auto guard = workspace_database::lock_writer_checked(*writer);
    ASSERT_TRUE(guard);
    for (const char* id : {"a", "b"})
      ASSERT_TRUE(storage::save_memo(guard->connection(),
                                     Value{{"id", id},
                                           {"recorder_summary_state", "held_for_reconstruction"},
                                           {"recorder_reconstruction", {{"state", "claimed"}, {"retry_blocked", true}}}}));
  }
  std::vector<std::string> failures;
  const auto on_failure = [&](std::string_view id, const core::Error& e) {
    failures.push_back(std::string(id) + ": " + e.message);
  };
  rc::set_memo_reconstruction_state(*writer, "a", "released", std::nullopt, on_failure, clock);
  ASSERT_TRUE(rc::mark_original_grouped(*writer, "b", "c", clock));
  // This function returns nothing to test, so a missing memo is reported through the callback.
  // mark_original_grouped reports the same problem in its result instead.
  rc::set_memo_reconstruction_state(*writer, "gone", "failed", "Transcription did not produce a transcript", on_failure,
                                    clock);
  EXPECT_EQ(failures, std::vector<std::string>{"gone: Record not found"});
  EXPECT_FALSE(rc::mark_original_grouped(*writer, "gone", "c", clock));
  auto guard = workspace_database::lock_writer_checked(*writer);
  ASSERT_TRUE(guard);
  const Value a = *MUST(storage::load_memo(guard->connection(), "a"));
  const Value b = *MUST(storage::load_memo(guard->connection(), "b"));
  EXPECT_EQ(a["recorder_summary_state"], "pending");
  EXPECT_EQ(a["recorder_reconstruction"]["state"], "released");
  EXPECT_EQ(a["recorder_reconstruction"]["retry_blocked"], false);
  // Released without an error text, so the key is absent and not stored as an empty value.
  EXPECT_FALSE(a["recorder_reconstruction"].contains("last_error"));
  EXPECT_EQ(b["recorder_summary_state"], "suppressed_by_conversation");
  EXPECT_EQ(b["recorder_reconstruction"]["state"], "grouped");
  EXPECT_EQ(b["recorder_reconstruction"]["merged_id"], "c");
  EXPECT_EQ(b["recorder_reconstruction"]["retry_blocked"], false);
}

}  // namespace

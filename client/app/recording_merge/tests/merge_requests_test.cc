// Requests, keys, claims and the process-wide controls of running merges.
#include <gtest/gtest.h>

#include <thread>

#include "merge_fixture.h"
#include "recording_merge/merge_requests.h"
#include "core/clock.h"
#include "core/digest.h"
#include "external_recorder/reconstruction/reconstruction_control.h"
#include "storage/sqlite.h"

namespace {

using core::json::Value;
namespace rm = recording_merge;

// Ids keep their first-seen order with repeats dropped, the title is trimmed, and the request id
// goes into the manual key and stays out of the payload.
TEST(MergeRequest, SelectionPayloadAndKeys) {
  auto s = rm::normalize_request(Value{{"source_memo_ids", {"a", "a", "b"}}, {"title", "  Weekly "},
                                       {"request_id", " r1 "}});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->ids, (std::vector<std::string>{"a", "b"}));
  // The payload is compared as exact text because the automatic key hashes this compact form, so a
  // change in member order or spacing would change the keys.
  EXPECT_EQ(core::json::write_compact(s->payload), R"({"source_memo_ids":["a","b"],"title":"Weekly"})");
  EXPECT_EQ(s->manual_key, "manual:r1");
  // A request id of only white space counts as none and gives no manual key. A title that was not
  // sent is stored as null.
  auto blank = rm::normalize_request(Value{{"source_memo_ids", {"a", "b"}}, {"request_id", "   "}});
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->manual_key.has_value());
  EXPECT_TRUE(blank->payload["title"].is_null());

  // 65 distinct ids are one over the limit. Dropping the last one further down leaves 64, which is
  // accepted, so the limit is inclusive.
  Value many = Value::array();
  for (int i = 0; i < 65; ++i) many.push_back("id" + std::to_string(i));
  // The minimum of two is counted after repeats are dropped, so "a", "a" is refused as one
  // recording. A single id that is not text refuses the whole selection, and a request without the
  // member reads like one that is too short.
  const std::pair<Value, std::string> refusals[] = {
      {Value{{"source_memo_ids", Value::array({"a", 5})}}, "Invalid merge selection"},
      {Value{{"source_memo_ids", {"a"}}}, "Select at least two recordings to merge"},
      {Value{{"source_memo_ids", {"a", "a"}}}, "Select at least two recordings to merge"},
      {Value::object(), "Select at least two recordings to merge"},
      {Value{{"source_memo_ids", many}}, "Merge at most 64 recordings at once"},
  };
  for (const auto& [request, text] : refusals) {
    auto r = rm::normalize_request(request);
    ASSERT_FALSE(r.has_value()) << request.dump();
    EXPECT_EQ(r.error().message, text);
  }
  many.erase(many.size() - 1);
  EXPECT_TRUE(rm::normalize_request(Value{{"source_memo_ids", many}}).has_value());
}

// Each digest is checked twice. The recomputed form shows how the hashed text is laid out, and the
// literal one also fails if the digest helper itself changes, which the recomputed form would
// follow unnoticed.
TEST(MergeRequest, ClaimIdAndAutomaticKeyAreGoldenDigests) {
  EXPECT_EQ(rm::claim_record_id("manual:r1"),
            "merge-claim:" + core::sha256_hex(std::string("vesperlyn-merge-claim:manual:r1")));
  EXPECT_EQ(rm::claim_record_id("manual:r1"),
            "merge-claim:4f9ed861d095efbdc8aec5d20021cb152556b54c70be8ad1e9e8265167b44f2a");
  const Value payload = Value{{"source_memo_ids", {"a", "b"}}, {"title", nullptr}};
  const Value sources[] = {Value{{"id", "a"}, {"folder_id", "f"}, {"revision", 3}}, Value{{"id", "b"}}};
  // The hashed text is the compact payload followed by "f" for the folder, "a" and 3 for the first
  // source, then "b" and the word null for the revision the second source lacks. The folder that
  // is missing there adds nothing.
  EXPECT_EQ(rm::automatic_request_key(payload, sources),
            "auto:" + core::sha256_hex(std::string(R"({"source_memo_ids":["a","b"],"title":null}fa3bnull)")));
  EXPECT_EQ(rm::automatic_request_key(payload, sources), "auto:8ff94035a81e6fe726695bc910df56f5e78e507ee449c7a90bd456207cdc847b");
}

// Admission is counted for the whole process, and a slot gives its place back when it is
// destroyed, so the vector decides how long the four places stay taken.
TEST(MergeControls, FifthMergeIsRefusedAndSlotsComeBack) {
  std::vector<rm::MergeSlot> slots;
  for (int i = 0; i < 4; ++i) {
    auto s = rm::admit_merge();
    ASSERT_TRUE(s.has_value());
    slots.push_back(std::move(*s));
  }
  auto fifth = rm::admit_merge();
  ASSERT_FALSE(fifth.has_value());
  EXPECT_EQ(fifth.error().message, "Too many merges are running at once. Try again shortly");
  // Destroying one slot makes room for one more merge. The slot admitted on the next line is a
  // temporary that is given back at once, so clearing the other three brings the count to zero.
  slots.pop_back();
  EXPECT_TRUE(rm::admit_merge().has_value());
  slots.clear();
  EXPECT_EQ(rm::running_merges(), 0u);
}

// A cancel may arrive before its merge has registered. It is kept under the key and handed to the
// registration that comes later, so it is not lost.
TEST(MergeControls, ACancelBeforeRegistrationIsSeenAtTheFirstCheck) {
  rm::request_cancel("manual:early");
  {
    // With no flag from the caller the registration still works and carries the pending cancel.
    // The block ends the registration, after which the key must no longer be registered.
    auto reg = rm::register_cancel("manual:early", nullptr);
    ASSERT_TRUE(reg.has_value());
    auto checked = rm::check_cancelled(*reg);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message, "Merge cancelled");
  }
  EXPECT_FALSE(rm::cancel_registered("manual:early"));
  // A caller's own flag inherits a pending cancel and is what the registry then holds.
  rm::request_cancel("manual:caller");
  // The flag starts at 0 and must read 1 straight after registering, without a call to
  // check_cancelled.
  auto own = std::make_shared<media_core::CancelFlag>(0);
  {
    auto reg = rm::register_cancel("manual:caller", own);
    ASSERT_TRUE(reg.has_value());
    EXPECT_EQ(own->load(), 1);
  }
  EXPECT_FALSE(rm::cancel_registered("manual:caller"));
}

// Free space is judged against the sum of what running merges have reserved, since the disk does
// not yet show space that a merge has only claimed.
TEST(MergeControls, TheLedgerCountsEveryRunningMergesReservation) {
  rm::set_disk_space_probe([](const std::filesystem::path&) -> core::Result<uint64_t> { return 12'000'000'000ull; });
  {
    // With 12 GB free the first 10 GB fit. Another 3 GB would make 13 GB in total, so the second
    // call is refused, and the message names that total, not the missing 1 GB.
    auto first = rm::reserve_disk_space("/tmp", 10'000'000'000ull);
    ASSERT_TRUE(first.has_value());
    auto second = rm::reserve_disk_space("/tmp", 3'000'000'000ull);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, "Free at least 13.0 GB on this disk before merging recordings");
    // A refused reservation adds nothing to the ledger, which stays at 10 GB until the first one
    // ends with the block.
    EXPECT_EQ(rm::reserved_disk_bytes(), 10'000'000'000ull);
  }
  EXPECT_EQ(rm::reserved_disk_bytes(), 0u);
  rm::set_disk_space_probe([](const std::filesystem::path&) -> core::Result<uint64_t> {
    return core::fail("Could not check free space for the merged recording");
  });
  // When the probe fails, even one byte is refused, and the probe's own message is passed on.
  auto failed = rm::reserve_disk_space("/tmp", 1);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Could not check free space for the merged recording");
  // The probe is shared by the process, so it is reset here. Otherwise later tests would still run
  // against the failing one.
  rm::set_disk_space_probe({});
}

TEST(MergeControls, ReuseCheckComparesThePayloadAndTheTrash) {
  const Value payload = Value{{"source_memo_ids", {"a", "b"}}, {"title", "T"}};
  const Value found = Value{{"id", "m"}, {"merge_request_payload", payload}, {"deleted_at", nullptr}};
  EXPECT_EQ(rm::check_request_reuse(found, payload).value()["id"], "m");
  Value other = payload;
  other["title"] = "U";
  EXPECT_EQ(rm::check_request_reuse(found, other).error().message,
            "This merge request already belongs to a different selection or name. Start a new request");
  // The payload still matches here, so the refusal comes from deleted_at alone.
  Value trashed = found;
  trashed["deleted_at"] = "2026-01-01T00:00:00Z";
  EXPECT_EQ(rm::check_request_reuse(trashed, payload).error().message,
            "This merge request already created a recording that is now in Trash. Restore it or start a new request");
  // Without a stored payload the sources' order and a null title decide.
  const Value old = Value{{"merge_sources", Value::array({Value{{"memo_id", "a"}}, Value{{"memo_id", "b"}}})}};
  EXPECT_TRUE(rm::check_request_reuse(old, Value{{"source_memo_ids", {"a", "b"}}, {"title", nullptr}}).has_value());
  // The same two sources in the other order count as a different selection.
  EXPECT_FALSE(rm::check_request_reuse(old, Value{{"source_memo_ids", {"b", "a"}}, {"title", nullptr}}).has_value());
}

class MergeClaims : public merge_test::MergeFixture {};

// The ids a_c and abc are chosen because an underscore matches any single character in SQL LIKE,
// so a pattern search for a_c would also hit abc. The id has to be matched literally.
TEST_F(MergeClaims, DetachingDeletesOnlyTheClaimsOfThatRecording) {
  save(Value{{"id", "a_c"}, {"title", "x"}, {"merged", true}});
  save(Value{{"id", "abc"}, {"title", "y"}, {"merged", true}});
  save(Value{{"id", "src"}, {"title", "s"}, {"merged_into", {"a_c", "abc"}}});
  {
    auto guard = workspace_database::lock_writer(ws().writer());
    auto& conn = guard.guard.connection();
    ASSERT_TRUE(conn.exec(R"(INSERT INTO records(id,kind,payload) VALUES
        ('c1','merge_claim','{"memo_id":"a_c"}'), ('c2','merge_claim','{"memo_id":"abc"}'))").has_value());
    ASSERT_TRUE(rm::detach_merged_recording(conn, "a_c").has_value());
    // The first count shows that c2 is still there and the second that it is the only claim left,
    // so together they prove that c1 is gone.
    auto left = conn.query_int64("SELECT COUNT(*) FROM records WHERE kind='merge_claim' AND id='c2'");
    ASSERT_TRUE(left.has_value());
    EXPECT_EQ(*left, 1);
    EXPECT_EQ(*conn.query_int64("SELECT COUNT(*) FROM records WHERE kind='merge_claim'"), 1);
  }
  EXPECT_EQ(load("src")["merged_into"], Value::array({"abc"}));
}

// Only the links decide whether detaching succeeds: a claim that cannot be deleted stays behind,
// as the claims of any recording in Trash do, and the undo goes through.
TEST_F(MergeClaims, UndoingAConversationWhoseClaimsCannotBeDeletedStillUndoesIt) {
  save(Value{{"id", "c"},
             {"title", "combined"},
             {"merged", true},
             {"status", "ready"},
             {"recorder_reconstruction_intent", {{"enabled", true}}},
             {"speaker_diarization", {{"state", "complete"}}},
             {"recorder_reconstruction", {{"original_ids", {"s1"}}}}});
  save(Value{{"id", "s1"}, {"title", "s"}, {"merged_into", {"c"}}, {"recorder_reconstruction", {{"state", "grouped"}}}});
  {
    auto guard = workspace_database::lock_writer(ws().writer());
    auto& conn = guard.guard.connection();
    // The trigger makes each delete of a claim row fail, which forces the case under test. In
    // SQLite, RAISE(ABORT) undoes only the failing statement and leaves an open transaction with
    // its earlier changes.
    ASSERT_TRUE(conn.exec(R"(INSERT INTO records(id,kind,payload) VALUES ('c1','merge_claim','{"memo_id":"c"}');
        CREATE TRIGGER keep_claims BEFORE DELETE ON records WHEN old.kind='merge_claim'
        BEGIN SELECT RAISE(ABORT, 'claims are held'); END;)").has_value());
  }
  external_recorder::reconstruction::ReconstructionControl control;
  auto undone = external_recorder::reconstruction::undo_conversation(control, ws().writer(), Value{{"memo_id", "c"}});
  ASSERT_TRUE(undone.has_value()) << undone.error().message;
  EXPECT_EQ((*undone)["undone"], true);
  EXPECT_FALSE(control.running());
  EXPECT_EQ(load("c")["status"], "trashed");
  // The link is taken out of the list but the member stays, as an empty array.
  EXPECT_EQ(load("s1")["merged_into"], Value::array());
  EXPECT_EQ(load("s1")["recorder_reconstruction"]["state"], "released");
  auto guard = workspace_database::lock_writer(ws().writer());
  EXPECT_EQ(*guard.guard.connection().query_int64("SELECT COUNT(*) FROM records WHERE kind='merge_claim'"), 1);
}

// The time limit is read from the clock that is passed in, so the test can use a manual one.
// Nothing is published under manual:nobody, and the call must give up with an error.
TEST_F(MergeClaims, WaitingForAnotherPublisherEndsAfterTwentySecondsOnTheClock) {
  core::ManualClock clock;
  const Value payload = Value{{"source_memo_ids", {"a", "b"}}, {"title", nullptr}};
  auto r = rm::await_request_result(ws(), "manual:nobody", payload, clock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "A merge with this request is still finishing. Try again");
  // A finished recording is found by its merge_request_id, and its stored payload equals the one
  // asked for, so it is returned as the result.
  save(Value{{"id", "m1"}, {"merged", true}, {"merge_request_id", "manual:later"}, {"merge_request_payload", payload}});
  auto found = rm::await_request_result(ws(), "manual:later", payload, clock);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ((*found)["id"], "m1");
}

}  // namespace

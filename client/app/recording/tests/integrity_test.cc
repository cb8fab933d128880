// Integrity records on a real SQLite file: the outcome transitions, fallback files folded in, and
// invalid fallback files moved aside instead of blocking the recording.
#include <gtest/gtest.h>

#include <fstream>

#include "core/journal.h"
#include "recording/integrity/integrity.h"
#include "testing/temp_dir.h"

namespace {

namespace ri = recording::integrity;

// Gives each test a fresh folder with a records table and a connection opened through the
// integrity code. The tests share one session id, s1, so what a test leaves behind must live in
// this folder or be reset in SetUp.
class IntegrityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept outside the fixture: a session already reported as pending by an earlier test might not
    // be reported again, and a test that counts exactly one such event would fail.
    ri::forget_pending_reports_for_tests();
    // The table is made over a separate connection before the integrity code opens the folder; c
    // closes when SetUp returns.
    auto c = storage::Connection::open((dir_.path() / "voice.sqlite3").string());
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("CREATE TABLE records(id TEXT PRIMARY KEY, kind TEXT NOT NULL, payload TEXT NOT NULL)"));
    auto opened = ri::open_connection(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message;
    conn_ = std::move(*opened);
  }
  // Sends nothing but an operation, so the result comes from the transition rules.
  core::Result<recording::Receipt> op(const std::string& id, const std::string& outcome) {
    return ri::write_integrity(conn_, "s1", {.operation = ri::Operation{id, outcome}});
  }
  std::filesystem::path fallback_file(const std::string& id) {
    return dir_.path() / "recording" / "integrity-fallback" / (id + ".json");
  }
  void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // True if at least one captured event has this name and outcome; an event without an outcome
  // counts as "".
  bool journaled(std::string_view event, std::string_view outcome) {
    for (const auto& e : journal_.sink().entries()) {
      if (e.event == event && e.fields.value("outcome", "") == outcome) return true;
    }
    return false;
  }
  // Members are destroyed in reverse order, so the connection closes before the folder's object
  // goes.
  vtest::TempDir dir_;
  storage::Connection conn_;
  runtime_journal::ScopedCapture journal_;
};

TEST_F(IntegrityTest, PlaybackOutcomeTransitionTable) {
  struct Step {
    std::string id, outcome, error;  // error "" = accepted
  };
  // The steps build on one stored record, so their order matters. A new operation may be prepared
  // when none is open or after "confirmed"; while "a" is pending or "d" is unconfirmed, another id
  // gets busy. An outcome for an id that is not current, or one that would alter a final outcome,
  // gets stale.
  const std::vector<Step> steps = {
      {"a", "confirmed", "playback_output_stale"},  // nothing prepared yet
      {"a", "prepared", ""},
      {"b", "pending", "playback_output_stale"},  // not the current operation
      {"a", "pending", ""},
      {"c", "prepared", "playback_output_busy"},
      {"a", "confirmed", ""},
      {"a", "confirmed", ""},  // the same final outcome again is harmless
      {"a", "unchanged", "playback_output_stale"},
      {"d", "prepared", ""},  // after "confirmed": the reason becomes playback_route_change
      {"d", "unconfirmed", ""},
      {"e", "prepared", "playback_output_busy"},
      {"d", "rejected", "playback_output_stale"},
      {"", "prepared", "recording_integrity_invalid"},
      {"d", "maybe", "recording_integrity_invalid"},
  };
  for (const auto& s : steps) {
    auto r = op(s.id, s.outcome);
    EXPECT_EQ(r ? std::string() : r.error().message, s.error) << s.id << " " << s.outcome;
  }
  // The last four steps were refused, so the record must still be as "d" left it. The reason set
  // when "d" was prepared also outlives its unconfirmed end.
  auto stored = ri::load_integrity(conn_, "s1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->reason, "playback_route_change");
  EXPECT_EQ((*stored)->outcome, "unconfirmed");
  EXPECT_EQ((*stored)->operation_id, "d");
}

TEST_F(IntegrityTest, FirstReasonWinsCreateOnlyRefusesAndClearNeedsTheSameRecord) {
  recording::Controls controls{"default", false, true, "speakers"};
  // The 5 s timeout is for this call; the last check finds the connection at 250 ms.
  auto created = ri::write_integrity(conn_, "s1", {.controls = controls, .busy_timeout = std::chrono::seconds(5), .create_only = true});
  ASSERT_TRUE(created);
  EXPECT_EQ(ri::write_integrity(conn_, "s1", {.create_only = true}).error().message, "recording_integrity_invalid");
  ASSERT_TRUE(ri::write_integrity(conn_, "s1", {.reason = "device_route_changed", .secondary_reason = "playback_route_change"}));
  // The secondary reason is checked even though the record already has a reason and would not take
  // it.
  EXPECT_EQ(ri::write_integrity(conn_, "s1", {.reason = "playback_route_change", .secondary_reason = "bogus"}).error().message,
            "recording_integrity_invalid");
  auto now = ri::load_integrity(conn_, "s1");
  ASSERT_TRUE(now && *now);
  EXPECT_EQ((*now)->reason, "device_route_changed");
  // The receipt in created still has an empty reason while the stored record has
  // device_route_changed, so the clear declines with false, which is not an error.
  EXPECT_EQ(ri::clear_integrity(conn_, *created).value(), false) << "rewritten since it was read";
  EXPECT_EQ(ri::clear_integrity(conn_, **now).value(), true);
  EXPECT_FALSE(*ri::load_integrity(conn_, "s1"));
  // The connection's own busy timeout survives every call.
  EXPECT_EQ(conn_.query_int64("PRAGMA busy_timeout").value(), 250);
}

TEST_F(IntegrityTest, ARowOfAnotherKindMakesWritesFailAndStays) {
  // The row holds the id that the record for s1 would use, under another kind, and the write must
  // not replace it.
  ASSERT_TRUE(conn_.exec("INSERT INTO records VALUES('recording-integrity:s1','memo','{}')"));
  EXPECT_EQ(ri::write_integrity(conn_, "s1", {.reason = "device_route_changed"}).error().message, "recording_integrity_invalid");
  EXPECT_EQ(conn_.query_int64("SELECT count(*) FROM records WHERE kind='memo' AND payload='{}'").value(), 1);
}

TEST_F(IntegrityTest, FallbackFilesAreFoldedInAtOpenAndOnReadOnlyConnectionsOnlyMerged) {
  ASSERT_TRUE(ri::write_fallback(dir_.path(), "s1", "playback_change_unconfirmed"));
  ASSERT_TRUE(ri::write_fallback(dir_.path(), "s1", "device_route_changed"));  // the first reason stays
  EXPECT_TRUE(journaled("capture_integrity_fallback_committed", "ok"));

  // A reader inside a transaction merges without writing, and reports "pending" once.
  ASSERT_TRUE(conn_.exec("BEGIN"));
  // The second pass gives the same merged reason but must add no second event.
  for (int i = 0; i < 2; ++i) {
    auto merged = ri::load_integrity(conn_, "s1");
    ASSERT_TRUE(merged && *merged);
    EXPECT_EQ((*merged)->reason, "playback_change_unconfirmed");
  }
  ASSERT_TRUE(conn_.exec("ROLLBACK"));
  int pending = 0;
  for (const auto& e : journal_.sink().entries()) pending += e.event == "capture_integrity_reconciled" && e.fields["outcome"] == "pending";
  EXPECT_EQ(pending, 1);
  EXPECT_TRUE(std::filesystem::exists(fallback_file("s1")));

  // Outside the transaction the reason moves into the row and the file is removed, so the load
  // below can find it only in the database.
  ri::reconcile_fallbacks(dir_.path(), conn_);
  EXPECT_FALSE(std::filesystem::exists(fallback_file("s1")));
  EXPECT_TRUE(journaled("capture_integrity_fallback_removed", "ok"));
  auto stored = ri::load_integrity(conn_, "s1");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->reason, "playback_change_unconfirmed");

  EXPECT_EQ(ri::write_fallback(dir_.path(), "../s1", "device_route_changed").error().message, "recording_integrity_invalid");
}

// An oversized, malformed or foreign fallback file used to make every load and write of its
// session fail, so the recording could not be opened or saved: nothing ever makes it valid again.
TEST_F(IntegrityTest, InvalidFallbackFileIsQuarantinedAndTheRecordingStaysUsable) {
  // One file over the 1024-byte limit, one malformed, one naming another session.
  for (const std::string& bad : {std::string(1025, ' '), std::string("{not json"),
                                 std::string(R"({"version":1,"session_id":"other","reason":"device_route_changed"})")}) {
    write_file(fallback_file("s1"), bad);
    // Events pile up over the rounds, so the checks compare with the count from before the load.
    const size_t before = journal_.sink().events_named("capture_integrity_reconciled").size();
    auto loaded = ri::load_integrity(conn_, "s1");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_FALSE(std::filesystem::exists(fallback_file("s1")));
    // The load tells its reconciliation failed; the file folds nothing in.
    const auto reconciled = journal_.sink().events_named("capture_integrity_reconciled");
    ASSERT_EQ(reconciled.size(), before + 1);
    EXPECT_EQ(reconciled.back().fields["outcome"], "error");
    EXPECT_EQ(reconciled.back().fields["committed"], false);
    // The load moved the first file away, so a second one tests the write path.
    write_file(fallback_file("s1"), bad);
    auto written = ri::write_integrity(conn_, "s1", {.reason = "device_route_changed"});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_FALSE(std::filesystem::exists(fallback_file("s1")));
  }
  size_t aside = 0;
  for (const auto& e : std::filesystem::directory_iterator(fallback_file("s1").parent_path())) {
    // Three bad texts, each placed twice, make six; a name used again would overwrite an earlier
    // file and lower the count.
    aside += e.path().extension() == ".invalid";
  }
  EXPECT_EQ(aside, 6u) << "the bytes are kept for diagnosis";
  // The read failure is the journal's record; moving the file aside adds none.
  EXPECT_FALSE(journaled("capture_integrity_fallback_quarantined", "ok"));
  EXPECT_FALSE(journaled("capture_integrity_fallback_quarantined", "error"));
  EXPECT_TRUE(journaled("capture_integrity_failure", "error"));
}

TEST_F(IntegrityTest, AttachCopiesTheStoredStateIntoTheMemo) {
  ASSERT_TRUE(op("a", "prepared"));
  ASSERT_TRUE(op("a", "pending"));
  // Written without an operation, so the pending one from before must survive it.
  ASSERT_TRUE(ri::write_integrity(conn_, "s1", {.controls = recording::Controls{"off", true, false, "default"}}));
  // The text under recording must give way to an object.
  core::json::Value memo = {{"id", "s1"}, {"recording", "not an object"}};
  ASSERT_TRUE(ri::attach_integrity(conn_, memo));
  // A pending operation has already stored this reason, before its outcome is known.
  EXPECT_EQ(memo["recording"]["capture_integrity"], "playback_change_unconfirmed");
  EXPECT_EQ(memo["recording"]["playback_change_pending"], true);
  EXPECT_EQ(memo["recording"]["microphone"], "off");
  EXPECT_EQ(memo["recording"]["microphone_muted"], true);
}

}  // namespace

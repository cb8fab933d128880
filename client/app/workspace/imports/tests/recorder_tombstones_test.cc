// The tombstone rules of recorder imports as one table, and the history update that ends the
// import transaction.
#include "workspace/imports/recorder_tombstones.h"

#include "trash/transaction_steps.h"
#include "workspace/imports/tests/import_fixture.h"

namespace import_test {
namespace {

// Runs the recorder-import rules against stored records and reads the outcome back from returned
// errors, journal events and the database. The tests seed tombstones with `tombstone()`, ask
// through `check()` whether an import may go ahead, and let `history()` open a transaction that
// the history update itself must end. They share the fixture's journal sink, so a test that counts
// events clears it first.
class Tombstones : public ImportFixture {
 protected:
  void tombstone(const char* json) { save("recorder_deleted_memo", vtest::json(json)); }
  core::Status check(const std::string& memo_id, const char* options) {
    return with_writer([&](storage::Connection& c) {
      return workspace::check_recorder_tombstones(c, memo_id, vtest::json(options));
    });
  }
  // The deferred transaction has to be open before the update, because `record_recorder_history`
  // is the call that closes it.
  core::Status history(const std::string& memo_id, const char* options, bool existing) {
    return with_writer([&](storage::Connection& c) -> core::Status {
      TRY(trash::begin_deferred(c));
      return workspace::record_recorder_history(c, memo_id, vtest::json(options), existing);
    });
  }
};

TEST_F(Tombstones, RulesTable) {
  tombstone(R"({"id":"recorder-deleted:old","memo_id":"old","source_identity":"src","device_id":"dev",
      "playable_sha256":"h","permanent":true,"deletion_generation":5})");
  // With a null identity this tombstone can match only by device, unlike the first one, which
  // names its source.
  tombstone(R"({"id":"recorder-deleted:anon","memo_id":"anon","source_identity":null,"device_id":"dev2",
      "playable_sha256":"h2","permanent":true,"deletion_generation":1})");
  struct Case {
    const char* options;
    bool blocked;
  };
  // Against the stored generation 5, a manual import carrying 4 or none is blocked and one
  // carrying 5 passes. An automatic import stays blocked even with 7. The value 5.0 is blocked
  // although it equals 5, so a generation must be written as an integer. The identity "else"
  // passes on "dev", whose tombstone names "src", but is blocked on "dev2", whose tombstone has no
  // identity to compare.
  for (
      Case c : {
          Case{R"({"recorder_source_identity":"src","recorder_source_sha256":"h"})", true},  // no generation
          Case{
              R"({"recorder_source_identity":"src","recorder_source_sha256":"h","recorder_deletion_generation":4})",
              true},
          Case{
              R"({"recorder_source_identity":"src","recorder_source_sha256":"h","recorder_deletion_generation":5})",
              false},
          Case{
              R"({"recorder_source_identity":"src","recorder_source_sha256":"h","recorder_deletion_generation":7,
                    "recorder_automatic":true})",
              true},  // still suppressed
          Case{R"({"recorder_source_identity":"src","recorder_source_sha256":"other"})", false},
          Case{R"({"recorder_source_identity":"src","recorder_source_sha256":""})",
               false},  // source check off
          Case{R"({"recorder_source_identity":"src"})", false},
          Case{R"({"recorder_device_id":"dev","recorder_source_sha256":"h"})", true},  // device, no identity
          Case{
              R"({"recorder_source_identity":"else","recorder_device_id":"dev","recorder_source_sha256":"h"})",
              false},
          Case{
              R"({"recorder_source_identity":"else","recorder_device_id":"dev2","recorder_source_sha256":"h2"})",
              true},
          Case{
              R"({"recorder_source_identity":"src","recorder_source_sha256":"h","recorder_deletion_generation":5.0})",
              true},
      }) {
    SCOPED_TRACE(c.options);
    // Events of the previous case would otherwise break the count of exactly one below.
    journal_.sink().clear();
    auto r = check("new-id", c.options);
    EXPECT_EQ(!r, c.blocked);
    if (c.blocked) {
      EXPECT_EQ(r.error().message, workspace::kIntentionallyDeleted);
      auto j = journal_.sink().events_named("trash_recorder_import");
      ASSERT_EQ(j.size(), 1u);
      EXPECT_EQ(j[0].fields["reason_code"], "recorder_import_deleted_source");
    }
  }
  // The memo's own tombstone blocks whatever the source.
  auto own = check("old", R"({"recorder_source_identity":"unrelated"})");
  EXPECT_EQ(own.error().message, workspace::kIntentionallyDeleted);
  // The last table case was blocked and left its own event in the sink, so only the newest event
  // belongs to this check.
  EXPECT_EQ(journal_.sink().events_named("trash_recorder_import").back().fields["reason_code"],
            "recorder_import_deleted_memo");
}

TEST_F(Tombstones, AManualImportClearsTheSuppressionAfterItsCommit) {
  tombstone(R"({"id":"recorder-deleted:old","memo_id":"old","source_identity":"src","playable_sha256":"h",
      "permanent":true,"deletion_generation":5})");
  const char* automatic = R"({"recorder_source_identity":"src","recorder_source_sha256":"h",
      "recorder_deletion_generation":7,"recorder_automatic":true})";
  // Generation 7 is past the tombstone's 5, so it is the suppression of automatic imports that
  // refuses this one.
  EXPECT_FALSE(check("n1", automatic));
  // Drops the event of the refused check, leaving only what the history update writes.
  journal_.sink().clear();
  ASSERT_TRUE(history("n2", R"({"recorder_source_identity":"src","recorder_source_sha256":"h"})", false));
  auto j = journal_.sink().events_named("trash_recorder_import");
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].fields["outcome"], "completed");
  EXPECT_EQ(j[0].fields["reason_code"], "recorder_suppression_cleared");
  // The same options that were refused for "n1" now pass, so the manual import lifted the
  // suppression for the source and not just for its own memo.
  EXPECT_TRUE(check("n3", automatic));
}

TEST_F(Tombstones, HistoryEntriesAndTheAutomaticBlock) {
  const char* manual =
      R"({"recorder_source_identity":"src","recorder_source_sha256":"p","recorder_device_id":"d",
      "recorder_file":{"name":"F1.WAV"},"recorder_source_copy":{"sha256":"raw"}})";
  ASSERT_TRUE(history("m1", manual, false));
  // The entry's id joins the source identity with the hash of the source copy: "src" and "raw"
  // give "src:raw", while `recorder_source_sha256` ("p") plays no part.
  auto entry = with_writer([](storage::Connection& c) {
    return workspace_database::find_record(c, "recorder_history", "src:raw");
  });
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ((**entry)["memo_id"], "m1");
  EXPECT_EQ((**entry)["tombstone"], false);
  EXPECT_EQ((**entry)["file"], vtest::json(R"({"name":"F1.WAV"})"));
  // Reusing a memo with nothing cleared or tombstoned writes no entry but still commits.
  ASSERT_TRUE(history("m2", manual, true));
  entry = with_writer([](storage::Connection& c) {
    return workspace_database::find_record(c, "recorder_history", "src:raw");
  });
  // Had the second call written an entry, it would have the same id and name "m2" here.
  EXPECT_EQ((**entry)["memo_id"], "m1");
  EXPECT_FALSE(with_writer([](storage::Connection& c) { return c.in_transaction(); }));

  // Replaces the entry under the same id with a tombstoned one, which the automatic import below
  // runs into.
  save("recorder_history", vtest::json(R"({"id":"src:raw","memo_id":"m1","tombstone":true})"));
  auto blocked = with_writer([&](storage::Connection& c) -> core::Status {
    TRY(trash::begin_deferred(c));
    // The memo is saved inside the same transaction, so its absence afterwards shows that the
    // refusal rolled everything back.
    TRY(workspace_database::save_record(
        c, "memo", vtest::json(R"({"id":"8c1f1f0e-0000-4000-8000-000000000001","title":"x"})")));
    // The result is kept instead of passed through TRY, so the transaction can be checked before
    // the error leaves the callback.
    auto r = workspace::record_recorder_history(
        c, "8c1f1f0e-0000-4000-8000-000000000001",
        vtest::json(R"({"recorder_source_identity":"src","recorder_automatic":true,
                                                    "recorder_source_copy":{"sha256":"raw"}})"),
        false);
    EXPECT_FALSE(c.in_transaction());
    return r;
  });
  EXPECT_EQ(blocked.error().message, workspace::kAutomaticImportSuppressed);
  EXPECT_FALSE(stored_memo("8c1f1f0e-0000-4000-8000-000000000001"));
}

TEST_F(Tombstones, TheDeletionClockReadsStrictly) {
  auto read = [&] {
    return with_writer([](storage::Connection& c) { return workspace::read_recorder_deletion_clock(c); });
  };
  // With no clock record stored, the clock reads 0 and is not an error.
  EXPECT_EQ(read(), 0);
  // Each text is spliced in as raw JSON, so the last one arrives as a string; negative, fractional
  // and quoted numbers are all refused, not rounded or converted.
  for (const char* g : {"-1", "1.5", "\"3\""}) {
    save("recorder_deletion_clock",
         vtest::json(std::string(R"({"id":"recorder-deletion-clock","generation":)") + g + "}"));
    EXPECT_EQ(read().error().message, workspace::kInvalidDeletionClock) << g;
  }
  // The largest signed 64-bit value is still valid and must come back exact, which a detour
  // through a double would not allow.
  save("recorder_deletion_clock",
       vtest::json(R"({"id":"recorder-deletion-clock","generation":9223372036854775807})"));
  EXPECT_EQ(read(), std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace import_test

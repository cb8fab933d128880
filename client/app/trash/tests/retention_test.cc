// The Trash's schema (merge edges kept in step with `merge_sources`) and its retention period.
#include <fstream>

#include "testing/json.h"
#include "trash/tests/trash_fixture.h"

namespace trash_test {
namespace {

// The fixture has already opened the workspace once when a test starts, so the default period is
// stored and reopen() is a later open.
class Retention : public TrashFixture {};

TEST_F(Retention, FirstOpenStartsThirtyDaysAndLaterOpensWriteNothing) {
  auto prefs = with_writer([](storage::Connection& c) {
    return workspace_database::find_record(c, "preferences", "preferences");
  });
  ASSERT_TRUE(prefs && *prefs);
  EXPECT_EQ((**prefs)["trash_retention_days"], 30);
  EXPECT_EQ((**prefs)["upload_policy"], "keep_both");
  const std::string since = (**prefs)["trash_retention_since"].get<std::string>();
  // Cleared so that any start event found below must come from the second open.
  journal_.sink().clear();
  reopen();
  EXPECT_TRUE(journal_.sink().events_named("trash_retention_started").empty());
  auto again = with_writer([](storage::Connection& c) {
    return workspace_database::find_record(c, "preferences", "preferences");
  });
  // An open that wrote a new start time would put off every expiry each time the workspace is
  // opened.
  EXPECT_EQ((**again)["trash_retention_since"], since);
}

// The first three texts are readable but have a missing, numeric or foreign `id`; the open must
// set the id to the row's key, keep the theme and add the default period. The fourth is cut-off
// JSON and has to stay as it is.
TEST_F(Retention, AStoredPreferencesRecordNeverStopsTheOpen) {
  struct Case {
    const char* stored;
    const char* expect_theme;  // nullptr: the text is left byte for byte
  };
  for (const Case& c : {Case{R"({"theme":"dark"})", "dark"}, Case{R"({"id":7,"theme":"light"})", "light"},
                        Case{R"({"id":"other","theme":"blue"})", "blue"}, Case{R"({"theme":)", nullptr}}) {
    SCOPED_TRACE(c.stored);
    with_writer([&](storage::Connection& conn) {
      // Written with plain SQL because the cut-off text cannot be made into a JSON value for
      // save_record.
      auto st = conn.prepare("UPDATE records SET payload=?1 WHERE kind='preferences' AND id='preferences'");
      EXPECT_TRUE(st && st->bind_text(1, c.stored) && st->execute());
      return 0;
    });
    reopen();
    // A fatal assertion inside reopen() returns only from that function, so the test has to stop
    // itself.
    if (HasFatalFailure()) return;
    auto prefs = with_writer([](storage::Connection& conn) {
      return workspace_database::find_record(conn, "preferences", "preferences");
    });
    if (!c.expect_theme) {
      // Reading the record still fails after the open; only the open itself passes over it.
      EXPECT_FALSE(prefs);
      auto skipped = journal_.sink().events_named("skipped");
      ASSERT_EQ(skipped.size(), 1u);
      EXPECT_EQ(skipped[0].module, "trash");
      EXPECT_FALSE(skipped[0].fields.contains("message"));
      auto text = with_writer([](storage::Connection& conn) {
        auto st = conn.prepare("SELECT payload FROM records WHERE kind='preferences' AND id='preferences'");
        return st && st->step().value_or(false) ? st->text(0) : std::string();
      });
      EXPECT_EQ(text, c.stored);
      continue;
    }
    ASSERT_TRUE(prefs && *prefs) << (prefs ? "" : prefs.error().message);
    EXPECT_EQ((**prefs)["id"], "preferences") << "the row's key is the record's identity";
    EXPECT_EQ((**prefs)["theme"], c.expect_theme);
    EXPECT_EQ((**prefs)["trash_retention_days"], 30);
  }
}

// The type counts as well as the number: 30 is accepted, while 30.0 and "30" are not.
TEST_F(Retention, OnlyTheFourPeriodsAreAccepted) {
  struct Case {
    const char* days;
    bool ok;
  };
  for (Case c : {Case{"0", true}, Case{"7", true}, Case{"30", true}, Case{"90", true}, Case{"14", false},
                 Case{"30.0", false}, Case{"\"30\"", false}, Case{"-7", false}, Case{"null", false}}) {
    SCOPED_TRACE(c.days);
    journal_.sink().clear();
    Value prefs = {{"id", "preferences"}, {"trash_retention_days", 30}};
    auto st = with_writer([&](storage::Connection& conn) {
      return trash::set_retention(conn, prefs, vtest::json(c.days), clock_);
    });
    EXPECT_EQ(bool(st), c.ok);
    auto finished = journal_.sink().events_named("trash_retention_finished");
    // Checked before the result is looked at: a refused period also journals its start and its
    // finish.
    ASSERT_EQ(finished.size(), 1u);
    ASSERT_EQ(journal_.sink().events_named("trash_retention_started").size(), 1u);
    if (c.ok) {
      EXPECT_EQ(finished[0].fields["reason_code"], "retention_changed");
      EXPECT_EQ(finished[0].fields["retention_days"], vtest::json(c.days));
    } else {
      EXPECT_EQ(st.error().message, trash::kInvalidRetention);
      EXPECT_EQ(finished[0].fields["reason_code"], "invalid");
      EXPECT_FALSE(finished[0].fields.contains("retention_days"));
    }
  }
}

// The clock stays at day 0, the start of the period, and only the time asked about moves. One
// second short of 7 days gives no cutoff, 7 days gives day 0 itself, and 9 days gives day 2.
TEST_F(Retention, CutoffWaitsForAWholePeriodAndCountsEquality) {
  set_days(7);
  auto cutoff_after = [&](std::chrono::seconds d) {
    core::SysNanos now(clock_.wall_now() + d);
    return with_writer([&](storage::Connection& c) { return trash::retention_cutoff(c, now); });
  };
  auto before = cutoff_after(std::chrono::seconds(7 * 86'400 - 1));
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  auto exact = cutoff_after(std::chrono::seconds(7 * 86'400));
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ(**exact, core::SysNanos(clock_.wall_now()));
  auto later = cutoff_after(std::chrono::seconds(9 * 86'400));
  EXPECT_EQ(**later, core::SysNanos(clock_.wall_now() + std::chrono::seconds(2 * 86'400)));
  set_days(0);
  // With 0 days even 900 days later nothing expires.
  EXPECT_FALSE(*cutoff_after(std::chrono::seconds(900 * 86'400)));
}

// The 2020 start times are long past, so these records would give a cutoff if the text "7" or the
// period 14 were accepted.
TEST_F(Retention, MalformedStoredValuesMeanNothingExpires) {
  for (
      const char* prefs :
      {R"({"id":"preferences","trash_retention_days":7,"trash_retention_since":"yesterday"})",
       R"({"id":"preferences","trash_retention_days":"7","trash_retention_since":"2020-01-01T00:00:00+00:00"})",
       R"({"id":"preferences","trash_retention_days":14,"trash_retention_since":"2020-01-01T00:00:00+00:00"})"}) {
    with_writer([&](storage::Connection& c) {
      // Saved directly, since set_retention would refuse such a period.
      return workspace_database::save_record(c, "preferences", vtest::json(prefs));
    });
    auto cutoff = with_writer([&](storage::Connection& c) {
      return trash::retention_cutoff(c, core::SysNanos(clock_.wall_now()));
    });
    // The answer must be an empty success and not an error: an error here would stop the sweep
    // with "persistence" before it could complete interrupted deletions.
    ASSERT_TRUE(cutoff) << prefs;
    EXPECT_FALSE(*cutoff) << prefs;
  }
}

// Only an object with a usable `memo_id` makes an edge, so the bare string "b" and the null id are
// passed over and one edge is left out of three entries.
TEST_F(Retention, MergeEdgesFollowMergeSources) {
  std::string merged = core::new_uuid_v4();
  save_memo({{"id", merged},
             {"title", "m"},
             {"merge_sources", vtest::json(R"([{"memo_id":"a"},"b",{"memo_id":null}])")}});
  EXPECT_EQ(query("SELECT count(*) FROM trash_merge_edges"), 1);
  EXPECT_EQ(query("SELECT count(*) FROM trash_merge_edges WHERE owner='" + merged + "' AND source='a'"), 1);
  // A change elsewhere in the memo keeps the edges; a new list replaces them.
  save_memo({{"id", merged},
             {"title", "renamed"},
             {"merge_sources", vtest::json(R"([{"memo_id":"a"},"b",{"memo_id":null}])")}});
  EXPECT_EQ(query("SELECT count(*) FROM trash_merge_edges"), 1);
  // The total of 2 checked below shows that the old edge to "a" is gone and not merely joined by
  // the new ones.
  save_memo({{"id", merged},
             {"title", "renamed"},
             {"merge_sources", vtest::json(R"([{"memo_id":"c"},{"memo_id":"d"}])")}});
  EXPECT_EQ(
      query("SELECT count(*) FROM trash_merge_edges WHERE owner='" + merged + "' AND source IN ('c','d')"),
      2);
  EXPECT_EQ(query("SELECT count(*) FROM trash_merge_edges"), 2);
  // RETURNING gives the query helper a row to read; the deletion is what should clear the memo's
  // edges.
  EXPECT_EQ(query("DELETE FROM memo_meta WHERE id='" + merged + "' RETURNING 0"), 0);
  EXPECT_EQ(query("SELECT count(*) FROM trash_merge_edges"), 0);
}

// Dropping the table puts the workspace back to the state before its first creation, while the
// memo stays. Since the memo is not saved again, the edge found after reopen() can only come from
// the fill at open.
TEST_F(Retention, EdgeTableIsBackfilledWhenFirstCreated) {
  std::string merged = core::new_uuid_v4();
  save_memo({{"id", merged}, {"title", "m"}, {"merge_sources", vtest::json(R"([{"memo_id":"x"}])")}});
  query("SELECT count(*) FROM (SELECT 1)");
  with_writer([](storage::Connection& c) {
    auto st = c.exec("DROP TABLE trash_merge_edges");
    EXPECT_TRUE(st);
    return 0;
  });
  reopen();
  EXPECT_EQ(query("SELECT count(*) FROM trash_merge_edges WHERE owner='" + merged + "' AND source='x'"), 1);
}

}  // namespace
}  // namespace trash_test

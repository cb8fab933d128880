/*
 * Checks how stored memos become list rows and slim list views, against a real SQLite file. A test
 * saves memos through the memo store, often overwrites columns, meta texts or bodies with SQL to
 * reach a chosen state, and then reads the list as view texts, as items or as rows. Small cases
 * are compared with literal JSON, and large or odd ones with what reference_list_views gives for
 * the same database. Hooks have to be installed before the list call they should affect. Lists
 * come newest first, so the memo saved last stands at index 0 and expected orders run backwards
 * from the writes.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "core/journal.h"
#include "db_fixture_support.h"
#include "reference_views.h"
#include "testing/json.h"
#include "workspace_database/canonical_text.h"
#include "workspace_database/memo_list_views.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"

namespace {

using core::json::Value;
namespace wdb = workspace_database;

Value J(std::string_view text) { return vtest::json(text); }

// Shared helpers for the list tests. They go through the same text form a reader gets, so a view
// that is built but cannot be parsed back fails here too.
class ListViewsTest : public wdb_test::DbFixture {
 protected:
  std::vector<Value> views(bool include_hidden = false) { return views_of(db(), include_hidden); }
  // The views as their reader gets them: each text read back.
  static std::vector<Value> views_of(storage::Connection& conn, bool include_hidden) {
    auto texts = storage::list_memo_view_texts(conn, include_hidden);
    EXPECT_TRUE(texts) << texts.error().message;
    std::vector<Value> out;
    // A failed list has already been reported by the EXPECT above; returning empty lets the
    // caller's size check stop the test instead of dereferencing an error.
    if (!texts) return out;
    for (const auto& text : *texts) {
      auto view = core::json::parse(text.text());
      EXPECT_TRUE(view) << view.error().message << " in " << text.text();
      // A text that does not parse still takes a slot as a null value, so the views after it keep
      // their indexes.
      out.push_back(view ? *view : Value());
    }
    return out;
  }
  // Needs a text id in every view, since each one is converted to a string.
  static std::vector<std::string> ids(const std::vector<Value>& list) {
    std::vector<std::string> out;
    for (const Value& v : list) out.push_back(v["id"]);
    return out;
  }
  // The payload is pasted into an SQL literal as it stands, so a caller whose payload holds a
  // single quote must double it first. The row id and the id inside the payload are separate, and
  // tests make them differ on purpose.
  void add_translation(std::string_view id, std::string_view payload) {
    exec("INSERT INTO records(id,kind,payload) VALUES('" + std::string(id) + "','translation','" +
         std::string(payload) + "')");
  }
  // Call at most once per test, as a plain CREATE TABLE fails when the table exists. Tests that
  // leave it out cover a database without summary documents, where summary_count is still 0.
  void create_summary_table() {
    exec("CREATE TABLE summary_documents(id TEXT PRIMARY KEY, memo_id TEXT NOT NULL, payload TEXT NOT NULL)");
  }
};

TEST_F(ListViewsTest, PlainMemoViewIsTheMetaPartWithListMembers) {
  // The stale segment_count of 99 must lose to the count of the two segments. An empty turns array
  // is enough for has_speaker_turns to be true, and neither segments nor provenance may reach the
  // view.
  write_memo(J(R"({"id":"m","title":"t","segment_count":99,"segments":[{"speaker":"A"},{"speaker":"B"}],
    "provenance":{"asr":{"profile":"local"},"speaker_diarization":{"turns":[]}}})"));
  auto list = views();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], J(R"({"id":"m","title":"t","list_view":true,"segment_count":2,"summary_count":0,
    "speaker_ids":["A","B"],"asr_profile":"local","has_speaker_turns":true,"timing_validation_stale":false,
    "translation_artifacts":{}})"));
}

TEST_F(ListViewsTest, NullColumnsBecomeDefaults) {
  write_memo(J(R"({"id":"m"})"));
  // Text that is not JSON has to read as no speakers, not as a failed list or a damaged row.
  exec("UPDATE memo_meta SET speaker_ids_json = 'not json'");
  auto list = views();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["segment_count"], 0);
  EXPECT_EQ(list[0]["speaker_ids"], Value::array());
  EXPECT_EQ(list[0]["asr_profile"], nullptr);
  EXPECT_EQ(list[0]["has_speaker_turns"], nullptr);
  auto rows = storage::list_memo_rows(db());
  ASSERT_TRUE(rows);
  // Rows keep the difference that views flatten: a memo without segments has no count here, while
  // its view above says 0.
  EXPECT_FALSE((*rows)[0].segment_count.has_value());
  EXPECT_TRUE((*rows)[0].speaker_ids.empty());
}

TEST_F(ListViewsTest, PurgingMemosAreInNeitherListAndTrashedOnesInBoth) {
  write_memo(J(R"({"id":"live"})"));
  write_memo(J(R"({"id":"trashed","deleted_at":"2025-01-01T00:00:00+00:00"})"));
  write_memo(J(R"({"id":"purging"})"));
  ASSERT_TRUE(storage::mark_memo_purging(db(), "purging"));
  auto rows = storage::list_memo_rows(db());
  ASSERT_TRUE(rows);
  std::vector<std::string> row_ids;
  for (const auto& row : *rows) row_ids.push_back(wdb::record_id_of(row));
  // The trashed memo comes first because it was saved after the live one, not because it is
  // trashed.
  EXPECT_EQ(row_ids, (std::vector<std::string>{"trashed", "live"}));
  EXPECT_EQ(ids(views()), (std::vector<std::string>{"trashed", "live"}));
}

TEST_F(ListViewsTest, HiddenMemosAreLeftOutUnlessAskedFor) {
  write_memo(J(R"({"id":"silent","recorder_silence":{"state":"filtered"}})"));
  write_memo(J(R"({"id":"intermediate","reconstruction_intermediate":true})"));
  // Only a true flag hides an intermediate memo. The text "yes" does not count, and neither does a
  // recorder_silence whose state is "kept".
  write_memo(J(R"({"id":"kept","recorder_silence":{"state":"kept"},"reconstruction_intermediate":"yes"})"));
  EXPECT_EQ(ids(views(false)), std::vector<std::string>{"kept"});
  EXPECT_EQ(ids(views(true)), (std::vector<std::string>{"kept", "intermediate", "silent"}));
}

TEST_F(ListViewsTest, ViewCannotBeSavedBack) {
  write_memo(J(R"({"id":"m","summary":"body"})"));
  auto list = views();
  ASSERT_EQ(list.size(), 1u);
  // The view carries list_view and lacks the body's summary, so saving it as a memo would lose
  // that summary. The store has to refuse it, and the stored body is read afterwards to show that
  // nothing was written before the refusal.
  auto st = storage::save_memo(db(), list[0]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Refusing to persist a slim list projection as a full memo");
  EXPECT_EQ(text("SELECT body_json FROM memo_bodies"), R"({"summary":"body"})");
}

TEST_F(ListViewsTest, SummaryCountsComeFromTheSummaryTable) {
  create_summary_table();
  write_memo(J(R"({"id":"a"})"));
  write_memo(J(R"({"id":"b"})"));
  // Memo a has two documents and b none. The document s3 names a memo that does not exist and must
  // neither add a view nor be counted anywhere.
  exec("INSERT INTO summary_documents VALUES ('s1','a','{}'),('s2','a','{}'),('s3','zzz','{}')");
  auto list = views();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["summary_count"], 0);  // b
  EXPECT_EQ(list[1]["summary_count"], 2);  // a
}

TEST_F(ListViewsTest, TranslationRecordsAreGroupedByTextMemoIdNewestFirst) {
  write_memo(J(R"({"id":"m"})"));
  write_memo(J(R"({"id":"n"})"));
  // Two of the five records can be grouped. t3 has no memo_id, t4 has a number where a text is
  // needed, and t5 is not JSON; all three are dropped without failing the list.
  add_translation("t1", R"({"id":"t1","memo_id":"m","segments":[1],"text":"x","lang":"de"})");
  add_translation("t2", R"({"id":"t2","memo_id":"m","lang":"fr","previous":{}})");
  add_translation("t3", R"({"id":"t3","lang":"es"})");
  add_translation("t4", R"({"id":"t4","memo_id":7})");
  add_translation("t5", R"({not json)");
  std::vector<std::vector<Value>> seen;
  wdb::NeighbourHooks h;
  h.artifact_summaries = [&](const std::vector<Value>& records, const std::optional<std::string>&) {
    // Views are finished one after another on the calling thread when this hook is set, so the
    // plain push_back needs no lock and seen follows the order of the list.
    seen.push_back(records);
    return Value{{"count", records.size()}};
  };
  use_hooks(std::move(h));
  auto list = views();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["translation_artifacts"], J(R"({"count":0})"));  // n
  EXPECT_EQ(list[1]["translation_artifacts"], J(R"({"count":2})"));  // m
  // The hook is called for n as well, with an empty list of records, so it runs once per view and
  // not once per translated memo.
  ASSERT_EQ(seen.size(), 2u);
  // t2 precedes t1 because it was inserted later. The heavy members segments, text and previous
  // are gone by the time the hook sees the records.
  EXPECT_EQ(seen[1], (std::vector<Value>{J(R"({"id":"t2","memo_id":"m","lang":"fr"})"),
                                         J(R"({"id":"t1","memo_id":"m","lang":"de"})")}));
}

TEST_F(ListViewsTest, DefaultArtifactSummariesKeyRecordsById) {
  write_memo(J(R"({"id":"m"})"));
  add_translation("t1", R"({"id":"t1","memo_id":"m","lang":"de"})");
  // This payload has no id of its own. The row id t2 does not stand in for it, so the record is
  // missing from the artifacts object.
  add_translation("t2", R"({"memo_id":"m","lang":"fr"})");
  auto list = views();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["translation_artifacts"], J(R"({"t1":{"id":"t1","memo_id":"m","lang":"de"}})"));
}

// The list of recordings must stay fast with thousands of large memos: prove with SQLite's own
// authorizer that building the views never reads memo_bodies in the common cases.
TEST_F(ListViewsTest, ViewsReadNoBodies) {
  create_summary_table();
  use_hooks([] {
    wdb::NeighbourHooks h;
    h.source_hash_of_memo = [](const Value&) -> std::optional<std::string> { return "h"; };
    return h;
  }());
  // Three memos whose views can be settled from memo_meta and records: one without translations,
  // one with a translation record, and one with a projected hash but no record. ProjectedHashTest
  // covers a projected hash together with a record, which is what leads to the body.
  write_memo(J(R"({"id":"plain","segments":[{"speaker":"A"}],"summary":"s"})"));
  write_memo(J(R"({"id":"translated","segments":[1]})"));
  add_translation("t1", R"({"id":"t1","memo_id":"translated"})");
  // A projected hash without translation records needs no timing check either.
  write_memo(J(R"({"id":"projected_only"})"));
  exec("UPDATE memo_meta SET translation_source_hash_projected = 'p' WHERE id = 'projected_only'");

  // The saves above ran on db(), so a watch on that connection could miss statements it had
  // already compiled. The new connection has to prepare everything under the watch.
  storage::Connection fresh = open_other();
  wdb_test::TableReadWatch watch(fresh);
  auto list = storage::list_memo_view_texts(fresh, true);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->size(), 3u);
  EXPECT_TRUE(watch.read("memo_meta"));
  EXPECT_FALSE(watch.read("memo_bodies")) << "tables read: " << ::testing::PrintToString(watch.tables());
  // The watch does see a body read when one happens.
  ASSERT_TRUE(storage::load_memo(fresh, "plain"));
  EXPECT_TRUE(watch.read("memo_bodies"));
}

// Looks at the choice between the plain and the projected source hash. One hook records what it is
// asked and answers with current; the other records the hash that came out of the choice.
class ProjectedHashTest : public ListViewsTest {
 protected:
  // One entry per question, added to across list calls, so a second views() in the same test shows
  // up at index 1.
  std::vector<Value> asked;
  // Overwritten for each view, so it tells something definite only while the list holds a single
  // memo.
  std::optional<std::string> chosen_hash;
  bool current = true;

  void SetUp() override {
    // The test framework calls only the most derived SetUp. Without this line the base fixture
    // would not be set up before use_hooks.
    ListViewsTest::SetUp();
    wdb::NeighbourHooks h;
    h.projected_timing_current = [this](const Value& memo) {
      asked.push_back(memo);
      return current;
    };
    h.artifact_summaries = [this](const std::vector<Value>&, const std::optional<std::string>& hash) {
      chosen_hash = hash;
      return Value::object();
    };
    use_hooks(std::move(h));
  }
  // The memo must have the id "m", because the translation record names it. Setting both hashes
  // and adding a record puts the memo in the state where the timing question has to be asked. The
  // UPDATE has no WHERE and touches every memo in the table.
  void write_translated(std::string_view memo_json) {
    write_memo(J(memo_json));
    exec("UPDATE memo_meta SET translation_source_hash = 'plain', translation_source_hash_projected = 'projected'");
    add_translation("t1", R"({"id":"t1","memo_id":"m"})");
  }
};

TEST_F(ProjectedHashTest, CurrentProjectedTimingSelectsTheProjectedHashReadingOnlyProvenance) {
  write_translated(R"({"id":"m","source_path":"/a.wav","title":"t","segments":[1],
    "provenance":{"transcript_timing":{"contract":"local-v2"}}})");
  auto list = views();
  ASSERT_EQ(asked.size(), 1u);
  // The hook gets a small memo made for the question: title and segments are left out, and
  // audio_normalization is present as null although the memo has none.
  EXPECT_EQ(asked[0], J(R"({"id":"m","source_path":"/a.wav","audio_normalization":null,
    "provenance":{"transcript_timing":{"contract":"local-v2"}}})"));
  EXPECT_EQ(chosen_hash, "projected");

  current = false;
  // The second list asks again and follows the new answer, so an answer from an earlier list must
  // not be remembered.
  views();
  EXPECT_EQ(chosen_hash, "plain");
}

TEST_F(ProjectedHashTest, CloudAudioContractAsksAboutTheWholeMemo) {
  // For this contract the small memo is not enough. The hook is given the meta and the body
  // together, which is why segments can be seen beside list_view.
  write_translated(R"({"id":"m","segments":[1],"provenance":{"transcript_timing":{"contract":"cloud-audio-v1"}}})");
  views();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["segments"], J("[1]"));
  EXPECT_EQ(asked[0]["list_view"], true);
}

TEST_F(ProjectedHashTest, MissingOrUnreadableProvenanceIsLeftOut) {
  write_translated(R"({"id":"m","segments":[1]})");
  // Provenance that is a text and not an object counts as absent. Deleting the body row further
  // down must have the same effect; in both cases the question is still asked, only without that
  // member.
  exec(R"(UPDATE memo_bodies SET body_json = '{"provenance":"text"}')");
  views();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].contains("provenance"));
  exec("DELETE FROM memo_bodies");
  views();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[1].contains("provenance"));
}

TEST_F(ListViewsTest, FailuresEndTheListWithTheirText) {
  write_memo(J(R"({"id":"m"})"));
  wdb::NeighbourHooks h;
  // An error from a hook ends the whole list, unlike an unreadable meta text, which costs one row
  // its content and leaves the others alone.
  h.attach_integrity = [](storage::Connection&, Value&) -> core::Status { return core::fail("integrity unreadable"); };
  use_hooks(std::move(h));
  auto failed = storage::list_memo_view_texts(db(), false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "integrity unreadable");
}

// Stored meta texts that SQLite's JSON functions accept (so the row can be written and its
// generated columns read) and that our reader refuses.
struct UnreadableMeta {
  const char* name;
  // Includes the surrounding SQL quotes, so it can follow "meta_json = " directly.
  std::string meta_sql;  // an SQL literal
};

std::vector<UnreadableMeta> unreadable_metas() {
  return {
      {"nesting past the depth limit", "'{\"id\":\"bad\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}'"},
      {"lone surrogate escape", R"('{"id":"bad","title":"\udc00"}')"},
      {"invalid UTF-8", "'{\"id\":\"bad\",\"title\":\"\xff\xfe\"}'"},
      {"number out of range", R"('{"id":"bad","duration":1e400}')"},
  };
}

// One unreadable meta row must not take the other recordings with it: the rows leave it out, the
// views show it as damaged in its place, both journal it, and the stored text stays as it was.
TEST_F(ListViewsTest, UnreadableMetaRowIsSkippedOrShownDamagedAndNeverRewritten) {
  for (const UnreadableMeta& c : unreadable_metas()) {
    SCOPED_TRACE(c.name);
    // The same three ids are used for each case, so both tables are emptied to make the order and
    // the event counts start afresh.
    exec("DELETE FROM memo_meta");
    exec("DELETE FROM memo_bodies");
    write_memo(J(R"({"id":"old","title":"Old"})"));
    write_memo(J(R"({"id":"bad","title":"Bad","recorder_silence":{"state":"filtered"},"segments":[{"speaker":"A"}]})"));
    write_memo(J(R"({"id":"new","title":"New"})"));
    // The meta is replaced after the save, so the row's other columns still hold what the readable
    // memo gave them. The damaged view further down depends on that.
    exec("UPDATE memo_meta SET meta_json = " + c.meta_sql + " WHERE id = 'bad'");
    const std::string stored = text("SELECT meta_json FROM memo_meta WHERE id = 'bad'");
    // Supplies the expected error text. If the reader accepted the stored text, the rest of the
    // round would prove nothing, hence the ASSERT.
    auto strict = storage::parse_stored_json(stored);
    ASSERT_FALSE(strict);

    // Opened inside the loop and before the first list call, so that each round counts just its
    // own events.
    runtime_journal::ScopedCapture journal;
    auto rows = storage::list_memo_rows(db());
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::string> row_ids;
    for (const auto& row : *rows) row_ids.push_back(wdb::record_id_of(row));
    // Rows have no way to show damage, so the bad memo is simply missing here.
    EXPECT_EQ(row_ids, (std::vector<std::string>{"new", "old"}));

    // Shown even though its meta once said it was filtered: that can no longer be read.
    auto list = views(false);
    EXPECT_EQ(ids(list), (std::vector<std::string>{"new", "bad", "old"}));
    ASSERT_EQ(list.size(), 3u);
    // segment_count 1 and speaker A come from their own columns, which outlive the loss of the
    // meta text. The title does not, and the reader's message stands in the damage member in its
    // place.
    EXPECT_EQ(list[1], Value({{"id", "bad"}, {"damaged", true}, {"damage", strict.error().message},
                              {"list_view", true}, {"segment_count", 1}, {"summary_count", 0},
                              {"speaker_ids", {"A"}}, {"asr_profile", nullptr}, {"has_speaker_turns", nullptr},
                              {"timing_validation_stale", false}, {"translation_artifacts", Value::object()}}));
    EXPECT_EQ(list[0]["title"], "New");
    EXPECT_FALSE(list[0].contains("damaged"));

    // Where a whole memo is asked for, the reader's error is still the answer.
    auto detail = storage::load_memo(db(), "bad");
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().message, strict.error().message);
    // Here a single bad row fails the entire call, since a list of whole memos may not quietly
    // leave one out.
    auto memos = storage::list_memos(db());
    ASSERT_FALSE(memos);
    EXPECT_EQ(memos.error().message, strict.error().message);

    auto events = journal.sink().events_named("skipped");
    // load_memo and list_memos ran in between and returned their errors to the caller without
    // adding an event of this name.
    ASSERT_EQ(events.size(), 2u);  // the rows, then the views
    for (const auto& e : events) {
      EXPECT_EQ(e.module, "workspace");
      EXPECT_EQ(e.fields["memo_id"], "bad");
      EXPECT_EQ(e.fields["outcome"], "skipped");
      EXPECT_EQ(e.fields["reason_code"], "parse_failed");
    }
    EXPECT_EQ(text("SELECT meta_json FROM memo_meta WHERE id = 'bad'"), stored);
  }
}

// Long lists are parsed and built on several threads; the order, the filtering and the damaged
// rows must come out as for a short one.
TEST_F(ListViewsTest, LongListsKeepOrderFilteringAndEachDamagedRowInPlace) {
  constexpr int kMemos = 3000;
  // One transaction around the saves avoids a commit for each of the 3000 memos.
  exec("BEGIN");
  for (int i = 0; i < kMemos; ++i) {
    Value memo = {{"id", fmt::format("m{:04}", i)}, {"title", fmt::format("memo {}", i)}};
    // Hides m0000, m0007 and so on up to m2996, 429 memos in all, which leaves 2571 in the default
    // list.
    if (i % 7 == 0) memo["recorder_silence"] = {{"state", "filtered"}};
    write_memo(memo);
  }
  exec("COMMIT");
  std::vector<std::string> expected;
  for (int i = kMemos - 1; i >= 0; --i)
    if (i % 7 != 0) expected.push_back(fmt::format("m{:04}", i));
  auto list = views();
  EXPECT_EQ(ids(list), expected);
  // Derives the title from the id, for example "m0043" gives 43 and "memo 43". A view that took
  // its id from one row and its title from another would fail even if the ids were in order.
  for (const Value& v : list) ASSERT_EQ(v["title"], "memo " + std::to_string(std::stoi(v["id"].get<std::string>().substr(1))));
  EXPECT_EQ(views(true).size(), static_cast<size_t>(kMemos));

  // Two unreadable rows far apart, in different threads' shares: each is damaged in its own place,
  // with its own error, and every other memo is listed whole.
  auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  exec("UPDATE memo_meta SET meta_json = '{\"id\":\"m0100\",\"x\":" + deep(200) + "}' WHERE id = 'm0100'");
  exec("UPDATE memo_meta SET meta_json = '{\"id\":\"m2900\",\"yyy\":" + deep(300) + "}' WHERE id = 'm2900'");
  auto all = views(true);
  ASSERT_EQ(all.size(), static_cast<size_t>(kMemos));
  for (size_t k = 0; k < all.size(); ++k) {
    // Index 0 is m2999, so m2900 is found at index 99 and m0100 at index 2899.
    const int i = kMemos - 1 - static_cast<int>(k);
    ASSERT_EQ(all[k]["id"], fmt::format("m{:04}", i));
    if (i == 100 || i == 2900) {
      // In the first text 18 characters precede the brackets, so column 145 is the 127th bracket,
      // the 128th level once the outer object is counted. The member name yyy is two characters
      // longer than x, which moves the same level to column 147. Different columns show that each
      // row keeps its own error and the two are not mixed up.
      EXPECT_EQ(all[k]["damage"], std::string(i == 100 ? "recursion limit exceeded at line 1 column 145"
                                                       : "recursion limit exceeded at line 1 column 147"));
    } else {
      ASSERT_EQ(all[k]["title"], fmt::format("memo {}", i));
    }
  }
}

// A hook that works on trees finishes every view on the connection's thread after the batches are
// built: each finished view fills its own place, across batches, beside the damaged rows.
TEST_F(ListViewsTest, ViewsFinishedAfterTheBatchesKeepTheirPlaces) {
  constexpr int kMemos = 700;
  exec("BEGIN");
  for (int i = 0; i < kMemos; ++i) write_memo(Value{{"id", fmt::format("m{:04}", i)}, {"title", fmt::format("memo {}", i)}});
  exec("COMMIT");
  exec("UPDATE memo_meta SET meta_json = '{\"id\":\"m0300\",\"x\":" + std::string(200, '[') + std::string(200, ']') +
       "}' WHERE id = 'm0300'");
  // Taken before the hook is installed, so these views have no integrity member yet and the loop
  // below adds it by hand.
  const auto expected = wdb_test::reference_list_views(db(), false);
  wdb::NeighbourHooks h;
  // Reads the id back from the view it is given, so a view finished with another memo's data would
  // carry the wrong id in its text.
  h.attach_integrity = [](storage::Connection&, Value& memo) -> core::Status {
    memo["integrity"] = "checked " + core::json::member(memo, "id").get<std::string>();
    return {};
  };
  use_hooks(std::move(h));
  auto items = storage::list_memo_view_items(db(), false);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), expected.size());
  ASSERT_EQ(expected.size(), static_cast<size_t>(kMemos));
  Value want = Value::array();
  for (Value view : expected) {
    // The damaged row m0300 is expected without the member: there is no readable memo to hand to
    // the hook.
    if (!view.contains("damaged")) view["integrity"] = "checked " + view["id"].get<std::string>();
    want.push_back(std::move(view));
  }
  for (size_t i = 0; i < items->size(); ++i) ASSERT_EQ((*items)[i], core::json::write_compact(want[i])) << "row " << i;
  // Joins the items into one array text, which must equal the array written in one go, so
  // separators and brackets are covered as well as the single views.
  EXPECT_EQ(core::json::written_text(items->array_value()), core::json::write_compact(want));
}

// Callers can rely on a string in every case: a numeric id and a meta that is not even an object
// both give the empty string, not an error.
TEST(RecordIdOf, TextIdOrEmpty) {
  storage::MemoListRow row;
  row.meta = J(R"({"id":"m"})");
  EXPECT_EQ(wdb::record_id_of(row), "m");
  row.meta = J(R"({"id":5})");
  EXPECT_EQ(wdb::record_id_of(row), "");
  row.meta = J("[]");
  EXPECT_EQ(wdb::record_id_of(row), "");
}

}  // namespace


// Varied memos, some stored as other writers or bit rot may have left them, listed both ways.
TEST_F(ListViewsTest, ViewsMatchThePlainTreeBuildingReadingOverVariedMemos) {
  create_summary_table();
  use_hooks([] {
    wdb::NeighbourHooks h;
    // Answers from the content of the memo, so the result does not depend on the order of the
    // questions. A memo built from provenance alone has a source_path but no title, so the title
    // test can match only where the whole memo is passed.
    h.projected_timing_current = [](const Value& memo) {
      return core::json::member(memo, "source_path") == "/current.wav" || core::json::member(memo, "title") == "cloud";
    };
    return h;
  }());
  // "ID" is replaced by the row's own id below. The texts include foreign spacing and number
  // forms, repeated members, stored list_view, segment_count and translation_artifacts members
  // that collide with computed ones, metas that are not objects, integers at and just past the
  // 64-bit limits, three texts the reader refuses, and one string of about 200,000 characters.
  const std::vector<std::string> stored_metas = {
      R"({"id":"ID","title":"t","duration":12.5,"tags":["a","b"],"nested":{"deep":{"x":[1,2,{"y":null}]}}})",
      R"({ "id" : "ID", "title" : "spaced\n\"quoted\" \u00e9\/ \ud83d\ude00", "n": -0, "f": 1.50, "e": 2E3 })",
      R"({"title":"first","id":"ID","title":"last","list_view":false,"segment_count":"stale"})",
      R"({"id":"ID","recorder_silence":{"state":"filtered"}})",
      R"({"id":"ID","recorder_silence":{"state":"kept"},"reconstruction_intermediate":true})",
      R"({"id":"ID","reconstruction_intermediate":1})",
      R"({"id":"ID","source_path":"/current.wav","audio_normalization":{"path":"n.wav"}})",
      R"({"id":"ID","source_path":"/old.wav","translation_artifacts":{"stale":true}})",
      R"({"id":"ID","title":"cloud"})",
      R"({"id":7,"title":"numeric id"})",
      R"([1,2,3])",
      R"("just text")",
      R"({"id":"ID","big":18446744073709551615,"neg":-9223372036854775808,"huge":18446744073709551616})",
      "{\"id\":\"ID\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}",
      R"({"id":"ID","bad":"\udc00"})",
      R"({"id":"ID","n":1e400})",
      R"({"id":"ID","title":"big","notes":")" + std::string(150'000, 'x') + "\u00e9\u00e9 \\ud83d\\ude00 \\u00e9" +
          std::string(50'000, 'y') + R"("})",
  };
  // SQL expressions, not bare values: NULL is the SQL null, and the others carry their own quotes.
  const std::vector<std::string> speaker_texts = {"NULL", "'[\"A\",\"B\"]'", "'[\"A\",2]'", "'not json'", "'{}'"};
  exec("BEGIN");
  int n = 0;
  int canonical = 0;
  // Enough rounds for the rows to span several of the batches the list is built in.
  constexpr int kRounds = 50;
  // Gives 17 metas times 50 rounds, 850 rows. As 17 shares no factor with 2, 3, 4 or 5, the modulo
  // choices below shift from round to round and each meta meets every setting of each column.
  for (int round = 0; round < kRounds; ++round)
    for (size_t k = 0; k < stored_metas.size(); ++k, ++n) {
      const std::string id = fmt::format("m{:03}", n);
      write_memo(Value{{"id", id}, {"segments", Value::array({Value{{"speaker", "S"}}})}});
      std::string meta = stored_metas[k];
      // Searching again from the start is fine because the replacement, such as "m012", never
      // contains "ID", so the loop ends.
      for (size_t at = meta.find("\"ID\""); at != std::string::npos; at = meta.find("\"ID\"")) meta.replace(at, 4, "\"" + id + "\"");
      // One round as our writer stores them, so that both ways of building a view are compared.
      if (auto parsed = storage::parse_stored_json(meta); parsed && round % 3 == 2) meta = core::json::write_compact(*parsed);
      if (workspace_database::canonical_object_members(meta)) ++canonical;
      std::string quoted;
      for (char c : meta) quoted += c == '\'' ? std::string("''") : std::string(1, c);
      exec(fmt::format("UPDATE memo_meta SET meta_json = '{}', speaker_ids_json = {}, segment_count = {}, "
                       "has_speaker_turns = {}, timing_validation_stale = {}, asr_profile = {}, "
                       "translation_source_hash = {}, translation_source_hash_projected = {} WHERE id = '{}'",
                       quoted, speaker_texts[n % speaker_texts.size()], n % 4 == 0 ? "NULL" : std::to_string(n),
                       n % 3 == 0 ? "NULL" : std::to_string(n % 2), n % 5 == 0 ? 1 : 0,
                       n % 2 ? "'local'" : "NULL", n % 3 == 1 ? "'plain'" : "NULL",
                       n % 2 == 0 ? "'projected'" : "NULL", id));
      if (n % 4 == 1) exec(fmt::format(R"(UPDATE memo_bodies SET body_json = '{{"provenance":{{"transcript_timing":{{"contract":"{}"}}}}}}' WHERE memo_id = '{}')",
                                       round % 3 == 1 ? "cloud-audio-v1" : "local-v2", id));
      for (int s = 0; s < n % 3; ++s) exec(fmt::format("INSERT INTO summary_documents VALUES ('s{}-{}','{}','{{}}')", s, id, id));
      // Adds one to three records to every second memo. For n = 2 there are three, and the first
      // and third share the payload id tr0 under different row ids, which tests how a repeated id
      // is resolved.
      if (n % 2 == 0)
        for (int t = 0; t < 1 + n % 3; ++t)
          add_translation(fmt::format("t{}-{}", t, id),
                          fmt::format(R"({{"id":"tr{}","memo_id":"{}","segments":[1],"lang":"de"}})", t % 2, id));
    }
  exec("COMMIT");
  // Guards the test itself: if hardly any meta were in the writer's form, the shortcut for such
  // texts would go untested while everything still passed.
  EXPECT_GE(canonical, 12);
  for (bool include_hidden : {false, true}) {
    SCOPED_TRACE(include_hidden);
    const auto expected = wdb_test::reference_list_views(db(), include_hidden);
    // The cases reach every branch: damaged rows, translated memos and both hash choices.
    EXPECT_EQ(std::ranges::count_if(expected, [](const Value& v) { return v.contains("damaged"); }), 3 * kRounds);
    EXPECT_GT(std::ranges::count_if(expected, [](const Value& v) { return !v["translation_artifacts"].empty(); }), 10);
    auto texts = storage::list_memo_view_texts(db(), include_hidden);
    ASSERT_TRUE(texts) << texts.error().message;
    ASSERT_EQ(texts->size(), expected.size());
    for (size_t i = 0; i < texts->size(); ++i) {
      // A text that cannot be parsed becomes a plain string, which fails the comparison and names
      // the row without ending the loop.
      const Value got = core::json::parse((*texts)[i].text()).value_or(Value("unreadable"));
      EXPECT_TRUE(core::json::strict_equal(got, expected[i]))
          << "row " << i << "\n got " << got.dump() << "\nwant " << expected[i].dump();
      // Stricter than comparing values: member order, number spelling and escapes have to match as
      // well.
      EXPECT_EQ((*texts)[i].text(), core::json::write_compact(expected[i])) << "row " << i;
    }
    // The list as one written array, the way the page is sent it.
    auto items = storage::list_memo_view_items(db(), include_hidden);
    ASSERT_TRUE(items) << items.error().message;
    EXPECT_EQ(core::json::written_text(items->array_value()),
              core::json::write_compact(Value(std::vector<Value>(expected.begin(), expected.end()))));
  }
}

// The rows a status test keeps are the rows it would keep after a full parse, whether a meta part
// is canonical, written by another hand or unreadable.
TEST_F(ListViewsTest, RowsWhereAMemberPassesAreTheFilteredFullRows) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"a", R"({"id":"a","status":"transcribing"})"},
      {"b", R"({"id":"b","status":"ready"})"},
      {"c", R"({ "id": "c", "status": "transcribing" })"},
      {"d", R"({ "id": "d", "status": "ready" })"},
      {"e", R"({"id":"e","status":"ready","status":"transcribing"})"},
      {"f", R"({"id":"f"})"},
      {"g", R"([1])"},
      {"h", "{\"id\":\"h\",\"status\":\"transcribing\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}"},
  };
  for (const auto& [id, meta] : stored) {
    write_memo(Value{{"id", id}});
    exec("UPDATE memo_meta SET meta_json = '" + meta + "' WHERE id = '" + id + "'");
  }
  // Accepts null so that a memo without a status passes, which also covers a meta that is an array
  // and has no members at all.
  auto keep = [](const Value& status) { return status == "transcribing" || status.is_null(); };
  auto all = storage::list_memo_rows(db());
  ASSERT_TRUE(all) << all.error().message;
  std::vector<Value> expected;
  for (const auto& row : *all)
    if (keep(core::json::member(row.meta, "status"))) expected.push_back(row.meta);

  // Starts after list_memo_rows has run, because that call skips row h too and its event would
  // make the count two.
  runtime_journal::ScopedCapture journal;
  auto got = storage::list_memo_rows_where(db(), "status", keep);
  ASSERT_TRUE(got) << got.error().message;
  std::vector<Value> metas;
  for (const auto& row : *got) metas.push_back(row.meta);
  EXPECT_EQ(metas, expected);
  EXPECT_EQ(metas.size(), 5u);  // a, c, e (last one wins), f and g (no status)
  ASSERT_EQ(journal.sink().events_named("skipped").size(), 1u);
  // Row h contains a status that would pass, but its meta cannot be read as a whole, so it is
  // skipped and not kept on the strength of that one member.
  EXPECT_EQ(journal.sink().events_named("skipped")[0].fields["memo_id"], "h");
}

namespace {

// Each list texts, read back, against the plain tree-building reading.
void expect_reference_views(storage::Connection& conn, bool include_hidden) {
  const auto expected = wdb_test::reference_list_views(conn, include_hidden);
  auto texts = storage::list_memo_view_texts(conn, include_hidden);
  ASSERT_TRUE(texts) << texts.error().message;
  ASSERT_EQ(texts->size(), expected.size());
  for (size_t i = 0; i < texts->size(); ++i)
    EXPECT_EQ((*texts)[i].text(), core::json::write_compact(expected[i])) << "row " << i;
  auto items = storage::list_memo_view_items(conn, include_hidden);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), expected.size());
  for (size_t i = 0; i < items->size(); ++i) EXPECT_EQ((*items)[i], (*texts)[i].text()) << "row " << i;
}

}  // namespace

// Translation records in our writer's form are taken apart without the database's JSON functions;
// every other form is left to them. Either way a memo lists the records those functions give.
TEST_F(ListViewsTest, TranslationRecordsInAnyFormListAsTheDatabaseReadsThem) {
  const std::vector<std::string> payloads = {
      R"({"id":"a","lang":"de","memo_id":"MID","segments":[{"end":2.5,"start":1.0}],"text":"x"})",
      R"({"id":"b","memo_id":"MID","n":1E3,"previous":{"big":1e400},"segments":[-0,0.50,1e-7]})",
      R"({"id":"c","memo_id":"MID","n":1e400})",
      R"({ "id" : "d", "memo_id" : "MID", "lang" : "fr" })",
      R"({"memo_id":"MID","id":"e","id":"e2"})",
      R"({"id":"f","memo_id":"M\u0049D","work_checkpoint":{"x":1},"source_snapshot":[1]})",
      R"({"id":"g","memo_id":7})",
      R"({"id":"h"})",
      R"({"id":"i","memo_id":"MID","segments":[)",
      R"({"id":"j","memo_id":"MID","bad":"\udc00"})",
      R"({"id":"k","memo_id":"MID","deep":)" + std::string(100, '[') + std::string(100, ']') + "}",
      R"({"id":"l","memo_id":"MID","deep":)" + std::string(200, '[') + std::string(200, ']') + "}",
      R"([1,2])",
      R"({"id":"m","memo_id":"MID","segments":[{"text":"é \ud83d\ude00 \u00e9"}],"title":"\"q\""})",
  };
  write_memo(Value{{"id", "MID"}});
  write_memo(Value{{"id", "other"}});
  int n = 0;
  for (const std::string& payload : payloads) {
    std::string quoted;
    for (char c : payload) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // Row ids run t00, t01 and so on, independent of the payload ids, so payloads without an id
    // can be stored as well.
    add_translation(fmt::format("t{:02}", n++), quoted);
  }
  const auto expected = wdb_test::reference_list_views(db(), false);
  ASSERT_EQ(expected.size(), 2u);
  // Index 1 is MID, because the memo named other was saved after it.
  const Value& artifacts = expected[1]["translation_artifacts"];
  for (const char* id : {"a", "b", "d", "f", "k", "m"}) EXPECT_TRUE(artifacts.contains(id)) << id;
  for (const char* id : {"c", "g", "h", "i", "j", "l"}) EXPECT_FALSE(artifacts.contains(id)) << id;
  expect_reference_views(db(), false);
}

// A speaker id column in our writer's form is listed as it stands; any other text is read.
TEST_F(ListViewsTest, SpeakerIdTextsInAnyFormListAsTheirReadingGivesThem) {
  // Mixes arrays that can be copied unchanged with ones that must be read first: inner spaces,
  // escapes with a shorter spelling, elements that are not texts, a cut-off array and a bare
  // string.
  const std::vector<std::string> speaker_texts = {
      R"([])",         R"(["A"])",          R"(["A","B\"C","\u0001","é"])", R"([ "A" ])",
      R"(["\u0041"])", R"(["A",["B"]])",    R"(["A",null])",                 R"(["A",)",
      R"(["\udc00"])", R"("A")",            R"([1])",                        R"(["A\/B"])",
  };
  exec("BEGIN");
  for (size_t k = 0; k < speaker_texts.size(); ++k) {
    const std::string id = fmt::format("s{:02}", k);
    write_memo(Value{{"id", id}});
    std::string quoted;
    for (char c : speaker_texts[k]) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    exec("UPDATE memo_meta SET speaker_ids_json = '" + quoted + "' WHERE id = '" + id + "'");
  }
  exec("COMMIT");
  const auto expected = wdb_test::reference_list_views(db(), false);
  ASSERT_EQ(expected.size(), speaker_texts.size());
  EXPECT_EQ(expected.back()["speaker_ids"], Value::array());  // s00, listed last
  // Twelve rows listed from s11 down to s00 put s02 at index 9, which is size minus 3.
  EXPECT_EQ(expected[expected.size() - 3]["speaker_ids"], Value::array({"A", "B\"C", "\u0001", "é"}));
  expect_reference_views(db(), false);
}

TEST_F(ListViewsTest, AnEmptyListAndAListOfOne) {
  create_summary_table();
  expect_reference_views(db(), false);
  // Passing a mark function gives a result with two parts: the views and one flag for each. With
  // no memos both must be empty, and the written array must still be a valid "[]".
  auto none = storage::list_memo_view_items(db(), false, [](std::string_view) { return true; });
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->views.size(), 0u);
  EXPECT_TRUE(none->marked.empty());
  EXPECT_EQ(core::json::written_text(none->views.array_value()), "[]");

  write_memo(Value{{"id", "only"}, {"title", "one"}});
  expect_reference_views(db(), false);
  auto one = storage::list_memo_view_items(db(), false, [](std::string_view) { return true; });
  ASSERT_TRUE(one) << one.error().message;
  ASSERT_EQ(one->views.size(), 1u);
  EXPECT_EQ(one->marked, std::vector<char>{1});
}

// The mark is asked of every view's final text, wherever it is built: on a builder, across the
// batch edges, for a damaged row, and on the connection's thread for a view that needs its body.
TEST_F(ListViewsTest, EveryViewIsMarkedByItsFinalText) {
  constexpr int kMemos = 777;
  exec("BEGIN");
  for (int i = 0; i < kMemos; ++i) {
    const std::string id = fmt::format("m{:04}", i);
    write_memo(Value{{"id", id}, {"title", i % 5 == 0 ? "Paused" : "plain"}});
    // Every ninth memo gets both hashes and a record, the combination whose view cannot be
    // finished without its body. Multiples of 45 are titled Paused as well, so marked views occur
    // on that path.
    if (i % 9 == 0) {
      exec("UPDATE memo_meta SET translation_source_hash = 'h', translation_source_hash_projected = 'p' WHERE id = '" +
           id + "'");
      add_translation("t" + id, R"({"id":"tr","memo_id":")" + id + R"(","lang":"de"})");
    }
  }
  exec("COMMIT");
  // Gives m0521, m0520 and m0264, which stand at list indexes 255, 256 and 512, around the edges
  // of the batches. Their metas contain the id "Paused", but the view uses the row's key, so the
  // word must not turn up in it.
  for (int damaged : {kMemos - 1 - 255, kMemos - 1 - 256, kMemos - 1 - 512})
    exec(fmt::format("UPDATE memo_meta SET meta_json = '{{\"id\":\"Paused\",\"x\":{}{}}}' WHERE id = 'm{:04}'",
                     std::string(200, '['), std::string(200, ']'), damaged));
  const auto mark = [](std::string_view view) { return view.find("Paused") != std::string_view::npos; };
  auto got = storage::list_memo_view_items(db(), false, mark);
  ASSERT_TRUE(got) << got.error().message;
  auto plain = storage::list_memo_view_items(db(), false);
  ASSERT_TRUE(plain) << plain.error().message;
  ASSERT_EQ(got->views.size(), static_cast<size_t>(kMemos));
  ASSERT_EQ(plain->size(), got->views.size());
  ASSERT_EQ(got->marked.size(), got->views.size());
  size_t marked = 0;
  for (size_t i = 0; i < got->views.size(); ++i) {
    // Asking for marks must leave the view texts as they are without a mark function.
    ASSERT_EQ(got->views[i], (*plain)[i]) << "row " << i;
    EXPECT_EQ(got->marked[i] != 0, mark(got->views[i])) << "row " << i << ": " << got->views[i];
    marked += got->marked[i] != 0;
  }
  // The memos titled so (m0000, m0005 ... m0775) but m0520, which is damaged: its view holds only its key
  // and the reader's error.
  EXPECT_EQ(marked, static_cast<size_t>((kMemos + 4) / 5 - 1));
}

// A read that fails anywhere, before, while or after the builders wait for the translation records
// the database must read, ends the list with the failure: no builder is left waiting, and the next
// list is whole.
TEST_F(ListViewsTest, AReadFailingAnywhereEndsTheListWithoutLeavingABuilderWaiting) {
  constexpr int kMemos = 900;
  exec("BEGIN");
  for (int i = 0; i < kMemos; ++i) write_memo(Value{{"id", fmt::format("m{:04}", i)}});
  exec("COMMIT");
  add_translation("t1", R"({ "id" : "spaced", "memo_id" : "m0001" })");  // left to the database
  add_translation("t2", R"({"id":"compact","memo_id":"m0002"})");
  // steps counts the handler's calls in the current list and fail_after is how many of them may
  // pass. Both are reached through the pair of pointers, since a handler given to a C interface
  // cannot capture.
  int steps = 0;
  int fail_after = 0;
  std::pair<int*, int*> counters{&steps, &fail_after};
  // SQLite calls this about every 50 virtual machine instructions, and a result other than 0
  // interrupts the running statement. With fail_after at 3, three calls pass and the fourth stops
  // the read.
  sqlite3_progress_handler(
      db().raw(), 50,
      [](void* arg) -> int {
        auto* p = static_cast<std::pair<int*, int*>*>(arg);
        return ++*p->first > *p->second ? 1 : 0;
      },
      &counters);
  size_t failures = 0;
  // The limits grow roughly threefold at first, so the interruption falls at ever later points of
  // the read; a limit of 0 fails at the very first call. A builder left waiting would show as a
  // test that hangs, not as a failed check.
  for (int after : {0, 1, 3, 10, 30, 100, 300, 1000, 3000, 10000, 100000}) {
    SCOPED_TRACE(after);
    steps = 0;
    fail_after = after;
    auto list = storage::list_memo_view_texts(db(), false);
    if (!list) {
      ++failures;
      EXPECT_EQ(list.error().message, "interrupted");
    } else {
      // Where a run gets through is not fixed, but a list that succeeds must be complete; a short
      // list without an error is a failure.
      EXPECT_EQ(list->size(), static_cast<size_t>(kMemos));
    }
  }
  // The connection belongs to the fixture and outlives counters, so the handler must go before
  // they do. It would also interrupt the reads of the last check.
  sqlite3_progress_handler(db().raw(), 0, nullptr, nullptr);
  // Makes sure the limits really hit the reads; if every list had finished, the loop would have
  // shown nothing about failing.
  EXPECT_GE(failures, 5u);
  expect_reference_views(db(), false);
}

/*
 * These tests pin down how records are saved, listed, found and loaded through a real database,
 * and how names, aliases, avatars and subtitle text are checked or built. Ordinary kinds live as
 * one JSON payload per row in records, with appended items in a table beside it, while the kind
 * memo is routed to the memo tables. Find reports an absent record as an empty optional and gives
 * the stored form; load turns absence into an error and runs the registered hooks on memos. Tests
 * write through the store and then check the raw rows with SQL, and they plant broken rows with
 * exec where the store would not write them. The hooks are shared state, so a test that needs them
 * registers them before it reads.
 */
#include <gtest/gtest.h>

#include "db_fixture_support.h"
#include "testing/json.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/record_store.h"

namespace record_store_test {

namespace {

using core::json::Value;
namespace wdb = workspace_database;

Value J(std::string_view text) { return vtest::json(text); }

class RecordStoreTest : public wdb_test::DbFixture {
 protected:
  // The ASSERT returns from this helper alone; the calling test carries on after a failed save.
  void save(std::string_view kind, std::string_view json) {
    auto st = wdb::save_record(db(), kind, J(json));
    ASSERT_TRUE(st) << json << ": " << st.error().message;
  }
  std::vector<std::string> listed_ids(std::string_view kind) {
    auto list = wdb::list_records(db(), kind);
    // ASSERT needs a function that returns void, so this is an EXPECT. A failed list gives back an
    // empty vector, yet the test is still marked as failed, even where it expects no ids.
    EXPECT_TRUE(list) << list.error().message;
    std::vector<std::string> ids;
    if (list)
      for (const Value& v : *list) ids.push_back(v["id"]);
    return ids;
  }
};

TEST_F(RecordStoreTest, PayloadIsCompactWithMembersInByteOrder) {
  // Members go in as id, b, a and must come out sorted at both levels. Y is byte 0x59 and z is
  // 0x7A, so Y comes first although it was written second.
  core::json::Ordered built;
  built["id"] = "p";
  built["b"] = 2;
  built["a"] = Value{{"z", 1}, {"Y", 2}};
  ASSERT_TRUE(wdb::save_record(db(), "preferences", core::json::to_sorted(built)));
  EXPECT_EQ(text("SELECT payload FROM records WHERE id='p'"), R"({"a":{"Y":2,"z":1},"b":2,"id":"p"})");
  EXPECT_EQ(text("SELECT kind FROM records WHERE id='p'"), "preferences");
}

TEST_F(RecordStoreTest, SaveWithoutTextIdWritesNothing) {
  // In turn: no id, a number, a null, and a value that is not an object. They share one error
  // text.
  for (const char* value : {R"({"a":1})", R"({"id":5})", R"({"id":null})", "[1]"}) {
    auto st = wdb::save_record(db(), "preferences", J(value));
    ASSERT_FALSE(st) << value;
    EXPECT_EQ(st.error().message, "Record ID is required");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM records"), 0);
  save("preferences", R"({"id":""})");  // an empty text is an id
  EXPECT_EQ(count("SELECT COUNT(*) FROM records"), 1);
}

// Regression: an upsert under one kind used to overwrite another kind's record with the same id.
TEST_F(RecordStoreTest, SaveUnderAnotherKindIsRefusedAndTheOriginalStays) {
  save("merge_claim", R"({"id":"x","owner":"merge"})");
  // Ids are unique across kinds, so x is already taken by merge_claim. The save must fail before
  // it changes either the kind or the payload.
  auto st = wdb::save_record(db(), "translation", J(R"({"id":"x","owner":"translation"})"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Record ID belongs to a record of another kind");
  EXPECT_EQ(text("SELECT kind || ' ' || payload FROM records"), R"(merge_claim {"id":"x","owner":"merge"})");
  EXPECT_EQ(listed_ids("merge_claim"), std::vector<std::string>{"x"});
  EXPECT_TRUE(listed_ids("translation").empty());
  // The same kind still replaces.
  save("merge_claim", R"({"id":"x","owner":"merge-2"})");
  EXPECT_EQ(text("SELECT payload FROM records"), R"({"id":"x","owner":"merge-2"})");
}

TEST_F(RecordStoreTest, KindMemoIsMatchedByteForByte) {
  // The capital M makes this an ordinary kind, so the row goes to records. With the lower-case
  // spelling below, the record goes to memo_meta and leaves no row in records.
  save("Memo", R"({"id":"m","title":"ordinary"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE kind='Memo'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta"), 0);
  save("memo", R"({"id":"m2","title":"memo store"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memo_meta WHERE id='m2'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM records WHERE id='m2'"), 0);
}

TEST_F(RecordStoreTest, ListIsMostRecentlyInsertedFirstAndResavingKeepsThePlace) {
  save("k", R"({"id":"r1"})");
  save("k", R"({"id":"r2"})");
  save("other", R"({"id":"o"})");
  save("k", R"({"id":"r3"})");
  EXPECT_EQ(listed_ids("k"), (std::vector<std::string>{"r3", "r2", "r1"}));
  // Order follows the first insertion, not the last save. If a save deleted the row and inserted
  // it again, r1 could move to the front and the list would read r1, r3, r2.
  save("k", R"({"id":"r1","again":true})");
  EXPECT_EQ(listed_ids("k"), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_TRUE(listed_ids("none").empty());
}

TEST_F(RecordStoreTest, CorruptPayloadFailsItsKindOnly) {
  save("k", R"({"id":"good"})");
  save("other", R"({"id":"fine"})");
  // Written with raw SQL because save_record takes a parsed value and so cannot produce a payload
  // that is cut off.
  exec(R"(INSERT INTO records(id,kind,payload) VALUES('bad','k','{"id":'))");
  auto list = wdb::list_records(db(), "k");
  // One unreadable row fails the whole list of its kind, although the row good would parse; a
  // shortened list would hide the damage from the caller.
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message.find("line 1 column"), std::string::npos) << list.error().message;
  auto found = wdb::find_record(db(), "k", "bad");
  ASSERT_FALSE(found);
  // Find and load report the same parse error as the list, so a corrupt record is not taken for an
  // absent one.
  EXPECT_EQ(found.error().message, list.error().message);
  auto loaded = wdb::load_record(db(), "k", "bad");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, list.error().message);
  EXPECT_EQ(listed_ids("other"), std::vector<std::string>{"fine"});
  EXPECT_TRUE(wdb::find_record(db(), "k", "good"));
}

TEST_F(RecordStoreTest, AbsentRecordIsNothingForFindAndNotFoundForLoad) {
  save("k", R"({"id":"r"})");
  auto found = wdb::find_record(db(), "k", "missing");
  // Two layers: the outer result says that the query worked, the inner optional says that no row
  // matched. A caller has to test both before it uses the value.
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->has_value());
  auto wrong_kind = wdb::find_record(db(), "other", "r");
  ASSERT_TRUE(wrong_kind);
  EXPECT_FALSE(wrong_kind->has_value());
  // The second pair names an id that exists under kind k, and the third goes through the memo
  // store; load gives the same text for them as for an unknown id.
  for (auto [kind, id] : {std::pair{"k", "missing"}, std::pair{"other", "r"}, std::pair{"memo", "missing"}}) {
    auto loaded = wdb::load_record(db(), kind, id);
    ASSERT_FALSE(loaded) << kind << "/" << id;
    EXPECT_EQ(loaded.error().message, "Record not found");
  }
  auto present = wdb::load_record(db(), "k", "r");
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, J(R"({"id":"r"})"));
}

// An item appended to a record's array member is a row of its own: the payload stays as it was,
// every read gives the record whole, and a save of the whole record takes the items in.
TEST_F(RecordStoreTest, AppendedItemsReadBackWholeUntilTheRecordIsSavedWhole) {
  save("job", R"({"id":"t","head":{"items":[{"n":0}],"token":"a"}})");
  const std::string stored = text("SELECT payload FROM records WHERE id='t'");
  for (int n : {1, 2}) {
    // The member is named by a dotted path from the top of the record. Items are added behind
    // those already in the payload, so n runs 0, 1, 2.
    auto st = wdb::append_record_item(db(), "job", "t", "head.items", Value{{"n", n}});
    ASSERT_TRUE(st) << st.error().message;
  }
  // Neither fresh nor its list is in the payload; a read has to create both the object and the
  // array.
  ASSERT_TRUE(wdb::append_record_item(db(), "job", "t", "fresh.list", Value{{"x", true}}));
  EXPECT_EQ(text("SELECT payload FROM records WHERE id='t'"), stored) << "an append leaves the payload alone";

  const Value whole = J(R"({"fresh":{"list":[{"x":true}]},"head":{"items":[{"n":0},{"n":1},{"n":2}],"token":"a"},"id":"t"})");
  auto loaded = wdb::load_record(db(), "job", "t");
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(*loaded, whole);
  auto found = wdb::find_record(db(), "job", "t");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ(**found, whole);
  auto listed = wdb::list_records(db(), "job");
  ASSERT_TRUE(listed && listed->size() == 1u);
  EXPECT_EQ(listed->front(), whole);
  // The same merge can be applied to a payload the caller has already read, given the id whose
  // items belong to it.
  auto raw = wdb::with_appended_items(db(), J(stored), "t");
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, whole);

  // Another kind's record, or none, takes no item.
  save("other", R"({"id":"o"})");
  // In turn: a record stored under another kind, an id with no record, and the id of a job asked
  // for as a memo.
  for (auto [kind, id] : {std::pair{"job", "o"}, std::pair{"job", "missing"}, std::pair{"memo", "t"}}) {
    auto refused = wdb::append_record_item(db(), kind, id, "head.items", Value{{"n", 9}});
    ASSERT_FALSE(refused) << kind << "/" << id;
    EXPECT_EQ(refused.error().message, "Record not found");
  }
  // Two items for head.items and one for fresh.list; the three refused appends left no row behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_appended_items"), 3);

  // Saving the whole record takes the items into it once.
  ASSERT_TRUE(wdb::save_record(db(), "job", *loaded));
  EXPECT_EQ(count("SELECT COUNT(*) FROM record_appended_items"), 0);
  EXPECT_EQ(*wdb::load_record(db(), "job", "t"), whole);

  // An item that does not parse ends its member's run; the others still read.
  ASSERT_TRUE(wdb::append_record_item(db(), "job", "t", "head.items", Value{{"n", 3}}));
  // These rows follow the item with n 3. The first one is broken JSON, so the run of head.items
  // ends there and n 5 is dropped although it parses.
  exec(R"(INSERT INTO record_appended_items VALUES ('t','head.items',1,'{'),('t','head.items',2,'{"n":5}'))");
  ASSERT_TRUE(wdb::append_record_item(db(), "job", "t", "fresh.list", Value{{"x", false}}));
  auto partial = wdb::load_record(db(), "job", "t");
  ASSERT_TRUE(partial);
  // Three items from the saved payload plus n 3 make 4. The run of fresh.list is separate and
  // still gets its second item.
  EXPECT_EQ((*partial)["head"]["items"].size(), 4u);
  EXPECT_EQ((*partial)["fresh"]["list"], J(R"([{"x":true},{"x":false}])"));
}

// Regression: a preferences row written without its `id` member (older files, hand edits) was read
// back without it, and saving it again failed with "Record ID is required" at every start.
TEST_F(RecordStoreTest, AStoredRecordTakesItsIdFromItsRow) {
  // Four payloads whose id disagrees with the row: none at all, a number, another text, and an
  // array that cannot hold one. For the three objects the row's id wins over whatever the payload
  // says.
  exec(R"(INSERT INTO records(id, kind, payload) VALUES ('preferences', 'preferences', '{"theme":"dark"}'),)"
       R"(('p2', 'preferences', '{"id":7}'), ('p3', 'preferences', '{"id":"elsewhere"}'), ('p4', 'preferences', '[1]'))");
  const Value with_id = J(R"({"id":"preferences","theme":"dark"})");
  EXPECT_EQ(wdb::load_record(db(), "preferences", "preferences").value(), with_id);
  EXPECT_EQ(workspace::load_record(db(), "preferences", "preferences").value(), with_id);
  EXPECT_EQ(wdb::find_record(db(), "preferences", "preferences").value(), with_id);
  EXPECT_EQ(wdb::find_record(db(), "preferences", "p2").value(), J(R"({"id":"p2"})"));
  EXPECT_EQ(wdb::find_record(db(), "preferences", "p3").value(), J(R"({"id":"p3"})"));
  EXPECT_EQ(wdb::find_record(db(), "preferences", "p4").value(), J("[1]")) << "only objects have members";
  auto list = wdb::list_records(db(), "preferences");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 4u);
  // The list runs from the newest row to the oldest, so index 0 is the array p4, followed by p3,
  // p2 and preferences.
  EXPECT_EQ((*list)[1], J(R"({"id":"p3"})"));
  EXPECT_EQ((*list)[2], J(R"({"id":"p2"})"));
  EXPECT_EQ(list->back(), with_id);
  // What was read can be saved again.
  ASSERT_TRUE(wdb::save_record(db(), "preferences", with_id));
}

// Regression: every query failure used to read as "Record not found", so callers wrote defaults
// over records they could not read.
TEST_F(RecordStoreTest, DatabaseFailureIsNotReportedAsAMissingRecord) {
  save("preferences", R"({"id":"preferences","theme":"dark"})");
  {
    // With a rollback journal an exclusive lock shuts out readers too. In WAL mode the read would
    // succeed beside the open writer and the failure would not occur.
    exec("PRAGMA journal_mode=DELETE");
    storage::Connection other = open_other();
    ASSERT_TRUE(other.exec("BEGIN EXCLUSIVE; UPDATE records SET payload=payload;"));
    // Without a busy timeout the read fails at once instead of waiting for the other connection to
    // let go.
    db().set_busy_timeout(0);
    auto loaded = wdb::load_record(db(), "preferences", "preferences");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message, "database is locked");
    auto raw = workspace::load_record(db(), "preferences", "preferences");
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "database is locked");
    // The lock has to be released here, or the ALTER TABLE below would be refused as well.
    ASSERT_TRUE(other.exec("ROLLBACK"));
  }
  // A second kind of failure: the statement cannot even be prepared, and SQLite's own text must
  // reach the caller.
  exec("ALTER TABLE records RENAME TO records_moved");
  auto loaded = wdb::load_record(db(), "preferences", "preferences");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "no such table: records");
}

TEST_F(RecordStoreTest, MemoKindGoesToTheMemoStore) {
  save("memo", R"({"id":"m","title":"t","segments":[1]})");
  // The memo store splits the record: segments goes to the body row, and find puts the two parts
  // together again.
  EXPECT_EQ(text("SELECT body_json FROM memo_bodies"), R"({"segments":[1]})");
  auto found = wdb::find_record(db(), "memo", "m");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, J(R"({"id":"m","title":"t","segments":[1]})"));
  // The member list_view marks a shortened memo made for lists. Saving it as the full memo would
  // overwrite m without its title and segments, so the store refuses it.
  auto refused = wdb::save_record(db(), "memo", J(R"({"id":"m","list_view":true})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Refusing to persist a slim list projection as a full memo");

  ASSERT_TRUE(storage::mark_memo_purging(db(), "m"));
  auto purging = wdb::find_record(db(), "memo", "m");
  ASSERT_TRUE(purging && *purging);  // find sees it as stored
  // Load hides a memo that is being purged behind the same error as an absent one, while find
  // still returns it. Code that must see such memos has to use find.
  auto live = wdb::load_record(db(), "memo", "m");
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message, "Record not found");
}

class DecorationTest : public RecordStoreTest {
 protected:
  // One entry per hook run, as name:id, in the order of the calls. Tests clear it between loads so
  // that a count covers one load.
  std::vector<std::string> calls;
  std::string fail_at;

  void SetUp() override {
    RecordStoreTest::SetUp();
    wdb::NeighbourHooks h;
    // The lambda captures the fixture by pointer and is copied into each hook, so the hooks must
    // not run after the fixture is gone. It logs the call and marks the memo before it looks at
    // fail_at, so a failing step still shows up in calls.
    auto step = [this](const char* name, Value& memo) -> core::Status {
      calls.push_back(std::string(name) + ":" + memo["id"].get<std::string>());
      memo[name] = true;
      if (fail_at == name) return core::fail(std::string(name) + " failed");
      return {};
    };
    h.load_summary_state = [step](storage::Connection&, Value& m) { return step("summaries", m); };
    // This hook, timing and translation return nothing, so a status from step is dropped there.
    // Just summaries and integrity can end a load.
    h.annotate_merge_sources = [step](storage::Connection&, Value& m) { (void)step("merge", m); };
    h.timing_validation_view = [step](Value& m) { (void)step("timing", m); };
    h.attach_translation_artifacts = [step](storage::Connection&, Value& m) { (void)step("translation", m); };
    h.attach_integrity = [step](storage::Connection&, Value& m) { return step("integrity", m); };
    use_hooks(std::move(h));
  }
};

TEST_F(DecorationTest, LoadDecoratesMemosInTheFixedOrder) {
  save("memo", R"({"id":"m"})");
  auto loaded = wdb::load_record(db(), "memo", "m");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(calls, (std::vector<std::string>{"summaries:m", "merge:m", "timing:m", "translation:m", "integrity:m"}));
  EXPECT_EQ(*loaded, J(R"({"id":"m","summaries":true,"merge":true,"timing":true,"translation":true,"integrity":true})"));
  // Decorations never reach the stored rows, and other kinds are not decorated.
  EXPECT_EQ(text("SELECT meta_json FROM memo_meta"), R"({"id":"m"})");
  save("k", R"({"id":"r"})");
  // Cleared so that the check below sees only what follows: loading an ordinary kind and finding a
  // memo both run no hook.
  calls.clear();
  ASSERT_TRUE(wdb::load_record(db(), "k", "r"));
  ASSERT_TRUE(wdb::find_record(db(), "memo", "m"));
  EXPECT_TRUE(calls.empty());
}

TEST_F(DecorationTest, FailingSummaryOrIntegrityEndsTheLoad) {
  save("memo", R"({"id":"m"})");
  fail_at = "summaries";
  auto loaded = wdb::load_record(db(), "memo", "m");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "summaries failed");
  // Summaries comes first, so its failure leaves the other four hooks uncalled.
  EXPECT_EQ(calls, std::vector<std::string>{"summaries:m"});
  fail_at = "integrity";
  calls.clear();
  loaded = wdb::load_record(db(), "memo", "m");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "integrity failed");
  // Integrity comes last, so the four hooks before it have already run when it fails.
  EXPECT_EQ(calls.size(), 5u);
}

TEST_F(DecorationTest, ListDecoratesEachMemoInListOrderAndStopsAtTheFirstFailure) {
  save("memo", R"({"id":"a"})");
  save("memo", R"({"id":"b"})");
  auto list = wdb::list_records(db(), "memo");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(calls.front(), "summaries:b");
  // Five hooks run per memo, so entries 0 to 4 belong to b, the newer one, and entry 5 is the
  // first for a.
  EXPECT_EQ(calls[5], "summaries:a");
  fail_at = "integrity";
  calls.clear();
  list = wdb::list_records(db(), "memo");
  ASSERT_FALSE(list);
  // The failure comes at the fifth hook of b; a is not decorated, and the caller gets an error
  // rather than half a list.
  EXPECT_EQ(calls.size(), 5u);
}

// ---------------------------------------------------------------------------------------------
// Field checks

TEST(FieldChecks, NameIsTrimmedAndCountedInCharacters) {
  std::string two_hundred;
  for (int i = 0; i < 100; ++i) two_hundred += "aé";  // 200 characters, 300 bytes
  // An empty expected stands for a refusal. Trimming comes before counting, so 200 characters with
  // a space on both sides pass although they make 202, while 201 without spaces fail. Trimming
  // also covers tabs, newlines and the wide space U+3000.
  struct Case {
    Value object;
    std::optional<std::string> expected;
  } cases[] = {
      {Value{{"name", " \t Ada Lovelace\u3000\n"}}, "Ada Lovelace"},
      {Value{{"name", two_hundred}}, two_hundred},
      {Value{{"name", " " + two_hundred + " "}}, two_hundred},
      {Value{{"name", two_hundred + "x"}}, std::nullopt},
      {Value{{"name", "   "}}, std::nullopt},
      {Value{{"name", ""}}, std::nullopt},
      {Value{{"name", 5}}, std::nullopt},
      {Value{{"other", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = wdb::validate_name_field(c.object, "name");
    if (c.expected) {
      ASSERT_TRUE(got) << c.object.dump();
      EXPECT_EQ(*got, *c.expected);
    } else {
      ASSERT_FALSE(got) << c.object.dump();
      EXPECT_EQ(got.error().message, "Name must contain 1\u2013200 characters");
    }
  }
}

// Only the length is checked: a control character inside the trimmed name stays as written.
TEST(FieldChecks, ANameWithAControlCharacterInsideIsKeptAsWritten) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal: as a plain C string, the first name would end at its
  // zero byte and shrink to Budget. The lone \x01 shows that one control character is enough for a
  // name.
  for (const std::string& name : {"Budget\0review"s, "Budget\nreview"s, "Budget\treview"s, "Budget\x1b[2Jreview"s,
                                  "Budget\x7freview"s, "Budget\u0085review"s, "\x01"s, "Budget \u00a0review"s,
                                  "Ünïcødé ✓"s})
    EXPECT_EQ(wdb::validate_name_field(Value{{"name", name}}, "name"), name) << Value(name).dump();
}

TEST(FieldChecks, AvatarAndAliases) {
  // Unlike a name, an avatar may be empty, and the spaces around it are kept.
  EXPECT_EQ(wdb::validate_avatar_field(Value{{"avatar", ""}}), "");
  EXPECT_EQ(wdb::validate_avatar_field(Value{{"avatar", " x "}}), " x ");
  // A wrong type and an absent member get the same error.
  for (const Value& bad : {Value{{"avatar", 1}}, Value::object()})
    EXPECT_EQ(wdb::validate_avatar_field(bad).error().message, "Avatar must be text");

  // Aliases keep their order and their leading spaces, and an empty array is valid. A single entry
  // that is not text fails the whole field.
  EXPECT_EQ(wdb::validate_aliases_field(J(R"({"aliases":[" b","a"]})")), (std::vector<std::string>{" b", "a"}));
  EXPECT_EQ(wdb::validate_aliases_field(J(R"({"aliases":[]})")), std::vector<std::string>{});
  EXPECT_EQ(wdb::validate_aliases_field(J(R"({"aliases":"a"})")).error().message, "Aliases must be an array");
  EXPECT_EQ(wdb::validate_aliases_field(J(R"({})")).error().message, "Aliases must be an array");
  EXPECT_EQ(wdb::validate_aliases_field(J(R"({"aliases":["a",1]})")).error().message, "An alias must be text");
}

// ---------------------------------------------------------------------------------------------
// Subtitle text

TEST(AlignmentText, CueTimesAndLayout) {
  // Start is in seconds: 3725.5 is 1 h, 2 min and 5.5 s. Negative numbers and values that are not
  // numbers count as 0, and hours grow past two digits, as 360000 s is 100 h. Milliseconds are
  // rounded: 0.0015 s is 1.5 ms and gives 002, while 59.9994 s is 59999.4 ms and stays at 999.
  struct Case {
    Value start;
    const char* text;
  } cases[] = {
      {3725.5, "01:02:05,500"}, {-2, "00:00:00,000"},   {360000, "100:00:00,000"},
      {"5", "00:00:00,000"},    {nullptr, "00:00:00,000"}, {0.0015, "00:00:00,002"},
      {59.9994, "00:00:59,999"},
  };
  for (const Case& c : cases) {
    std::string out = workspace::alignment_and_timing_basis_text({Value{{"start", c.start}, {"end", 1}, {"text", "x"}}});
    EXPECT_EQ(out, std::string("1\n") + c.text + " --> 00:00:01,000\nx\n") << c.start.dump();
  }
  // A blank line separates two cues, and none is added after the last. The text 7 is not a string,
  // so the second cue keeps its number and times with an empty text line.
  EXPECT_EQ(workspace::alignment_and_timing_basis_text(
                {J(R"({"start":0,"end":1.25,"text":"one"})"), J(R"({"start":2,"end":3,"text":7})")}),
            "1\n00:00:00,000 --> 00:00:01,250\none\n\n2\n00:00:02,000 --> 00:00:03,000\n\n");
  EXPECT_EQ(workspace::alignment_and_timing_basis_text({}), "");
}

TEST_F(RecordStoreTest, AlignmentTextUsesTheRegisteredPassageCollector) {
  wdb::NeighbourHooks h;
  // The collector decides which cues are written. It takes the start of the first segment and the
  // end of the last, so the segments 1 to 2 and 2 to 4 become one cue from 1 to 4. Front and back
  // need at least one segment.
  h.collect_alignment_and_timing_basis = [](const std::vector<Value>& segments) {
    return std::vector<Value>{Value{{"start", segments.front()["start"]}, {"end", segments.back()["end"]}, {"text", "joined"}}};
  };
  use_hooks(std::move(h));
  EXPECT_EQ(workspace::alignment_and_timing_basis_text({J(R"({"start":1,"end":2})"), J(R"({"start":2,"end":4})")}),
            "1\n00:00:01,000 --> 00:00:04,000\njoined\n");
}

}  // namespace

}  // namespace record_store_test

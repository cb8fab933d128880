// The update transaction, event state, required state and backend client configuration records.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/record.h"
#include "testing/record_errors.h"
#include "updates/event_state_record.h"
#include "updates/quarrix_configuration_record.h"
#include "updates/required_state_record.h"
#include "updates/transaction_record.h"
#include "updates/update_records.h"

namespace cj = core::json;

namespace {

// One row of a table test: a JSON text and the exact message the reader must give for it. The
// message ends with a column counted from 1, so any edit to the text before that point also
// changes the expected number.
struct ReadCase {
  std::string text;
  std::string error;  // "<ok>" when the text reads
};

// Reads the text as T and reduces the result to a string, dropping the record itself. An "<ok>"
// row therefore shows only that the text is accepted; the values read need their own expectations.
template <class T>
std::string read_outcome(std::string_view text) { return vtest::error_text(cj::from_text<T>(text)); }

template <class T>
void expect_cases(std::initializer_list<ReadCase> cases) {
  // A failed EXPECT does not stop the loop, so one run reports each bad row. The rows share this
  // source line, so the streamed text is what tells them apart.
  for (const auto& c : cases) EXPECT_EQ(read_outcome<T>(c.text), c.error) << c.text;
}

// The input gives `state` before `schema_version`, while the output has the schema's order, so key
// order matters for writing but not for reading objects.
TEST(TransactionRecord, MinimalTransactionIsWrittenWithEveryKeyInOrder) {
  auto t = updates::Transaction::from_json(R"({"state":"downloading","schema_version":1})");
  ASSERT_TRUE(t) << t.error().message;
  EXPECT_FALSE(t->artifact);
  EXPECT_FALSE(t->transaction_id);
  EXPECT_EQ(t->to_json(), R"({"schema_version":1,"artifact":null,"transaction_id":null,"state":"downloading"})");

  // An explicit null and an absent key must give equal records. Otherwise a transaction would
  // change by being written and read back, since the writer puts null for the empty members.
  auto with_null = updates::Transaction::from_json(
      R"({"schema_version":1,"artifact":null,"transaction_id":null,"state":"downloading"})");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(*with_null, *t);
}

TEST(TransactionRecord, WritesTheNestedArtifactAndSchemaVersionOne) {
  updates::Transaction t;
  // The 7 differs from both the default and the written value, so the golden text can hold 1 only
  // if the writer ignores the member.
  t.schema_version = 7;  // the writer always writes the current format
  // UINT64_MAX is 18446744073709551615, which neither a signed 64-bit integer nor a double holds
  // exactly, so a detour through either type would change the digits. The notes contain a quote
  // and a line break to exercise escaping.
  t.artifact = updates::Artifact{.version = "0.3.0",
                                 .url = "https://updates.example/v0.3.0.tar.zst",
                                 .sha256 = "ab12",
                                 .size_bytes = UINT64_MAX,
                                 .notes = "Fixes \"quotes\"\nand lines"};
  t.transaction_id = "5f0c8a8e-6d7b-4a55-9c1e-2b9e0c1d7f10";
  t.state = "ready";
  // In these raw strings `\"` and `\n` are two characters each, a backslash and a letter or quote,
  // which is the escaped form in the JSON text and not a real line break.
  const char* golden =
      R"({"schema_version":1,"artifact":{"version":"0.3.0","url":"https://updates.example/v0.3.0.tar.zst",)"
      R"("sha256":"ab12","size_bytes":18446744073709551615,"notes":"Fixes \"quotes\"\nand lines"},)"
      R"("transaction_id":"5f0c8a8e-6d7b-4a55-9c1e-2b9e0c1d7f10","state":"ready"})";
  EXPECT_EQ(t.to_json(), golden);

  auto back = updates::Transaction::from_json(golden);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->artifact->size_bytes, UINT64_MAX);
  // The texts are compared and not the records: `t` still holds version 7 while the golden text
  // carries 1, so `*back` and `t` differ.
  EXPECT_EQ(back->to_json(), golden);

  // The three writer forms carry the same members; the value tree sorts them.
  EXPECT_EQ(cj::to_pretty_text(t),
            "{\n  \"schema_version\": 1,\n  \"artifact\": {\n    \"version\": \"0.3.0\",\n"
            "    \"url\": \"https://updates.example/v0.3.0.tar.zst\",\n    \"sha256\": \"ab12\",\n"
            "    \"size_bytes\": 18446744073709551615,\n    \"notes\": \"Fixes \\\"quotes\\\"\\nand lines\"\n  },\n"
            "  \"transaction_id\": \"5f0c8a8e-6d7b-4a55-9c1e-2b9e0c1d7f10\",\n  \"state\": \"ready\"\n}");
  EXPECT_TRUE(cj::strict_equal(cj::to_value(t), *cj::parse(golden)));
  // The sorting reaches the nested object too: `notes` comes first inside the artifact although
  // the schema declares it last.
  EXPECT_EQ(cj::write_compact(cj::to_value(t)),
            R"({"artifact":{"notes":"Fixes \"quotes\"\nand lines","sha256":"ab12","size_bytes":18446744073709551615,)"
            R"("url":"https://updates.example/v0.3.0.tar.zst","version":"0.3.0"},"schema_version":1,"state":"ready",)"
            R"("transaction_id":"5f0c8a8e-6d7b-4a55-9c1e-2b9e0c1d7f10"})");
}

// The record layer checks shape and number ranges, not meaning: a state of "x" and a schema
// version of 4294967295 both read. One more, 4294967296, no longer fits 32 bits and is refused.
TEST(TransactionRecord, ReadCases) {
  // The column marks where reading stopped. In the first row `"extra"` fills columns 33 to 39, so
  // an unknown key is reported at its closing quote, as is a duplicate, even one with the same
  // value. A wrong value is reported at its last character, and a missing field at the closing
  // brace of its own object: column 68 is the artifact's brace, 69 the outer one. With several
  // fields missing, the first in schema order is named, so `{}` reports `schema_version` and not
  // `state`.
  expect_cases<updates::Transaction>({
      {R"({"schema_version":1,"state":"x","extra":1})",
       "unknown field `extra`, expected one of `schema_version`, `artifact`, `transaction_id`, `state` at line 1 column 39"},
      {R"({"schema_version":1})", "missing field `state` at line 1 column 20"},
      {R"({})", "missing field `schema_version` at line 1 column 2"},
      {R"({"schema_version":-1,"state":"x"})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"schema_version":1.5,"state":"x"})", "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"schema_version":4294967296,"state":"x"})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schema_version":4294967295,"state":"x"})", "<ok>"},
      {R"({"schema_version":1,"state":3})", "invalid type: integer `3`, expected a string at line 1 column 29"},
      {R"({"schema_version":1,"state":"a","state":"a"})", "duplicate field `state` at line 1 column 39"},
      {R"({"schema_version":1,"state":"x"} x)", "trailing characters at line 1 column 34"},
      {R"("state")", "invalid type: string \"state\", expected struct Transaction at line 1 column 7"},
      // The array form: all four values in order; no writer produces it.
      {R"([1,null,null,"x"])", "<ok>"},
      {R"([1])", "invalid length 1, expected struct Transaction with 4 elements at line 1 column 3"},
      {R"([1,null,null,"x",5])", "trailing characters at line 1 column 18"},
      {R"({"schema_version":1,"state":"x","artifact":{"version":"v","url":"u"}})",
       "missing field `sha256` at line 1 column 68"},
      {R"({"schema_version":1,"state":"x","artifact":{"version":"v","url":"u","sha256":"s","size_bytes":-5}})",
       "invalid value: integer `-5`, expected u64 at line 1 column 96"},
      {R"({"schema_version":1,"state":"x","artifact":{"version":"v","url":"u","sha256":"s","mirror":"m"}})",
       "unknown field `mirror`, expected one of `version`, `url`, `sha256`, `size_bytes`, `notes` at line 1 column 89"},
  });
}

// Leaving out `size_bytes` and `notes` is accepted in the object form, but the array form below
// needs all five elements, because position alone tells which member a value belongs to.
TEST(ArtifactRecord, AbsentSizeAndNotesAreWrittenAsNull) {
  auto a = updates::Artifact::from_json(R"({"sha256":"00ff","url":"https://u/x","version":"1.2.3"})");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_FALSE(a->size_bytes);
  EXPECT_FALSE(a->notes);
  EXPECT_EQ(a->to_json(), R"({"version":"1.2.3","url":"https://u/x","sha256":"00ff","size_bytes":null,"notes":null})");
  // Optional members are still elements of the array form.
  EXPECT_EQ(read_outcome<updates::Artifact>(R"(["v","u","s"])"),
            "invalid length 3, expected struct Artifact with 5 elements at line 1 column 13");
}

// A member with a default differs from an optional one: the key may be absent, but null is no
// substitute for its value. `release_id` is optional, so it takes null here and may also be left
// out, as the second row of the table shows.
TEST(EventStateRecord, AbsentEventsAndPendingTakeTheirDefaultsButNullIsRefused) {
  auto e = updates::EventState::from_json(R"({"schema_version":1,"release_id":null,"from_version":"1.0","to_version":"1.1"})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_FALSE(e->release_id);
  // The default has each flag false, and the writer spells all eight out instead of omitting the
  // object.
  EXPECT_EQ(e->events, updates::SentEvents{});
  EXPECT_TRUE(e->pending.empty());
  EXPECT_EQ(e->to_json(),
            R"({"schema_version":1,"release_id":null,"from_version":"1.0","to_version":"1.1","events":{"offered":false,)"
            R"("download_started":false,"downloaded":false,"verified":false,"install_started":false,"succeeded":false,)"
            R"("failed":false,"rollback":false},"pending":[]})");

  // Defaults also apply to the array form: `[1,null,"a","b"]` reads because only the trailing
  // `events` and `pending` are absent. With three elements `to_version` is absent too, which has
  // no default, so the read fails; the message still counts all six members. This differs from the
  // artifact, whose trailing optional members cannot be left out of an array.
  expect_cases<updates::EventState>({
      {R"({"schema_version":1,"release_id":null,"from_version":"1.0","to_version":"1.1","events":null})",
       "invalid type: null, expected struct SentEvents at line 1 column 91"},
      {R"({"schema_version":1,"from_version":"1.0","to_version":"1.1","pending":null})",
       "invalid type: null, expected a sequence at line 1 column 74"},
      {R"({"to_version":"1.1"})", "missing field `schema_version` at line 1 column 20"},
      {R"({"schema_version":1,"to_version":"1.1"})", "missing field `from_version` at line 1 column 39"},
      {R"({"schema_version":1,"from_version":"1.0"})", "missing field `to_version` at line 1 column 41"},
      {R"({"schema_version":1,"from_version":"1.0","to_version":"1.1","sent":{}})",
       "unknown field `sent`, expected one of `schema_version`, `release_id`, `from_version`, `to_version`, `events`, "
       "`pending` at line 1 column 66"},
      {R"({"schema_version":1,"from_version":"a","to_version":"b","pending":[{"event":"offered","note":1}]})",
       "unknown field `note`, expected one of `event`, `error_code`, `association` at line 1 column 92"},
      {R"([1,null,"a","b"])", "<ok>"},
      {R"([1,null,"a"])", "invalid length 3, expected struct EventState with 6 elements at line 1 column 12"},
  });
}

TEST(EventStateRecord, NestsEventsAndPendingEventsWithTheirAssociations) {
  // The two pending events show two ways of writing an empty member: the first has `error_code` as
  // null, while the second has no `association` key at all. Exact equality with this text after
  // reading and writing holds the writer to both.
  const char* golden =
      R"({"schema_version":1,"release_id":"rel-7","from_version":"0.2.1","to_version":"0.3.0","events":{"offered":true,)"
      R"("download_started":true,"downloaded":false,"verified":false,"install_started":false,"succeeded":false,)"
      R"("failed":false,"rollback":false},"pending":[{"event":"downloaded","error_code":null,"association":)"
      R"({"release_id":null,"from_version":"0.2.1","to_version":"0.3.0"}},{"event":"failed","error_code":"disk_full"}]})";
  auto e = updates::EventState::from_json(golden);
  ASSERT_TRUE(e) << e.error().message;
  // The size and the association are asserted, not just expected, because the lines below index
  // the vector and dereference the optional; going on after a failure would be undefined
  // behaviour.
  ASSERT_EQ(e->pending.size(), 2u);
  ASSERT_TRUE(e->pending[0].association);
  EXPECT_EQ(e->pending[0].association->from_version, "0.2.1");
  EXPECT_FALSE(e->pending[1].association);
  EXPECT_TRUE(e->events.download_started);
  EXPECT_EQ(e->to_json(), golden);
}

// Both versions are required while `release_id` may be absent as a key. In the array form its
// place must still be filled, hence the leading null.
TEST(EventAssociationRecord, ReadCases) {
  expect_cases<updates::EventAssociation>({
      {R"({"to_version":"b","from_version":"a"})", "<ok>"},
      {R"({"release_id":"r","from_version":"a","to_version":"b","to_version":"b"})",
       "duplicate field `to_version` at line 1 column 66"},
      {R"({"release_id":"r"})", "missing field `from_version` at line 1 column 18"},
      {R"({"from_version":"a"})", "missing field `to_version` at line 1 column 20"},
      {R"({"from_version":"a","to_version":"b","channel":"x"})",
       "unknown field `channel`, expected one of `release_id`, `from_version`, `to_version` at line 1 column 46"},
      {R"([null,"a","b"])", "<ok>"},
  });
  // An association without a release writes the key as null, the same form as inside a pending
  // event.
  updates::EventAssociation a{.release_id = std::nullopt, .from_version = "a", .to_version = "b"};
  EXPECT_EQ(cj::to_text(a), R"({"release_id":null,"from_version":"a","to_version":"b"})");
}

TEST(RequiredStateRecord, ReadCasesAndWriter) {
  // Values are not converted between types, so the string "true" is refused for a boolean. The
  // second row lacks both `schema_version` and `required` and names the former, the earlier one in
  // the schema.
  expect_cases<updates::RequiredState>({
      {R"({"schema_version":1,"required":"true","source_version":"1"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 37"},
      {R"({"source_version":"1"})", "missing field `schema_version` at line 1 column 22"},
      {R"({"schema_version":1,"source_version":"1"})", "missing field `required` at line 1 column 41"},
      {R"({"schema_version":1,"required":false})", "missing field `source_version` at line 1 column 37"},
      {R"({"schema_version":1,"required":true,"source_version":"1","reason":"x"})",
       "unknown field `reason`, expected one of `schema_version`, `required`, `source_version`, `target_version`, "
       "`release_id` at line 1 column 65"},
  });
  auto r = updates::RequiredState::from_json(R"({"required":true,"source_version":"0.2.1","schema_version":1})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->to_json(),
            R"({"schema_version":1,"required":true,"source_version":"0.2.1","target_version":null,"release_id":null})");
  // Setting the two optional members replaces their nulls in place, so the key order is the same
  // whether they are filled or empty.
  r->target_version = "0.3.0";
  r->release_id = "rel-9";
  EXPECT_EQ(r->to_json(),
            R"({"schema_version":1,"required":true,"source_version":"0.2.1","target_version":"0.3.0","release_id":"rel-9"})");
}

// The keys arrive in the reverse of the schema's order, so a reader that relied on position would
// put values in the wrong members or fail.
TEST(QuarrixConfigurationRecord, ReadsTheFiveKeysInAnyOrder) {
  auto c = updates::QuarrixConfiguration::from_json(
      R"({"telemetryEnabled":true,"crashUploadPolicy":"ask","channel":"test","appId":"app-1","baseUrl":"https://h/quarrix"})");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->base_url, "https://h/quarrix");
  EXPECT_EQ(c->app_id, "app-1");
  EXPECT_EQ(c->channel, "test");
  EXPECT_EQ(c->crash_upload_policy, "ask");
  EXPECT_TRUE(c->telemetry_enabled);
}

TEST(QuarrixConfigurationRecord, ReadCases) {
  // Key matching is case-sensitive: `BaseUrl` is unknown, and it is reported at the key, in column
  // 10, before the absence of the other fields is noticed. `channel` is a plain string, so null is
  // refused and not read as empty.
  expect_cases<updates::QuarrixConfiguration>({
      {R"({"baseUrl":"https://h/quarrix","appId":"a","channel":"test","crashUploadPolicy":"ask","telemetryEnabled":true,"x":1})",
       "unknown field `x`, expected one of `baseUrl`, `appId`, `channel`, `crashUploadPolicy`, `telemetryEnabled` "
       "at line 1 column 113"},
      {R"({"baseUrl":"https://h/quarrix","appId":"a","channel":"test","crashUploadPolicy":"ask","telemetryEnabled":"true"})",
       "invalid type: string \"true\", expected a boolean at line 1 column 111"},
      {R"({"baseUrl":"https://h/quarrix","appId":"a","channel":null,"crashUploadPolicy":"ask","telemetryEnabled":true})",
       "invalid type: null, expected a string at line 1 column 57"},
      {R"({"baseUrl":"https://h/quarrix","appId":"a","channel":"test"})",
       "missing field `crashUploadPolicy` at line 1 column 60"},
      {R"({"BaseUrl":"https://h/quarrix"})",
       "unknown field `BaseUrl`, expected one of `baseUrl`, `appId`, `channel`, `crashUploadPolicy`, `telemetryEnabled` "
       "at line 1 column 10"},
  });
}

}  // namespace

/*
 * Pins the JSON form of the update records: which fields may be absent, which extra keys are
 * tolerated, the exact bytes written and the exact text of each reading error. Reading returns
 * either a record or an error with a line and column, and the tables of bad input compare that
 * message in full. The records differ in strictness: the helper's state, the preferences and the
 * sent events skip unknown keys, while a pending event and its association refuse them.
 */
#include "updates/update_records.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/record_errors.h"

namespace updates {
namespace {

using vtest::read_error;

// One bad input and the complete message that reading it must give, position included.
struct ErrorCase {
  std::string text;
  std::string error;
};

// `T` appears in no parameter, so the caller names the record type. The input text is printed on a
// mismatch to show which row failed.
template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const auto& c : cases) EXPECT_EQ(read_error<T>(c.text), c.error) << c.text;
}

TEST(UpdateState, ReadsHelperFileAndSkipsItsMessage) {
  auto s = State::from_json(R"({"state":"downloading","currentVersion":"0.2.1","targetVersion":"0.3.0",
      "receivedBytes":10,"totalBytes":null,"progress":42,"error":null,"message":"fetching"})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->received_bytes, 10u);
  EXPECT_FALSE(s->total_bytes);
  ASSERT_TRUE(s->progress);
  EXPECT_EQ(*s->progress, 42.0);
  EXPECT_FALSE(s->error);

  // Only the three strings are required. An absent `receivedBytes` reads as 0, whereas an absent
  // `progress` stays empty, so "unknown" and "zero" remain distinct.
  auto minimal = State::from_json(R"({"state":"idle","currentVersion":"a","targetVersion":"b"})");
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->received_bytes, 0u);
  EXPECT_FALSE(minimal->progress);
  EXPECT_FALSE(is_followed_helper_state(minimal->state));
  EXPECT_TRUE(is_followed_helper_state("waiting_for_main_exit"));
  // State names are compared with case, so a capital letter is enough to make one unknown.
  EXPECT_FALSE(is_followed_helper_state("Downloading"));
}

TEST(UpdateState, ReadingErrors) {
  // The column is where reading stopped. A missing field is known only at the closing brace, hence
  // 34 for the 34-character first row; a duplicate is reported at the end of its second key,
  // column 20 in the third row. `receivedBytes` may be left out but not be null, and `1e3` is
  // refused for a whole-number field although its value is whole.
  expect_errors<State>({
      {R"({"state":"x","currentVersion":"a"})", "missing field `targetVersion` at line 1 column 34"},
      {R"({"targetVersion":"b"})", "missing field `state` at line 1 column 21"},
      {R"({"state":"x","state":"y","currentVersion":"a","targetVersion":"b"})", "duplicate field `state` at line 1 column 20"},
      {R"({"state":"x","currentVersion":"a","targetVersion":"b","receivedBytes":null})",
       "invalid type: null, expected u64 at line 1 column 74"},
      {R"({"state":"x","currentVersion":"a","targetVersion":"b","receivedBytes":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 72"},
      {R"({"state":"x","currentVersion":"a","targetVersion":"b","totalBytes":1e3})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 70"},
      {R"({"state":"x","currentVersion":"a","targetVersion":"b","progress":"1"})",
       "invalid type: string \"1\", expected f64 at line 1 column 68"},
      {R"({"state":"x","currentVersion":"a","targetVersion":"b"} {})", "trailing characters at line 1 column 56"},
      {R"([1])", "invalid type: sequence, expected struct State at line 1 column 0"},
  });
}

TEST(UpdatePreferences, ReadsWritesAndRoundTrips) {
  // Keys may come in any order, `other` is skipped with its array value, and the list of prompted
  // versions may be absent.
  auto p = UpdatePreferences::from_json(R"({"auto_update_enabled":true,"schema_version":1,"other":[1]})");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(p->prompted_versions.empty());
  // The repeated version checks that the record keeps the list as given, with neither sorting nor
  // removal of duplicates.
  p->prompted_versions = {"0.3.0", "0.3.0", "0.2.9"};
  const std::string text = p->to_json();
  // Writing uses a fixed key order, whatever order the input had: here `schema_version` came
  // second and is written first.
  EXPECT_EQ(text, R"({"schema_version":1,"auto_update_enabled":true,"prompted_versions":["0.3.0","0.3.0","0.2.9"]})");
  auto again = UpdatePreferences::from_json(text);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->prompted_versions, p->prompted_versions);
  // Version 2 reads as a record; the service is the one that refuses it.
  EXPECT_TRUE(UpdatePreferences::from_json(R"({"schema_version":2,"auto_update_enabled":false})"));
  EXPECT_EQ(UpdatePreferences{}.to_json(), R"({"schema_version":1,"auto_update_enabled":false,"prompted_versions":[]})");
}

TEST(UpdatePreferences, ReadingErrors) {
  // 4294967296 is 2^32, one more than a u32 can hold, so it is an invalid value rather than an
  // invalid type. A list of prompted versions that is present must be an array of strings; null
  // does not count as absent.
  expect_errors<UpdatePreferences>({
      {R"({"schema_version":1})", "missing field `auto_update_enabled` at line 1 column 20"},
      {R"({})", "missing field `schema_version` at line 1 column 2"},
      {R"({"schema_version":1.5,"auto_update_enabled":true})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"schema_version":4294967296,"auto_update_enabled":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"schema_version":1,"auto_update_enabled":1})", "invalid type: integer `1`, expected a boolean at line 1 column 43"},
      {R"({"schema_version":1,"auto_update_enabled":true,"prompted_versions":null})",
       "invalid type: null, expected a sequence at line 1 column 71"},
      {R"({"schema_version":1,"auto_update_enabled":true,"prompted_versions":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 69"},
  });
}

// All eight flags in the order in which they are written, without spaces, so that the text can be
// compared directly with `to_json`. The values are mixed to catch a flag read from or written to
// another's key.
constexpr const char* kAllEvents =
    R"({"offered":true,"download_started":false,"downloaded":true,"verified":false,"install_started":false,)"
    R"("succeeded":false,"failed":true,"rollback":false})";

TEST(SentEvents, ReadsAllEightSkipsExtrasAndRoundTrips) {
  std::string with_extra = std::string(kAllEvents);
  // Position 1 is just after the opening brace, so the extra key comes first and its nested value
  // must be skipped whole before any flag is read.
  with_extra.insert(1, R"("note":{"x":[1]},)");
  auto e = SentEvents::from_json(with_extra);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_TRUE(e->offered && e->downloaded && e->failed);
  EXPECT_FALSE(e->rollback);
  EXPECT_EQ(e->to_json(), kAllEvents);
  EXPECT_EQ(*SentEvents::from_json(e->to_json()), *e);
}

TEST(SentEvents, ReadingErrors) {
  std::string without_rollback = kAllEvents;
  // 17 is the length of the cut text, leading comma included. What remains is valid JSON of 132
  // characters, which is the column of the error below.
  without_rollback.replace(without_rollback.find(R"(,"rollback":false)"), 17, "");
  // Every flag is required and none may be null: a file with only `rollback` fails on `offered`,
  // the first flag.
  expect_errors<SentEvents>({
      {without_rollback, "missing field `rollback` at line 1 column 132"},
      {R"({"rollback":true})", "missing field `offered` at line 1 column 17"},
      {R"({"offered":true,"offered":true})", "duplicate field `offered` at line 1 column 25"},
      {R"({"offered":null})", "invalid type: null, expected a boolean at line 1 column 15"},
  });
}

TEST(PendingEvent, ReadsOnlyEventAndWritesErrorCodeAsNullWithoutAssociation) {
  auto e = PendingEvent::from_json(R"({"event":"downloaded"})");
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_FALSE(e->error_code);
  EXPECT_FALSE(e->association);
  // The two optional fields are written differently: an empty `error_code` appears as null, while
  // an empty association leaves out its key.
  EXPECT_EQ(e->to_json(), R"({"event":"downloaded","error_code":null})");
  // An explicit null reads the same as an absent key, for the association as well.
  auto nulls = PendingEvent::from_json(R"({"association":null,"error_code":null,"event":"failed"})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->association);
}

TEST(PendingEvent, AssociationRoundTrips) {
  // The keys stand in writing order and `release_id` is null, so comparing with this same text
  // also shows that a null release is written out and not dropped.
  const std::string text =
      R"({"event":"failed","error_code":"update_download_failed","association":{"release_id":null,"from_version":"0.2.1","to_version":"0.3.0"}})";
  auto e = PendingEvent::from_json(text);
  ASSERT_TRUE(e) << e.error().message;
  ASSERT_TRUE(e->association);
  EXPECT_EQ(e->association->to_version, "0.3.0");
  EXPECT_EQ(e->to_json(), text);
  // The association may also come in array form, as any record of the event state can.
  auto arr = PendingEvent::from_json(R"({"event":"x","association":["r1","a","b"]})");
  // In array form the values are matched by position: release, then from version, then to version,
  // so `r1` becomes the release.
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->association->release_id, "r1");
}

TEST(PendingEvent, ReadingErrors) {
  // Unknown keys are errors here, in the event and in its association. An error inside the
  // association is placed within the inner object: the missing `to_version` is reported at column
  // 47, the inner closing brace, not at 48. Input after the record is refused as well.
  expect_errors<PendingEvent>({
      {R"({"event":"x","note":1})", "unknown field `note`, expected one of `event`, `error_code`, `association` at line 1 column 19"},
      {R"({"error_code":"x"})", "missing field `event` at line 1 column 18"},
      {R"({"event":"x","event":"x"})", "duplicate field `event` at line 1 column 20"},
      {R"({"event":null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"event":"x","association":{"from_version":"a"}})", "missing field `to_version` at line 1 column 47"},
      {R"({"event":"x","association":{"from_version":"a","to_version":"b","to_version":"b"}})",
       "duplicate field `to_version` at line 1 column 76"},
      {R"({"event":"x","association":{"from_version":"a","to_version":"b","x":1}})",
       "unknown field `x`, expected one of `release_id`, `from_version`, `to_version` at line 1 column 67"},
      {R"({"event":"x","association":"0.3.0"})", "invalid type: string \"0.3.0\", expected struct EventAssociation at line 1 column 34"},
      {R"({"event":"x"}x)", "trailing characters at line 1 column 14"},
  });
}

}  // namespace
}  // namespace updates

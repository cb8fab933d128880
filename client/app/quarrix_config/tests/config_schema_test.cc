// The configuration schema document read from YAML.
#include "quarrix_config/config_schema.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/record_errors.h"

namespace quarrix_config {
namespace {

// Gives the message of a failed read, so that the tables below can compare whole error texts,
// position included.
std::string read_error(std::string_view text) { return vtest::error_text(read_config_schema(text)); }

// The resolution accepts the built-in text only with version 1 and a boolean rule for this key;
// otherwise it ends in schema_invalid. This test keeps the text within those conditions.
TEST(ConfigSchema, BuiltInTextHasTheTelemetryKey) {
  auto s = read_config_schema(kBuiltinConfigSchema);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->schema_version, 1u);
  ASSERT_EQ(s->keys.size(), 1u);
  const Rule& rule = s->keys.at("app.telemetry_enabled");
  EXPECT_EQ(rule.type, "boolean");
  // This is the value a start falls back to when neither the backend nor the stored copy gives
  // one.
  EXPECT_EQ(rule.default_bool(), true);
}

TEST(ConfigSchema, SkipsUnknownKeysWhateverTheirValue) {
  // Unknown members sit at both levels, "comment" and "extra" beside the keys and "note" inside a
  // rule, and hold a scalar, a sequence and a mapping.
  auto s = read_config_schema(
      "comment: any text here\n"
      "schema_version: 2\n"
      "extra: [1, {a: b}]\n"
      "keys:\n"
      "  b.key:\n"
      "    note: {nested: [x]}\n"
      "    type: 5\n"
      "    default: {nested: true}\n"
      "  a.key: {type: text, default: \"x\"}\n");
  ASSERT_TRUE(s) << s.error().message;
  // Reading does not limit the version to 1; that check is left to the caller.
  EXPECT_EQ(s->schema_version, 2u);
  ASSERT_EQ(s->keys.size(), 2u);
  EXPECT_EQ(s->keys.begin()->first, "a.key");  // ordered by key text
  // `type` is any scalar as text, and `default` any value whatever `type` says.
  EXPECT_EQ(s->keys.at("b.key").type, "5");
  EXPECT_TRUE(s->keys.at("b.key").default_.IsMap());
  // A default that is not a boolean gives no value instead of an error, so a caller must handle
  // the empty result.
  EXPECT_EQ(s->keys.at("b.key").default_bool(), std::nullopt);
  EXPECT_EQ(s->keys.at("a.key").default_bool(), std::nullopt);  // a quoted text is no boolean
  // Even a rule declared boolean may carry a mapping as its default: type and default are not
  // compared while reading.
  auto mapping_default =
      read_config_schema("schema_version: 1\nkeys:\n  k:\n    type: boolean\n    default: {a: 1}\n");
  ASSERT_TRUE(mapping_default) << mapping_default.error().message;
  EXPECT_TRUE(mapping_default->keys.at("k").default_.IsMap());
}

// The anchors stand under members that the schema itself skips, so a skipped member must still be
// parsed for its anchors to be known.
TEST(ConfigSchema, ReadsAliasesAsTheAnchoredNode) {
  auto s = read_config_schema(
      "defaults: &rules\n"
      "  app.telemetry_enabled: &rule\n"
      "    type: boolean\n"
      "    default: false\n"
      "schema_version: 1\n"
      "keys: *rules\n");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->keys.at("app.telemetry_enabled").default_bool(), false);
  // One anchored rule may serve several keys: x and y both take the number rule.
  auto rule_alias = read_config_schema(
      "base: &rule {type: number, default: 3}\n"
      "schema_version: 1\n"
      "keys: {x: *rule, y: *rule}\n");
  ASSERT_TRUE(rule_alias) << rule_alias.error().message;
  EXPECT_EQ(rule_alias->keys.at("y").type, "number");
}

TEST(ConfigSchema, VersionIsAnUnsigned32BitInteger) {
  // 4294967295 is 2^32 - 1, the largest version that fits; the first case of the table below is
  // one more.
  auto biggest = read_config_schema("schema_version: 4294967295\nkeys: {}\n");
  ASSERT_TRUE(biggest) << biggest.error().message;
  EXPECT_EQ(biggest->schema_version, 4294967295u);
  // An explicit integer tag is accepted, and "keys:" with nothing after it reads as an empty map.
  auto tagged = read_config_schema("schema_version: !!int 7\nkeys:\n");
  ASSERT_TRUE(tagged) << tagged.error().message;
  EXPECT_EQ(tagged->schema_version, 7u);
  EXPECT_TRUE(tagged->keys.empty());
  // Column 17 is where the value starts, after the 16 characters of "schema_version: ". The
  // version left empty has no text to point at, so its position is the start of the next line.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"schema_version: 4294967296\nkeys: {}\n",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {"schema_version: -1\nkeys: {}\n", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {"schema_version: 99999999999999999999999\nkeys: {}\n",
       "invalid value: integer `99999999999999999999999`, expected u32 at line 1 column 17"},
      {"schema_version: 1.5\nkeys: {}\n",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 17"},
      {"schema_version: \"1\"\nkeys: {}\n", "invalid type: string \"1\", expected u32 at line 1 column 17"},
      {"schema_version: true\nkeys: {}\n", "invalid type: boolean `true`, expected u32 at line 1 column 17"},
      {"schema_version: [1]\nkeys: {}\n", "invalid type: sequence, expected u32 at line 1 column 17"},
      {"schema_version:\nkeys: {}\n", "invalid type: null, expected u32 at line 2 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A missing field is reported where its mapping starts, a repeated one at the second key, and a
// value of the wrong type at the value. In "  k: {type: a, type: b, default: 1}" the second "type"
// starts at column 16. A value left empty differs from a written null: "k:" reads as a rule
// without members and lacks its type, while "k: ~" has the wrong type. The same holds for the
// whole document, where empty text lacks schema_version but "null" is refused as a type.
TEST(ConfigSchema, ReportsMissingRepeatedAndMistypedMembersWithTheirPosition) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "missing field `schema_version` at line 1 column 1"},
      {"# only a comment\n", "missing field `schema_version` at line 1 column 1"},
      {"keys: {}\n", "missing field `schema_version` at line 1 column 1"},
      {"schema_version: 1\n", "missing field `keys` at line 1 column 1"},
      {"schema_version: 1\nschema_version: 2\nkeys: {}\n",
       "duplicate field `schema_version` at line 2 column 1"},
      {"schema_version: 1\nkeys:\n  k:\n    type: boolean\n", "missing field `default` at line 4 column 5"},
      {"schema_version: 1\nkeys:\n  k:\n", "missing field `type` at line 4 column 1"},
      {"schema_version: 1\nkeys:\n  k: {type: a, type: b, default: 1}\n",
       "duplicate field `type` at line 3 column 16"},
      {"schema_version: 1\nkeys:\n  k: {type: [a], default: 1}\n",
       "invalid type: sequence, expected a string at line 3 column 13"},
      {"schema_version: 1\nkeys:\n  k: plain\n",
       "invalid type: string \"plain\", expected struct Rule at line 3 column 6"},
      {"schema_version: 1\nkeys:\n  k: ~\n", "invalid type: null, expected struct Rule at line 3 column 6"},
      {"schema_version: 1\nkeys: [a]\n", "invalid type: sequence, expected a map at line 2 column 7"},
      {"schema_version: 1\nkeys:\n  k: {type: a, default: 1}\n  k: {type: b, default: 2}\n",
       "duplicate entry with key \"k\" at line 4 column 3"},
      {"- 1\n- 2\n", "invalid type: sequence, expected struct Schema at line 1 column 1"},
      {"hello\n", "invalid type: string \"hello\", expected struct Schema at line 1 column 1"},
      {"42\n", "invalid type: integer `42`, expected struct Schema at line 1 column 1"},
      {"null\n", "invalid type: null, expected struct Schema at line 1 column 1"},
      {"a: [1\n", "end of sequence flow not found at line 2 column 1"},
      {"schema_version: 1\nkeys: {}\n---\nschema_version: 2\n",
       "deserializing from YAML containing more than one document is not supported"},
  };
  // The input is printed on a mismatch, since the loop gives the failing case no other name.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace quarrix_config

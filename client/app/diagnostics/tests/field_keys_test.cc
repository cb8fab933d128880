#include "diagnostics/field_keys.h"

#include <set>

#include <gtest/gtest.h>

#include "core/digest.h"

namespace diagnostics {
namespace {

using core::json::Value;

std::string marked(std::string_view text) { return "<" + std::string(text) + ">"; }

TEST(RedactedFieldKeys, HoldsSeventyFiveDistinctKeys) {
  std::set<std::string_view> keys(redacted_field_keys.begin(), redacted_field_keys.end());
  EXPECT_EQ(keys.size(), 75u);
  EXPECT_FALSE(keys.contains(""));
  EXPECT_EQ(redacted_field_keys.front(), "id");
  EXPECT_EQ(redacted_field_keys.back(), "speaker_names");
}

TEST(RedactFieldKey, HashesUnlistedKeysOnlyWhenRedacting) {
  EXPECT_EQ(redact_field_key("elapsed_ms", true, marked), "<elapsed_ms>");
  std::string hashed = redact_field_key("Elapsed_ms", true, marked);
  EXPECT_EQ(hashed, "field-" + core::sha256_hex("Elapsed_ms").substr(0, 12));
  EXPECT_EQ(hashed.size(), 18u);
  EXPECT_EQ(redact_field_key("elapsed_ms", false, marked), "<elapsed_ms>");
  EXPECT_EQ(redact_field_key("Elapsed_ms", false, marked), "<Elapsed_ms>");
}

TEST(SanitizeObjectMembers, SanitisesValuesUnderTheirOriginalKeys) {
  Value object = core::json::parse(R"({"status":"ok","customer":"Ann"})").value();
  std::vector<std::string> seen_keys;
  auto out = sanitize_object_members(object, true, marked, [&](const Value& v, bool redact, std::string_view key) {
    EXPECT_TRUE(redact);
    seen_keys.emplace_back(key);
    return Value("~" + v.get<std::string>());
  });
  EXPECT_EQ(seen_keys, (std::vector<std::string>{"customer", "status"}));
  Value expected = Value::object();
  expected["<status>"] = "~ok";
  expected["field-" + core::sha256_hex("customer").substr(0, 12)] = "~Ann";
  EXPECT_EQ(out, expected);
}

TEST(TaskOption, StopsAtTheLimit) {
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) ids.push_back("task-" + std::to_string(i));
  auto options = task_option(ids, kTaskOptionLimit);
  ASSERT_EQ(options.size(), 200u);
  EXPECT_EQ(core::json::write_compact(options.front()), R"({"id":"task-0","label":"task-0"})");
  EXPECT_EQ(options.back()["id"], "task-199");
  EXPECT_EQ(task_option(std::span(ids).first(3), kTaskOptionLimit).size(), 3u);
}

}  // namespace
}  // namespace diagnostics

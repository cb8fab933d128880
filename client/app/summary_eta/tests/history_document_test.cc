// Summary timing samples, the history document's keys and the pruning of unusable profiles.
#include "summary_eta/history_document.h"

#include <gtest/gtest.h>

#include <string>

#include "core/record.h"
#include "summary_eta/summary_sample.h"
#include "testing/json.h"
#include "testing/record_errors.h"

namespace summary_eta {
namespace {

using vtest::json;

// Reading checks shape and not plausibility: zeros come through here, though record_summary_sample
// refuses them. The array form takes values in the schema's order, so [5,6] is 5 characters in 6
// ms. 18446744073709551616 is 2^64, one more than a uint64_t holds, so it arrives as a
// floating-point value and is refused by type instead of wrapping to 0.
TEST(SummarySample, ZeroIsValidAndBothMembersAreRequired) {
  EXPECT_EQ(read_sample(json(R"({"source_chars":0,"elapsed_ms":0})")), (Sample{0, 0}));
  EXPECT_EQ(read_sample(json(R"({"elapsed_ms":2,"source_chars":1,"route":"local"})")), (Sample{1, 2}));
  EXPECT_EQ(read_sample(json("[5,6]")), (Sample{5, 6}));
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"source_chars":10})", "missing field `elapsed_ms`"},
      {R"({"elapsed_ms":10})", "missing field `source_chars`"},
      {R"({"source_chars":1.0,"elapsed_ms":1})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"source_chars":18446744073709551616,"elapsed_ms":1})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"[5,6,7]", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto s = read_sample(json(c.text));
    // ASSERT leaves the test here if a bad text was read, so error() is not asked of a successful
    // result.
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message, c.error) << c.text;
  }
}

// Matching is case-sensitive. An unknown key gives Ignore while the absence of a key, nullopt,
// gives End; a reader that mixed the two up would stop at the first extra member.
TEST(HistoryKeys, RecognisesTheFourKeysExactlyAndIgnoresTheRest) {
  EXPECT_EQ(history_key("version"), HistoryKey::Version);
  EXPECT_EQ(history_key("installation_id"), HistoryKey::InstallationId);
  EXPECT_EQ(history_key("profile_order"), HistoryKey::ProfileOrder);
  EXPECT_EQ(history_key("profiles"), HistoryKey::Profiles);
  EXPECT_EQ(history_key("Version"), HistoryKey::Ignore);
  EXPECT_EQ(history_key("notes"), HistoryKey::Ignore);
  EXPECT_EQ(history_key(std::nullopt), HistoryKey::End);
}

// Parses from text and not from a ready value, because the cases below also pin the line and
// column.
std::string history_error(std::string_view text) {
  return vtest::error_text(core::json::from_text<History>(text));
}

TEST(HistoryDocument, ReadsWithExtraKeysAndRefusesWrongShapes) {
  const std::string key(64, 'F');
  const std::string text =
      R"({"version":1,"notes":{"any":[1,"x",null]},"installation_id":"id","profile_order":[")" + key +
      R"("],"profiles":{")" + key + R"(":[{"source_chars":3,"elapsed_ms":4}]}})";
  auto h = core::json::from_text<History>(text);
  ASSERT_TRUE(h) << h.error().message;
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(h->installation_id, "id");
  EXPECT_EQ(h->profile_order, std::vector<std::string>{key});
  // at() throws on a missing key, where operator[] would add an empty profile.
  EXPECT_EQ(h->profiles.at(key), (std::vector<Sample>{{3, 4}}));
  // The same document without the extra key reads the same.
  auto plain = core::json::from_text<History>(R"({"version":1,"installation_id":"id","profile_order":[")" +
                                              key + R"("],"profiles":{")" + key + R"(":[[3,4]]}})");
  // h is known to hold a value, so equality also proves that this text parsed; its sample is in
  // array form, [3,4].
  EXPECT_EQ(plain, h);
  // The summary history may also be given as an array of its four members.
  auto array = core::json::from_text<History>(R"([1,"id",[")" + key + R"("],{")" + key + R"(":[[3,4]]}])");
  EXPECT_EQ(array, h);

  // The column shows how far reading had come: 54 is the closing quote of the wrong value "a".
  EXPECT_EQ(history_error(R"({"version":1,"installation_id":"i","profile_order":"a","profiles":{}})"),
            "invalid type: string \"a\", expected a sequence at line 1 column 54");
  EXPECT_EQ(history_error(R"({"version":1,"installation_id":"i","profile_order":[1],"profiles":{}})"),
            "invalid type: integer `1`, expected a string at line 1 column 53");
  // The second version key is refused before its value is read: column 22 is that key's closing
  // quote.
  EXPECT_EQ(
      history_error(R"({"version":1,"version":1,"installation_id":"i","profile_order":[],"profiles":{}})"),
      "duplicate field `version` at line 1 column 22");
  // An absent member is noticed only at the closing brace, which is column 56.
  EXPECT_EQ(history_error(R"({"installation_id":"i","profile_order":[],"profiles":{}})"),
            "missing field `version` at line 1 column 56");
  EXPECT_EQ(history_error(R"({"version":1,"installation_id":"i","profile_order":[],"profiles":[]})"),
            "invalid type: sequence, expected a map at line 1 column 65");
  EXPECT_EQ(history_error(R"([1,"i",[]])"),
            "invalid length 3, expected struct History with 4 elements at line 1 column 10");
}

// A usable key is 64 hexadecimal digits in either case, and its profile holds at least one sample.
// The rejected entries break one condition each: lengths 63, 65 and 0, a g among 64 characters,
// and a well-formed key with no samples.
TEST(HistoryPruning, RemovesInvalidKeysAndEmptyProfilesOnly) {
  const std::string upper(64, 'A');
  const std::string lower = std::string(63, '0') + "f";
  std::string with_g = std::string(64, 'a');
  with_g[10] = 'g';
  std::map<std::string, std::vector<Sample>> profiles = {
      {upper, {{1, 2}}},
      {lower, {{3, 4}, {5, 6}}},
      {std::string(63, 'a'), {{1, 1}}},
      {std::string(65, 'a'), {{1, 1}}},
      {with_g, {{1, 1}}},
      {std::string(64, 'b'), {}},
      {"", {{1, 1}}},
  };
  prune_history_profiles(profiles);
  const std::map<std::string, std::vector<Sample>> expected = {{upper, {{1, 2}}}, {lower, {{3, 4}, {5, 6}}}};
  EXPECT_EQ(profiles, expected);

  // The order list is the caller's: pruning a document's map leaves it as it was.
  History h{1, "id", {std::string(64, 'b'), upper}, {{std::string(64, 'b'), {}}, {upper, {{1, 2}}}}};
  prune_history_profiles(h.profiles);
  EXPECT_EQ(h.profile_order, (std::vector<std::string>{std::string(64, 'b'), upper}));
  EXPECT_EQ(h.profiles.size(), 1u);

  std::map<std::string, std::vector<Sample>> empty;
  prune_history_profiles(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace summary_eta

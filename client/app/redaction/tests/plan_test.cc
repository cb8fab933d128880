/*
 * Covers the redaction plan of a recording, from raw input to the stored row. Normalization cleans
 * or refuses the input, numbers pseudonyms and fills in ids; a separate check decides whether a
 * decision applies to an occurrence. The store tests then run saves against a real table, where
 * the earlier plan matters: counters and remembered identities come from the stored row and not
 * from the client. Loading returns the payload without normalizing it.
 */
#include "redaction/plan.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

// Builds a decision with the "values" scope, so it needs no occurrence ids. Replacement and
// pseudonym are left out, and tests that need them add them.
Value decision(std::string_view id, std::string_view category, std::string_view action, Value values) {
  return Value{{"id", std::string(id)}, {"category", std::string(category)}, {"action", std::string(action)},
               {"scope", "values"}, {"values", std::move(values)}};
}

std::string error_of(const Value& input) {
  // Turns success into "ok", so accepted and refused inputs fit in one table.
  auto out = normalize_plan("m", input);
  return out ? std::string("ok") : out.error().message;
}

TEST(RedactionPlanNormalize, EmptyInput) {
  auto plan = normalize_plan("m1", Value::object());
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["version"], 2);
  EXPECT_EQ((*plan)["id"], "m1");
  EXPECT_EQ((*plan)["counters"], Value::object());
  EXPECT_EQ((*plan)["custom_terms"], Value::array());
  EXPECT_EQ((*plan)["entities"], Value::array());
}

TEST(RedactionPlanNormalize, CustomTerms) {
  // A bare string and an object without a category both become "custom", so the second "Zed" is a
  // duplicate. The same value under "organization" is a different term and stays. The unknown
  // category, the blank string and the number are dropped without an error.
  auto plan = normalize_plan("m", json(R"({"custom_terms":["Zed",{"value":"Zed"},{"category":"organization","value":"Zed"},
                                          {"category":"nope","value":"x"},"   ",7]})"));
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ((*plan)["custom_terms"], json(R"([{"category":"custom","value":"Zed"},{"category":"organization","value":"Zed"}])"));
  Value long_term = Value::object();
  // A term of 201 characters is dropped silently, whereas 201 separate terms below make the whole
  // plan fail.
  long_term["custom_terms"] = Value::array({std::string(201, 'x')});
  EXPECT_EQ((*normalize_plan("m", long_term))["custom_terms"], Value::array());
  Value many = Value::object();
  many["custom_terms"] = Value::array();
  for (int i = 0; i < 201; ++i) many["custom_terms"].push_back("t" + std::to_string(i));
  EXPECT_EQ(error_of(many), "Too many custom terms");
}

TEST(RedactionPlanNormalize, DecisionErrors) {
  // The last two cases have neither scope nor occurrence ids. They are read as occurrence
  // decisions, so "hide" has nothing to act on and is refused, while "keep" is allowed to be
  // empty.
  struct Case {
    Value input;
    std::string expected;
  } cases[] = {
      {Value{{"entities", Value::array({decision("a", "Nope", "hide", Value::array({"x"}))})}}, "Unknown redaction category"},
      {Value{{"entities", Value::array({decision("a", "person", "hide", Value::array({" "}))})}},
       "A redaction item needs at least one value"},
      {Value{{"entities", Value::array({decision("a", "person", "custom", Value::array({"x"}))})}}, "Enter replacement text"},
      {Value{{"entities", Value::array({json(R"({"category":"person","values":["x"],"action":"hide"})")})}},
       "Choose at least one occurrence"},
      {Value{{"entities", Value::array({json(R"({"category":"person","values":["x"],"action":"keep"})")})}}, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.input), c.expected) << c.input.dump();
  Value custom = decision("a", "person", "custom", Value::array({"x"}));
  custom["replacement"] = std::string(501, 'r');
  EXPECT_EQ(error_of(Value{{"entities", Value::array({custom})}}), "Replacement text is too long");
  Value many{{"entities", Value::array()}};
  // The entries all share the id "a", yet the count is what gets reported.
  for (int i = 0; i < 501; ++i) many["entities"].push_back(decision("a", "person", "keep", Value::array({"x"})));
  EXPECT_EQ(error_of(many), "Too many redaction decisions");
}

TEST(RedactionPlanNormalize, DecisionShape) {
  Value sixty = Value::array();
  for (int i = 0; i < 60; ++i) sixty.push_back("v" + std::to_string(i));
  // The first decision tests several repairs at once: the category is trimmed, the unknown scope
  // "value" becomes "occurrences", and its one occurrence id keeps it valid.
  Value input{{"counters", {{"person", 2}}},
              {"entities", Value::array({json(R"({"category":" person ","values":["Ann"],"action":"pseudonym","scope":"value","occurrence_ids":["o"]})"),
                                        json(R"({"category":"person","values":["Ann"],"action":"erase","scope":"values"})"),
                                        json(R"({"category":"person","values":["Ann"],"action":"erase","scope":"values"})"),
                                        decision("x", "person", "keep", sixty)})}};
  auto plan = normalize_plan("m", input);
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  const Value& e = (*plan)["entities"];
  // The counter starts at 2, so the next label is number 3 and the counter moves up with it.
  EXPECT_EQ(e[0]["pseudonym"], "Person 3");
  EXPECT_EQ(e[0]["category"], "person");
  EXPECT_EQ(e[0]["scope"], "occurrences");
  EXPECT_EQ((*plan)["counters"]["person"], 3);
  // An unknown action falls back to "hide", the choice that reveals nothing.
  EXPECT_EQ(e[1]["action"], "hide");
  // Two identical decisions without ids must still get different ones.
  EXPECT_NE(e[1]["id"], e[2]["id"]);
  // The prefix "ent-" plus ten more characters makes 14.
  EXPECT_EQ(e[1]["id"].get<std::string>().size(), 14u);
  EXPECT_EQ(e[1]["id"].get<std::string>().substr(0, 4), "ent-");
  // Sixty values were given, and the list is cut to 50 instead of being refused.
  EXPECT_EQ(e[3]["values"].size(), 50u);
  EXPECT_EQ(e[0].size(), 9u);
  // A pseudonym another decision already uses is passed over.
  Value taken{{"counters", {{"person", 2}}},
              {"entities", Value::array({decision("a", "person", "pseudonym", Value::array({"A"})),
                                        json(R"({"id":"b","category":"person","values":["B"],"action":"hide","scope":"values","pseudonym":"Person 3"})")})}};
  // Number 3 is next after the counter, but the later decision "b" holds it, even though "b" only
  // hides. Labels must therefore be gathered from the whole list before numbering starts.
  EXPECT_EQ((*normalize_plan("m", taken))["entities"][0]["pseudonym"], "Person 4");
  // Member order of the input does not change the result.
  Value a = normalize_plan("m", json(R"({"entities":[{"values":["x"],"category":"money","id":"q","scope":"values"}]})")).value();
  Value b = normalize_plan("m", json(R"({"entities":[{"scope":"values","id":"q","category":"money","values":["x"]}]})")).value();
  // The update time is removed so that the comparison covers only what comes from the input. The
  // id is given, so none is generated.
  a.erase("updated_at");
  b.erase("updated_at");
  EXPECT_EQ(core::json::write_compact(a), core::json::write_compact(b));
}

TEST(RedactionPlanCovers, Occurrences) {
  Value values = json(R"({"scope":"values","values":["Ann"],"excluded_occurrence_ids":["x2"]})");
  EXPECT_TRUE(decision_covers_occurrence(values, json(R"({"id":"x1","text":"Ann"})"), false));
  EXPECT_FALSE(decision_covers_occurrence(values, json(R"({"id":"x1","text":"Bob"})"), false));
  // An exclusion also works through an equivalent id: "x1" is not covered because it stands for
  // the excluded "x2". With the last argument true, as in the next check, the equivalent id no
  // longer excludes it.
  EXPECT_FALSE(decision_covers_occurrence(values, json(R"({"id":"x1","text":"Ann","equivalent_ids":["x2"]})"), false));
  EXPECT_TRUE(decision_covers_occurrence(values, json(R"({"id":"x1","text":"Ann","equivalent_ids":["x2"]})"), true));
  Value chosen = json(R"({"scope":"occurrences","occurrence_ids":["x2"]})");
  // Equivalent ids can also bring an occurrence in, not just keep it out.
  EXPECT_TRUE(decision_covers_occurrence(chosen, json(R"({"id":"x1","equivalent_ids":["x2"]})"), false));
  EXPECT_FALSE(decision_covers_occurrence(chosen, json(R"({"id":"x1"})"), false));
}

class RedactionPlanStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn) << conn.error().message;
    conn_ = std::move(*conn);
    ASSERT_TRUE(create_plan_table(conn_));
    // The second call must succeed on a table that already exists.
    ASSERT_TRUE(create_plan_table(conn_));
  }
  // A failed query gives -1, so it cannot pass for an empty table.
  int64_t rows() { return conn_.query_int64("SELECT count(*) FROM redaction_plans").value_or(-1); }
  Value save(const Value& input) {
    auto plan = save_plan(conn_, "m", input);
    EXPECT_TRUE(plan.has_value()) << plan.error().message;
    // A failed save yields a null value, so the test reports the failure and goes on without
    // reading a missing result.
    return plan.value_or(Value());
  }

  vtest::TempDir dir_;
  storage::Connection conn_;
};

TEST_F(RedactionPlanStore, DefaultPlanIsNotStored) {
  auto plan = load_plan(conn_, "m");
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, default_plan("m"));
  EXPECT_EQ(rows(), 0);
  // The digest is taken over compact JSON with sorted keys. Changing the member names, their order
  // or the empty update time would change it.
  EXPECT_EQ(plan_digest(*plan), sha256_hex(R"({"counters":{},"custom_terms":[],"entities":[],"id":"m","updated_at":"","version":2})"));
  EXPECT_EQ(load_automatic_pseudonym_groups(conn_, "m").value(), Value::object());
}

TEST_F(RedactionPlanStore, PayloadsAreReturnedAsStoredAndDeleted) {
  ASSERT_TRUE(upsert_plan(conn_, "m", Value::array()));
  // A second upsert for the same recording replaces the row instead of adding one.
  ASSERT_TRUE(upsert_plan(conn_, "m", json("[]")));
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(load_plan(conn_, "m").value(), Value::array());
  // Breaks the JSON directly in the table. Loading and saving must then both fail, so a save
  // cannot overwrite a plan it was unable to read.
  ASSERT_TRUE(conn_.exec("UPDATE redaction_plans SET payload='{bad'"));
  EXPECT_FALSE(load_plan(conn_, "m").has_value());
  EXPECT_FALSE(save_plan(conn_, "m", Value::object()).has_value());  // the broken row stays
  ASSERT_TRUE(delete_plan(conn_, "m"));
  EXPECT_EQ(rows(), 0);
  // Deleting a plan that is not there counts as success.
  ASSERT_TRUE(delete_plan(conn_, "m"));
}

TEST_F(RedactionPlanStore, PseudonymsSurviveRemovalAndClientCountersAreIgnored) {
  // The client claims a counter of 40, but numbering starts from the stored state, which is empty,
  // so the label is number 1.
  Value first = save(Value{{"counters", {{"person", 40}}},
                           {"entities", Value::array({decision("d1", "person", "pseudonym", Value::array({"Ann"}))})}});
  EXPECT_EQ(first["entities"][0]["pseudonym"], "Person 1");
  EXPECT_EQ(first["counters"]["person"], 1);
  EXPECT_EQ(first["explicit_choices"], Value::object());
  // Removed, then brought back under the same id: the old pseudonym returns.
  save(Value{{"entities", Value::array()}});
  Value back = save(Value{{"entities", Value::array({decision("d1", "person", "pseudonym", Value::array({"Ann"}))})}});
  EXPECT_EQ(back["entities"][0]["pseudonym"], "Person 1");
  // Under another category it gets a fresh number; a client pseudonym is never taken.
  Value other = decision("d1", "organization", "pseudonym", Value::array({"Ann"}));
  other["pseudonym"] = "Mine";
  Value moved = save(Value{{"entities", Value::array({other})}});
  EXPECT_EQ(moved["entities"][0]["pseudonym"], "Organization 1");
  // The values differ, but the repeated id alone is enough to refuse the save.
  Value twice{{"entities", Value::array({decision("x", "person", "hide", Value::array({"a"})),
                                        decision("x", "person", "hide", Value::array({"b"}))})}};
  EXPECT_EQ(save_plan(conn_, "m", twice).error().message, "Redaction item IDs must be unique");
}

TEST_F(RedactionPlanStore, CountersRepairFromIdentities) {
  // Written with upsert to plant stored state directly. "Person 07" reads as 7, while "Person -9"
  // and "Person 9x" are not numbered labels. The highest of 3 and 7 is 7, so the next label is 8.
  ASSERT_TRUE(upsert_plan(conn_, "m", json(R"({"counters":{"person":3},"identities":{
      "a":{"category":"person","pseudonym":"Person 07"},"b":{"category":"person","pseudonym":"Person -9"},
      "c":{"category":"person","pseudonym":"Person 9x"}}})")));
  Value plan = save(Value{{"entities", Value::array({decision("n", "person", "pseudonym", Value::array({"Z"}))})}});
  EXPECT_EQ(plan["entities"][0]["pseudonym"], "Person 8");
  EXPECT_EQ(plan["identities"]["n"], json(R"({"category":"person","pseudonym":"Person 8"})"));
  // A reserved label is used as given and lifts the counter from 8 to 20, so later numbering
  // cannot reach it again. The groups are saved in the same call.
  auto reserved = update_plan(conn_, "m", Value{{"entities", Value::array({decision("r", "person", "pseudonym", Value::array({"Q"}))})}},
                              {{"r", "Person 20"}}, json(R"({"groups":{"g":{"label":"Person 20"}}})"));
  ASSERT_TRUE(reserved.has_value());
  EXPECT_EQ((*reserved)["entities"][0]["pseudonym"], "Person 20");
  EXPECT_EQ((*reserved)["counters"]["person"], 20);
  EXPECT_EQ(load_automatic_pseudonym_groups(conn_, "m").value(), json(R"({"g":{"label":"Person 20"}})"));
}

}  // namespace
}  // namespace redaction

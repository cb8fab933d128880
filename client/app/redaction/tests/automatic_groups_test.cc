/*
 * Checks how managed pseudonym decisions with the same value come to share one label, and what is
 * recorded about it. `assign_automatic_pseudonyms` rewrites the decisions in place and returns the
 * new labels and a state; the tests feed that state back as the plan's `automatic_pseudonyms` to
 * play a later run. The id lists passed last name the managed decisions and those to reapply.
 */
#include "redaction/automatic_groups.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

// Meets every condition for joining a group: one value, "occurrences" scope and the "pseudonym"
// action. Tests change one of these at a time to rule a decision out.
Value managed_pseudonym(std::string_view id, std::string_view value, std::string_view pseudonym) {
  return Value{{"id", std::string(id)},        {"category", "person"}, {"values", Value::array({std::string(value)})},
               {"scope", "occurrences"},       {"action", "pseudonym"}, {"pseudonym", std::string(pseudonym)},
               {"occurrence_ids", Value::array({"o-" + std::string(id)})}};
}

TEST(AssignAutomaticPseudonyms, OneValueGetsOneLabelTheSmallestItsMembersUse) {
  // "a" and "b" share the value "Dana", so both take the lower of 6 and 3. "u" is not managed, yet
  // its label still counts as used. "Lee" gets 8 although 1, 2, 4 and 5 are free.
  std::vector<Value> decisions{managed_pseudonym("a", "Dana", "Person 6"), managed_pseudonym("b", "Dana", "Person 3"),
                               managed_pseudonym("c", "Lee", ""), json(R"({"id":"u","category":"person","pseudonym":"Person 7"})")};
  const auto out = assign_automatic_pseudonyms(json("{}"), decisions, {"a", "b", "c"}, {});
  EXPECT_EQ(decisions[0]["pseudonym"], "Person 3");
  EXPECT_EQ(decisions[1]["pseudonym"], "Person 3");
  // A fresh number skips every used label: 7 is taken by the user's decision.
  EXPECT_EQ(decisions[2]["pseudonym"], "Person 8");
  EXPECT_EQ(out.labels, (std::map<std::string, std::string>{{"a", "Person 3"}, {"b", "Person 3"}, {"c", "Person 8"}}));
  // The label from before joining is recorded for each member, an empty one included.
  EXPECT_EQ(out.state["previous_labels"]["a"], "Person 6");
  EXPECT_EQ(out.state["previous_labels"]["c"], "");
  const std::string key = *automatic_group_key(decisions[0]);
  EXPECT_EQ(out.state["members"]["a"], key);
  EXPECT_EQ(out.state["groups"][key], json(R"({"category":"person","label":"Person 3","value":"Dana"})"));
}

TEST(AssignAutomaticPseudonyms, KeepsGroupsAndPassesOverMembersUnlessReapplied) {
  std::vector<Value> first{managed_pseudonym("a", "Dana", "")};
  // The stored counter of 4 makes the next number 5, even though no decision uses a label yet.
  const auto once = assign_automatic_pseudonyms(json(R"({"counters":{"person":4}})"), first, {"a"}, {});
  EXPECT_EQ(first[0]["pseudonym"], "Person 5");
  Value plan{{"automatic_pseudonyms", once.state}};
  std::vector<Value> again{managed_pseudonym("a", "Dana", "Zed")};
  // "a" is already a member in the stored state, so its changed label "Zed" is left alone and no
  // label is reported.
  EXPECT_TRUE(assign_automatic_pseudonyms(plan, again, {"a"}, {}).labels.empty());
  EXPECT_EQ(again[0]["pseudonym"], "Zed");
  // Naming "a" for reapplying brings back the label of its group.
  const auto re = assign_automatic_pseudonyms(plan, again, {"a"}, {"a"});
  EXPECT_EQ(again[0]["pseudonym"], "Person 5");
  EXPECT_EQ(re.state["previous_labels"]["a"], "");  // the first joining's label stays
  // Not managed, not a pseudonym, two values or values scope: no group.
  std::vector<Value> others{managed_pseudonym("x", "Dana", ""), managed_pseudonym("h", "Dana", ""),
                            managed_pseudonym("v", "Dana", ""), managed_pseudonym("s", "Dana", "")};
  others[1]["action"] = "hide";
  others[2]["values"] = json(R"(["Dana","D"])");
  others[3]["scope"] = "values";
  // "x" is not in the managed list; each of the other three is managed but breaks one condition.
  EXPECT_TRUE(assign_automatic_pseudonyms(json("{}"), others, {"h", "v", "s"}, {}).labels.empty());
}

// The send path stores the groups alone: a run that joins nothing gives that state back as it
// is, so the plan is not written again for nothing; one that joins adds only what it writes.
TEST(AssignAutomaticPseudonyms, AStoredStateIsCopiedAsItStandsAndGrowsOnlyByWhatIsWritten) {
  std::vector<Value> seed{managed_pseudonym("a", "Dana", "")};
  const auto first = assign_automatic_pseudonyms(json("{}"), seed, {"a"}, {});
  // Drops `members` and `previous_labels`, leaving the state with its groups only.
  const Value groups_only{{"groups", first.state["groups"]}};
  const Value plan{{"automatic_pseudonyms", groups_only}};

  std::vector<Value> unmanaged{managed_pseudonym("a", "Dana", "Person 1")};
  const auto idle = assign_automatic_pseudonyms(plan, unmanaged, {}, {});
  // Equality also shows that no empty `members` or other member was added.
  EXPECT_EQ(idle.state, groups_only);
  EXPECT_TRUE(idle.labels.empty());

  std::vector<Value> joining{managed_pseudonym("b", "Dana", "")};
  const auto joined = assign_automatic_pseudonyms(plan, joining, {"b"}, {});
  // "b" is a new id, but its value finds the stored "Dana" group and takes that label instead of a
  // new number.
  EXPECT_EQ(joining[0]["pseudonym"], "Person 1");
  EXPECT_EQ(joined.state["groups"], groups_only["groups"]);
  EXPECT_EQ(joined.state["members"]["b"], *automatic_group_key(joining[0]));
  EXPECT_EQ(joined.state["previous_labels"]["b"], "");

  // `members` is a number here instead of an object; joining must still record the new member.
  const Value odd{{"automatic_pseudonyms", Value{{"groups", groups_only["groups"]}, {"members", 3}}}};
  std::vector<Value> again{managed_pseudonym("c", "Dana", "")};
  EXPECT_EQ(assign_automatic_pseudonyms(odd, again, {"c"}, {}).state["members"]["c"], *automatic_group_key(again[0]));
}

}  // namespace
}  // namespace redaction

/*
 * Pins down how automatic protection adds, keeps, withdraws and releases its own decisions beside
 * the user's, along with the rules for decision effects, protection order and comparing choices.
 * The policy tests pass a draft, a plan, candidates and an action to apply_automatic_policy and
 * compare the decisions and the state it returns. The draft's `automatic` record is the memory
 * between runs: candidates seen, decisions introduced and copies of those still managed. Each test
 * builds its own records, so none depends on another.
 */
#include "redaction_editor/automatic_policy.h"

#include <gtest/gtest.h>

#include "redaction/automatic_groups.h"
#include "redaction/redaction_orderings.h"
#include "redaction_editor/decision_effects.h"
#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

// Every occurrence made here lies on the surface "s", so start and end alone decide whether two of
// them overlap.
Value occurrence(std::string_view id, uint64_t start, uint64_t end, std::string_view text, std::string_view category = "person") {
  return Value{{"id", std::string(id)}, {"surface", "s"},           {"start", start},
               {"end", end},            {"text", std::string(text)}, {"category", std::string(category)}};
}

// The exact form apply_automatic_policy gives to a decision of its own, which lets tests compare
// whole records. The category and the value are fixed, so it fits only candidates with that text
// and the default category.
Value auto_decision(std::string_view id, std::string_view action) {
  return Value{{"action", std::string(action)}, {"category", "person"}, {"id", "auto-" + std::string(id)},
               {"occurrence_ids", Value::array({std::string(id)})}, {"pseudonym", ""}, {"replacement", ""},
               {"scope", "occurrences"}, {"values", Value::array({"Dana"})}};
}

// Joins id and action so that one comparison checks which decisions exist, their order and what
// each one does.
std::vector<std::string> ids_and_actions(const std::vector<Value>& decisions) {
  std::vector<std::string> out;
  for (const auto& d : decisions) out.push_back(core::json::member_text(d, "id") + "=" + core::json::member_text(d, "action"));
  return out;
}

// The user's decision names the text of c-lee by value. That is enough to leave the candidate
// alone, although its id appears nowhere in the plan.
TEST(ApplyAutomaticPolicy, ProtectsWhatNoUserDecisionAddresses) {
  const Value plan = json(R"({"entities":[{"id":"u1","action":"keep","scope":"values","values":["Lee"],"category":"person"}]})");
  const std::vector<Value> candidates{occurrence("c-lee", 10, 13, "Lee"), occurrence("c-dana", 0, 4, "Dana")};
  auto run = apply_automatic_policy(json("{}"), plan, candidates, json(R"({"policy":"pseudonym"})"));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(ids_and_actions(run->decisions), (std::vector<std::string>{"u1=keep", "auto-c-dana=pseudonym"}));
  EXPECT_EQ(run->decisions[1], auto_decision("c-dana", "pseudonym"));
  // `seen` also takes in the candidate left to the user, and it follows the order of the candidate
  // list, not that of ids or positions.
  EXPECT_EQ(run->state["seen"], json(R"(["c-lee","c-dana"])"));
  EXPECT_EQ(run->state["introduced"], json(R"(["auto-c-dana"])"));
  EXPECT_EQ(run->state["managed"]["auto-c-dana"], auto_decision("c-dana", "pseudonym"));
  EXPECT_EQ(run->state["policy"], "pseudonym");
}

// The plan's auto-c1 equals the copy in `managed`, so it still counts as the policy's own and goes
// away with its candidate. `seen` and `introduced` survive the withdrawal, so the state still
// records that c1 was handled once.
TEST(ApplyAutomaticPolicy, WithoutCandidatesWithdrawsOnlyItsOwnDecisions) {
  const Value mine = auto_decision("c1", "hide");
  Value plan = json(R"({"entities":[{"id":"u1","action":"hide","scope":"values","values":["Lee"],"category":"person"}]})");
  plan["entities"].push_back(mine);
  Value draft = json(R"({"automatic":{"seen":["c1"],"introduced":["auto-c1"],"managed":{}}})");
  draft["automatic"]["managed"]["auto-c1"] = mine;
  auto run = apply_automatic_policy(draft, plan, {}, json("{}"));
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(ids_and_actions(run->decisions), (std::vector<std::string>{"u1=hide"}));
  EXPECT_EQ(run->state["managed"], Value::object());
  EXPECT_EQ(run->state["seen"], json(R"(["c1"])"));
  EXPECT_EQ(run->state["introduced"], json(R"(["auto-c1"])"));
}

// On equal spans the lower id wins over the list order. When two spans overlap only in part, as
// [0,4) and [2,7) do, both are protected, with hide although the action asks for pseudonym.
TEST(ApplyAutomaticPolicy, SameSpansPickOneAndPartialOverlapsAreHidden) {
  const std::vector<Value> same{occurrence("b", 0, 4, "Dana"), occurrence("a", 0, 4, "Dana", "organization")};
  auto one = apply_automatic_policy(json("{}"), json("{}"), same, json(R"({"policy":"pseudonym"})"));
  ASSERT_TRUE(one);
  EXPECT_EQ(ids_and_actions(one->decisions), (std::vector<std::string>{"auto-a=pseudonym"}));
  const std::vector<Value> overlapping{occurrence("x", 0, 4, "Dana"), occurrence("y", 2, 7, "na Le")};
  auto both = apply_automatic_policy(json("{}"), json("{}"), overlapping, json(R"({"policy":"pseudonym"})"));
  ASSERT_TRUE(both);
  EXPECT_EQ(ids_and_actions(both->decisions), (std::vector<std::string>{"auto-x=hide", "auto-y=hide"}));
  // A shorter candidate inside a chosen longer one is not chosen on its own.
  const std::vector<Value> nested{occurrence("in", 1, 3, "an"), occurrence("out", 0, 4, "Dana")};
  auto inner = apply_automatic_policy(json("{}"), json("{}"), nested, json("{}"));
  ASSERT_TRUE(inner);
  EXPECT_EQ(ids_and_actions(inner->decisions), (std::vector<std::string>{"auto-out=hide"}));
}

// c1 was seen and auto-c1 introduced, yet the plan holds no such decision; this combination is
// read as taken back. Neither the draft nor the action names a policy, so the reapplied decision
// falls back to hide. `introduced` does not gain a second entry for it.
TEST(ApplyAutomaticPolicy, ACandidateTheUserTookBackStaysBackUnlessReapplied) {
  const Value draft = json(R"({"automatic":{"seen":["c1"],"introduced":["auto-c1"]}})");
  const std::vector<Value> candidates{occurrence("c1", 0, 4, "Dana")};
  auto again = apply_automatic_policy(draft, json("{}"), candidates, json("{}"));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->decisions.empty());
  auto reapplied = apply_automatic_policy(draft, json("{}"), candidates, json(R"({"reapply":true})"));
  ASSERT_TRUE(reapplied);
  EXPECT_EQ(ids_and_actions(reapplied->decisions), (std::vector<std::string>{"auto-c1=hide"}));
  EXPECT_EQ(reapplied->state["introduced"], json(R"(["auto-c1"])"));
}

// Naming another policy does not change a decision that is already managed; `strategy` has to be
// true as well.
TEST(ApplyAutomaticPolicy, StrategySwitchesManagedDecisionsAndChangedIntentReleasesThem) {
  const std::vector<Value> candidates{occurrence("c1", 0, 4, "Dana")};
  Value plan = Value{{"entities", Value::array({auto_decision("c1", "hide")})}};
  Value draft = json(R"({"automatic":{"seen":["c1"],"managed":{}}})");
  draft["automatic"]["managed"]["auto-c1"] = auto_decision("c1", "hide");
  auto kept = apply_automatic_policy(draft, plan, candidates, json(R"({"policy":"pseudonym"})"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(ids_and_actions(kept->decisions), (std::vector<std::string>{"auto-c1=hide"}));
  auto switched = apply_automatic_policy(draft, plan, candidates, json(R"({"policy":"pseudonym","strategy":true})"));
  ASSERT_TRUE(switched);
  EXPECT_EQ(ids_and_actions(switched->decisions), (std::vector<std::string>{"auto-c1=pseudonym"}));
  EXPECT_TRUE(switched->state["managed"].contains("auto-c1"));
  // The user's explicit choice for the decision moved on: it is theirs now and is left alone.
  plan["explicit_choices"] = json(R"({"auto-c1":"token-2"})");
  // The draft remembers no token for auto-c1, so "token-2" counts as a changed choice. The
  // decision stays at hide in spite of `strategy` and drops out of `managed`.
  auto released = apply_automatic_policy(draft, plan, candidates, json(R"({"policy":"pseudonym","strategy":true})"));
  ASSERT_TRUE(released);
  EXPECT_EQ(ids_and_actions(released->decisions), (std::vector<std::string>{"auto-c1=hide"}));
  EXPECT_EQ(released->state["managed"], Value::object());
}

TEST(CarriedExplicitChoice, NeedsTheSameTokenAndTheSameChoice) {
  const Value mine = auto_decision("c1", "hide");
  Value plan = Value{{"entities", Value::array({json(R"({"id":"auto-c1","action":"keep"})"), mine})},
                     {"explicit_choices", json(R"({"auto-c1":"t1"})")}};
  const auto decisions = plan["entities"].get<std::vector<Value>>();
  const Value state = json(R"({"intent_versions":{"auto-c1":"t1"}})");
  auto carried = carried_explicit_choice(state, plan, decisions, "auto-c1", mine);
  ASSERT_TRUE(carried);
  EXPECT_EQ(carried->second, mine);  // the first decision of that id that matches, not the first of that id
  // The plan holds the token "t1" but this state remembers none, so nothing is carried. The next
  // check has the right token and fails because the remembered choice is for another occurrence.
  EXPECT_FALSE(carried_explicit_choice(json("{}"), plan, decisions, "auto-c1", mine));
  EXPECT_FALSE(carried_explicit_choice(state, plan, decisions, "auto-c1", auto_decision("c2", "hide")));
  // With no token on either side, the two absent ones count as the same and the choice is carried
  // again.
  plan.erase("explicit_choices");
  EXPECT_TRUE(carried_explicit_choice(json("{}"), plan, decisions, "auto-c1", mine));
}

// Policy names are matched exactly, so "Hide" fails on its capital letter, and "keep" is refused
// although a user's decision may have that action. The check runs even when there are no
// candidates to protect.
TEST(ApplyAutomaticPolicy, RefusesUnknownPoliciesAndIdlessCandidates) {
  for (const char* action : {R"({"policy":"Hide"})", R"({"policy":""})", R"({"policy":"keep"})"}) {
    auto run = apply_automatic_policy(json("{}"), json("{}"), {}, json(action));
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().message, "Choose Hide or Pseudonym for automatic protection");
  }
  // The policy stored in the draft is checked as well when the action names none.
  auto stored = apply_automatic_policy(json(R"({"automatic":{"policy":"nope"}})"), json("{}"), {}, json("{}"));
  ASSERT_FALSE(stored);
  const std::vector<Value> idless_list{json(R"({"surface":"s","start":0,"end":4,"text":"Dana"})")};
  auto idless = apply_automatic_policy(json("{}"), json("{}"), idless_list, json("{}"));
  ASSERT_FALSE(idless);
  EXPECT_EQ(idless.error().message, "Invalid automatic candidate");
}

// d1 matches by value and so reaches both o1 and o2, but its exclusion "alias" meets o2 through
// `equivalent_ids` and turns that pair into kept. d2 names o1 by id, and d3 names an occurrence
// that is not in the list and yields nothing. Pairs are ordered by occurrence, then by decision.
TEST(DecisionEffects, ListsProtectedAndKeptPairsAndSkipsUnchangedDecisions) {
  const auto decisions = json(R"([{"id":"d1","action":"hide","scope":"values","values":["Dana"],"excluded_occurrence_ids":["alias"]},
                                  {"id":"d2","action":"keep","scope":"occurrences","occurrence_ids":["o1"]},
                                  {"id":"d3","action":"hide","scope":"occurrences","occurrence_ids":["other"]}])")
                             .get<std::vector<Value>>();
  const std::vector<Value> occurrences{occurrence("o1", 0, 4, "Dana"),
                                       json(R"({"id":"o2","surface":"s","start":9,"end":13,"text":"Dana","equivalent_ids":["alias"]})")};
  std::vector<std::string> got;
  for (const auto& e : decision_effects(decisions, occurrences))
    got.push_back(core::json::member_text(e["candidate"], "id") + ":" + e["entity_id"].get<std::string>() + "=" +
                  e["state"].get<std::string>());
  EXPECT_EQ(got, (std::vector<std::string>{"o1:d1=protected", "o1:d2=kept", "o2:d1=kept"}));
  std::map<std::string, Value> unchanged{{"d1", decisions[0]}, {"d2", decisions[1]}};
  EXPECT_TRUE(decision_effects(decisions, occurrences, &unchanged).empty());
  // A remembered copy that differs in one member no longer counts as unchanged, so d2 returns with
  // its single pair on o1 while d1 stays skipped.
  unchanged["d2"]["pseudonym"] = "x";
  EXPECT_EQ(decision_effects(decisions, occurrences, &unchanged).size(), 1u);
}

// Whether the protection order puts `a` strictly before `b`.
bool candidate_order(const Value& a, const Value& b) {
  // `b` goes in first, so `a` can lead only if the sort moves it there; a tie left in input order
  // gives false. The last condition rules out two identical records, which could not be told
  // apart.
  std::vector<Value> spans{b, a};
  redaction::sort_protected_spans(spans);
  return spans[0] == a && spans[1] == b && a != b;
}

TEST(CandidateOrder, LongerFirstThenIdlessThenIdBytes) {
  EXPECT_TRUE(candidate_order(json(R"({"start":0,"end":5,"id":"z"})"), json(R"({"start":0,"end":4,"id":"a"})")));
  EXPECT_TRUE(candidate_order(json(R"({"start":0,"end":4})"), json(R"({"start":3,"end":7,"id":"a"})")));
  // "B" comes before "a" because ids are compared as bytes, without folding case.
  EXPECT_TRUE(candidate_order(json(R"({"start":0,"end":4,"id":"B"})"), json(R"({"start":0,"end":4,"id":"a"})")));
  EXPECT_FALSE(candidate_order(json(R"({"start":0,"end":4,"id":"a"})"), json(R"({"start":0,"end":4,"id":"a"})")));
  // A bound given as text is not read as its number. If "1" counted as 1, both spans would be 3
  // long and the id "a" would lead.
  EXPECT_TRUE(candidate_order(json(R"({"start":"1","end":4,"id":"b"})"), json(R"({"start":1,"end":4,"id":"a"})")));
  // The same for the end: if "4" counted as 4, this span would be the longer one and would lead.
  EXPECT_FALSE(candidate_order(json(R"({"start":0,"end":"4","id":"a"})"), json(R"({"start":0,"end":3,"id":"b"})")));
}

// Two choices count as the same when they differ only in a pseudonym that the automatic group
// accounts for. The plan has to list the decision under `members`, with a group whose label is the
// current pseudonym.
TEST(SameChoiceUpToAutomaticPseudonym, AllowsOnlyTheGroupsRelabelling) {
  Value remembered = auto_decision("c1", "pseudonym");
  remembered["pseudonym"] = "Person 1";
  Value current = remembered;
  current["pseudonym"] = "Person 3";
  // The key can be dereferenced because auto_decision carries a single value; the last check of
  // this test shows that two values give no key.
  const std::string key = *redaction::automatic_group_key(current);
  Value plan = Value{{"automatic_pseudonyms", Value{{"groups", Value{{key, Value{{"label", "Person 3"}}}}},
                                                    {"members", Value{{"auto-c1", key}}},
                                                    {"previous_labels", Value::object()}}}};
  EXPECT_TRUE(redaction::same_choice_up_to_automatic_pseudonym(plan, "auto-c1", remembered, remembered));
  EXPECT_TRUE(redaction::same_choice_up_to_automatic_pseudonym(plan, "auto-c1", remembered, current));
  Value other_action = current;
  other_action["action"] = "hide";
  EXPECT_FALSE(redaction::same_choice_up_to_automatic_pseudonym(plan, "auto-c1", remembered, other_action));
  // The same two choices fail under an id that `members` does not list.
  EXPECT_FALSE(redaction::same_choice_up_to_automatic_pseudonym(plan, "other-id", remembered, current));
  // The user typed a pseudonym of their own: not the group's label.
  Value typed = remembered;
  typed["pseudonym"] = "Zed";
  EXPECT_FALSE(redaction::same_choice_up_to_automatic_pseudonym(plan, "auto-c1", remembered, typed));
  // Back to the label the decision had before joining, while the remembered one carries the group's.
  plan["automatic_pseudonyms"]["previous_labels"]["auto-c1"] = "Person 1";
  // The roles are swapped here: the remembered choice holds the group's "Person 3" and the current
  // one "Person 1", which is accepted because `previous_labels` records it for this decision.
  EXPECT_TRUE(redaction::same_choice_up_to_automatic_pseudonym(plan, "auto-c1", current, remembered));
  Value two_values = current;
  two_values["values"] = json(R"(["Dana","D"])");
  EXPECT_FALSE(redaction::automatic_group_key(two_values));
}

}  // namespace
}  // namespace redaction_editor

#include "redaction_editor/edit_history.h"

#include <gtest/gtest.h>

#include "redaction/plan.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

class EditHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto conn = storage::Connection::open(dir_.file("voice.sqlite3").string());
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    ASSERT_TRUE(redaction::create_plan_table(conn_));
  }
  Value plan() { return redaction::load_plan(conn_, "m").value(); }
  // A text step: the snapshot before it, then the change.
  void edit(const std::string& text, std::string_view group = "") {
    record_history(draft_, history_snapshot(draft_, plan(), false), group);
    draft_["edits"]["b1"] = Value{{"text", text}};
  }
  // A rule step: the plan gains a decision for `value`.
  void rule(const std::string& value) {
    record_history(draft_, history_snapshot(draft_, plan(), true), "");
    Value input = plan();
    input["entities"].push_back(Value{{"id", "e-" + value}, {"category", "person"}, {"action", "pseudonym"},
                                      {"scope", "values"}, {"values", Value::array({value})}});
    ASSERT_TRUE(redaction::save_plan(conn_, "m", input));
    mark_rule_step(draft_, plan());
  }
  std::string step(bool undo) {
    auto done = undo_or_redo(conn_, "m", draft_, undo);
    return done ? "ok" : done.error().message;
  }

  vtest::TempDir dir_;
  storage::Connection conn_;
  Value draft_ = json(R"({"edits":{},"manual_candidates":[]})");
};

TEST_F(EditHistory, KeepsTheFiftyNewestSteps) {
  for (int i = 0; i < 51; ++i) edit("v" + std::to_string(i));
  EXPECT_EQ(draft_["past"].size(), 50u);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(step(true), "ok") << i;
  EXPECT_EQ(draft_["edits"]["b1"]["text"], "v0");  // the first step fell off: its "before" is gone
  EXPECT_EQ(step(true), "There is no edit to undo or redo");
  EXPECT_EQ(draft_["future"].size(), 50u);
}

TEST_F(EditHistory, ByteBoundDropsOldestButKeepsTheNewest) {
  edit("a");
  edit(std::string(5'000'000, 'x'));
  edit(std::string(5'000'000, 'y'));  // past: two small entries and the 5 MB "x"
  EXPECT_EQ(draft_["past"].size(), 3u);
  edit("z");  // and the 5 MB "y": over 8 MB, so the oldest go until it fits
  ASSERT_EQ(draft_["past"].size(), 1u);
  EXPECT_EQ(draft_["past"][0]["edits"]["b1"]["text"].get<std::string>()[0], 'y');
  edit("w");
  EXPECT_EQ(draft_["past"].size(), 2u);
  Value big = json(R"({"edits":{}})");
  big["edits"]["b"] = std::string(9'000'000, 'q');
  record_history(draft_, big, "");
  EXPECT_EQ(draft_["past"].size(), 1u);  // a single entry over the bound stays
}

TEST_F(EditHistory, GroupsAndRedo) {
  edit("one", "typing");
  edit("two", "typing");
  edit("three", "");
  edit("four", "");
  EXPECT_EQ(draft_["past"].size(), 3u);
  ASSERT_EQ(step(true), "ok");
  EXPECT_EQ(draft_["edits"]["b1"]["text"], "three");
  ASSERT_EQ(step(false), "ok");
  EXPECT_EQ(draft_["edits"]["b1"]["text"], "four");
  ASSERT_EQ(step(true), "ok");
  edit("five");
  EXPECT_EQ(step(false), "There is no edit to undo or redo");
  EXPECT_EQ(draft_["last_group"], "");
}

TEST_F(EditHistory, RuleStepsRefuseWhenThePlanMovedOn) {
  rule("Ann");
  const Value after = plan();
  ASSERT_EQ(step(true), "ok");
  EXPECT_TRUE(plan()["entities"].empty());
  ASSERT_EQ(step(false), "ok");
  EXPECT_EQ(plan()["entities"], after["entities"]);  // pseudonym kept from the snapshot
  // Another document changes the rules: undoing this rule would drop that change.
  Value input = plan();
  input["custom_terms"] = Value::array({"Falcon"});
  ASSERT_TRUE(redaction::save_plan(conn_, "m", input));
  EXPECT_EQ(step(true),
            "Other document choices changed after this rule. Undo cannot replace those newer choices; revise the current "
            "rule explicitly.");
  EXPECT_EQ(draft_["past"].size(), 1u);  // nothing changed
  edit("text");
  EXPECT_EQ(step(true), "ok");  // a text step never looks at the plan
}

TEST(EditHistoryState, AutomaticStateDefaults) {
  EXPECT_EQ(automatic_state(json("{}")),
            json(R"({"intent_versions":{},"introduced":[],"managed":{},"policy":"hide","seen":[]})"));
  EXPECT_EQ(automatic_state(json(R"({"automatic":{"policy":3,"introduced":{},"seen":["a"],"extra":1}})")),
            json(R"({"intent_versions":{},"introduced":[],"managed":{},"policy":"hide","seen":["a"]})"));
  EXPECT_EQ(plan_projection(redaction::default_plan("m")), json(R"({"custom_terms":[],"entities":[]})"));
}

}  // namespace
}  // namespace redaction_editor

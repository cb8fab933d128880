/*
 * These tests pin down which memos a request may draw on and how that scope is written out. The
 * first runs a table of memos against space, focus, kind and filter. The second passes request
 * objects through resolve_scope, scope_key and scope_instruction, which must agree on whether a
 * request covers a workspace, everything or a single recording. JSON results are compared as
 * compact text, so key order matters.
 */
#include "ask_ai_workflow/scope.h"

#include <gtest/gtest.h>

namespace ask_ai_workflow {
namespace {

using core::json::Value;

// The given fields are merged over the default id, so a case can replace "m1" with "m2". The merge
// is skipped when the argument is not an object, which leaves a memo with just its id.
Value memo(Value fields) {
  Value m{{"id", "m1"}};
  if (fields.is_object()) m.update(fields);
  return m;
}

TEST(Scope, MembershipBySpaceFilterLifeAndFocus) {
  const Value none;
  const Value focus{{"memo_id", "m1"}, {"summary_id", "s1"}, {"summary_revision", 3}};
  // A focus replaces the space check: a memo in folder "other" is in scope for space "f1" when its
  // id matches. Deletion still excludes it, and a focus whose memo_id is not a string matches
  // nothing. Without a focus, an empty space means memos without a folder, and a folder_id of 7
  // counts as none because it is not a string. The starred filter accepts the boolean true but not
  // the text "true".
  struct Case {
    Value memo;
    std::string space;
    Value focus;
    std::string kind, filter;
    bool in;
  } cases[] = {
      {memo({{"folder_id", "f1"}}), "f1", none, "workspace", "", true},
      {memo({{"folder_id", "f2"}}), "f1", none, "workspace", "", false},
      {memo({}), "f1", none, "workspace", "", false},
      {memo({}), "", none, "workspace", "", true},
      {memo({{"folder_id", "f1"}}), "", none, "workspace", "", false},
      {memo({{"folder_id", 7}}), "", none, "workspace", "", true},
      {memo({{"folder_id", "f9"}}), "", none, "global", "", true},
      {memo({{"folder_id", "f9"}, {"deleted_at", "2026-01-01"}}), "", none, "global", "", false},
      {memo({{"starred", true}}), "", none, "workspace", "starred", true},
      {memo({}), "", none, "workspace", "starred", false},
      {memo({{"starred", false}}), "", none, "workspace", "starred", false},
      {memo({{"starred", "true"}}), "", none, "workspace", "starred", false},
      {memo({{"folder_id", "other"}}), "f1", focus, "workspace", "", true},
      {memo({{"id", "m2"}}), "f1", focus, "workspace", "", false},
      {memo({{"deleted_at", 1}}), "", focus, "workspace", "", false},
      {memo({}), "", Value{{"memo_id", 1}}, "workspace", "", false},
  };
  // The rows have no names, so a failure prints all the inputs to identify its row.
  for (const auto& c : cases)
    EXPECT_EQ(memo_in_scope(c.memo, c.space, c.focus, c.kind, c.filter), c.in)
        << c.memo.dump() << " space=" << c.space << " focus=" << c.focus.dump() << " " << c.kind << " " << c.filter;
}

TEST(Scope, ResolvedScopeKeyAndInstruction) {
  // The space "f1" is set on purpose: a global scope must drop it from both the resolved object
  // and the key.
  const Value global_starred{{"retrieval_scope", "workspace"}, {"scope_kind", "global"}, {"scope_filter", "starred"}, {"space", "f1"}};
  EXPECT_EQ(core::json::write_compact(resolve_scope(global_starred)), R"({"filter":"starred","kind":"global"})");
  EXPECT_EQ(core::json::write_compact(resolve_scope(Value::object())), R"({"kind":"workspace"})");

  // Key parts are kind, filter and space; a missing filter is written as "all", and an empty space
  // leaves the last part empty.
  EXPECT_EQ(scope_key(Value{{"retrieval_scope", "workspace"}, {"space", ""}}), "scope:workspace:all:");
  EXPECT_EQ(scope_key(Value{{"scope_filter", "starred"}, {"space", "f1"}}), "scope:workspace:starred:f1");
  EXPECT_EQ(scope_key(Value{{"scope_kind", "global"}, {"space", "f1"}}), "scope:global:all:");
  EXPECT_EQ(scope_key(global_starred), "scope:global:starred:");

  const Value handoff{{"retrieval_scope", "recording"},
                      {"focus", {{"memo_id", "m1"}, {"summary_id", "s1"}, {"summary_revision", 3}}}};
  // The key of a recording request uses the memo id alone, so the summary id and revision do not
  // change it.
  EXPECT_EQ(scope_key(handoff), "recording:m1");
  EXPECT_EQ(core::json::write_compact(resolve_scope(handoff)),
            R"({"kind":"recording","memo_id":"m1","summary_id":"s1","summary_revision":3})");
  const std::string instruction = scope_instruction(handoff);
  EXPECT_TRUE(instruction.starts_with(
      R"(RECORDING-ONLY REQUEST. Authorized scope: {"kind":"recording","memo_id":"m1","summary_id":"s1","summary_revision":3}. Use only)"))
      << instruction;
  EXPECT_TRUE(instruction.ends_with("must not be printed in the answer.\n"));
  // Requests that are not limited to one recording get no instruction text.
  EXPECT_EQ(scope_instruction(global_starred), "");
  // A hand-off whose focus lacks members copies nulls.
  EXPECT_EQ(core::json::write_compact(resolve_scope(Value{{"retrieval_scope", "recording"}})),
            R"({"kind":"recording","memo_id":null,"summary_id":null,"summary_revision":null})");
  // A memo_id that is not a string leaves the id part of the key empty.
  EXPECT_EQ(scope_key(Value{{"retrieval_scope", "recording"}, {"focus", {{"memo_id", 4}}}}), "recording:");
}

}  // namespace
}  // namespace ask_ai_workflow

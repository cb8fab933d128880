/*
 * Checks two functions that keep a list of origins, one entry per character: an index into the
 * automatic text, or null for typed text. One follows an edit of the text, the other a change of
 * the automatic text beneath it. Both keep the shared head and tail.
 */
#include "redaction_editor/edit_origins.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

std::string after_edit(const Value& old_text, const Value& origins, const Value& new_text) {
  return core::json::write_compact(rebase_origins_after_edit(old_text, origins, new_text));
}

std::string to_base(const Value& old_auto, const Value& new_auto, const Value& origins) {
  return core::json::write_compact(rebase_origins_to_base(old_auto, new_auto, origins));
}

TEST(RebaseOriginsAfterEdit, KeepsHeadAndTailAndNullsTheTypedMiddle) {
  EXPECT_EQ(after_edit("abcdef", nullptr, "abXYef"), "[0,1,null,null,4,5]");
  EXPECT_EQ(after_edit("abcdef", nullptr, "abcdef"), "[0,1,2,3,4,5]");
  EXPECT_EQ(after_edit("abcdef", nullptr, "abef"), "[0,1,4,5]");
  EXPECT_EQ(after_edit("abcdef", nullptr, ""), "[]");
  EXPECT_EQ(after_edit("", nullptr, "xy"), "[null,null]");
  // An earlier edit's origins are carried, nulls included; a repeated letter is not counted twice.
  EXPECT_EQ(after_edit("abXYef", json("[0,1,null,null,4,5]"), "abXYZef"), "[0,1,null,null,null,4,5]");
  EXPECT_EQ(after_edit("aaa", nullptr, "aa"), "[0,1]");
  // Characters, not bytes.
  EXPECT_EQ(after_edit("名前です", nullptr, "名字です"), "[0,null,2,3]");
  // An old text that is not a string shares nothing with the new one, so the given origins are
  // dropped.
  EXPECT_EQ(after_edit(7, json("[3]"), "ab"), "[null,null]");
}

TEST(RebaseOriginsToBase, ShiftsTheTailAndNullsTheChangedMiddle) {
  // The automatic copy grew in the middle: "ab[x]ef" became "ab[redacted]ef".
  EXPECT_EQ(to_base("ab[x]ef", "ab[redacted]ef", json("[0,1,null,5,6]")), "[0,1,null,12,13]");
  // The automatic text grows from 7 to 14 characters, so tail indexes 4 to 6 move by 7, and 3, the
  // replaced x, becomes null.
  EXPECT_EQ(to_base("ab[x]ef", "ab[redacted]ef", json("[0,1,2,3,4,5,6]")), "[0,1,2,null,11,12,13]");
  // Entries that are not valid indexes turn into null.
  EXPECT_EQ(to_base("abcdef", "abef", json("[0,1,2,3,4,5,\"x\",-1]")), "[0,1,null,null,2,3,null,null]");
  EXPECT_EQ(to_base("abc", "abc", json("[2,0]")), "[2,0]");
  EXPECT_EQ(to_base("abc", "abd", json("{}")), "[]");
}

}  // namespace
}  // namespace redaction_editor

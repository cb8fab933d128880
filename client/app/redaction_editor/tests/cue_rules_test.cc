/*
 * Pins which edited cue texts check_edited_cue accepts and the message it returns for the rest.
 */
#include "redaction_editor/cue_rules.h"

#include <gtest/gtest.h>

namespace redaction_editor {
namespace {

TEST(EditedCues, PayloadTextOnly) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"", true},
      {"one line", true},
      {"two\nlines", true},
      {"words\n\nmore words", false},
      {"words\n \t\nmore", false},
      {"words\n00:00:01,000 --> 00:00:02,000", false},
      {"  00:00:01.000-->x", false},
      {"ends with a line feed\n", false},
      {"carriage\rreturn", false},
      {"   ", false},
      {"at 00:00:01,000 --> later", true},  // not a row of its own
  };
  // An empty optional means accepted. Empty text passes but spaces alone do not, and a timecode is
  // refused only where it begins a row, even after leading spaces.
  for (const auto& c : cases) EXPECT_EQ(!check_edited_cue(c.text).has_value(), c.accepted) << c.text;
  EXPECT_EQ(check_edited_cue("a\n\nb").value(),
            "Subtitle edits cannot add blank cue separators or timecode rows. Edit payload text only.");
}

}  // namespace
}  // namespace redaction_editor

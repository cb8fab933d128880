/*
 * Checks how decisions turn surface texts into redacted texts, spans or errors. Small builders
 * make the surfaces and decisions, and most tests pass them straight to `apply_redactions`. The
 * table tests go through `applied_text`, which folds an error into a string so that one column can
 * expect either outcome. Occurrence ids are computed with the same functions from the candidates
 * code, or made up on purpose to match nothing.
 */
#include "redaction/apply.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"
#include "testing/json.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

Value surface(std::string_view key, std::string_view kind, std::string_view text) {
  return Value{{"key", std::string(key)}, {"kind", std::string(kind)}, {"text", std::string(text)}};
}

// Builds a "person" decision that covers its single value wherever it stands. `pseudonym` and
// `replacement` are present even when empty, so the tests that leave them out exercise the
// empty-text case, not a missing member.
Value values_decision(std::string_view id, std::string_view action, std::string_view value,
                      std::string_view pseudonym = "", std::string_view replacement = "") {
  return Value{{"id", std::string(id)},           {"action", std::string(action)},
               {"category", "person"},            {"scope", "values"},
               {"values", Value::array({std::string(value)})},
               {"pseudonym", std::string(pseudonym)}, {"replacement", std::string(replacement)}};
}

// Uses a single surface with the key "body" whatever its `kind`, and returns its text or "error: "
// followed by the message.
std::string applied_text(std::string_view format, std::string_view kind, std::string_view text,
                         const std::vector<Value>& decisions) {
  std::vector<Value> surfaces{surface("body", kind, text)};
  auto out = apply_redactions(surfaces, decisions, format);
  if (!out) return "error: " + out.error().message;
  return out->texts[0];
}

std::string one(std::string_view format, std::string_view kind, std::string_view text, Value decision) {
  return applied_text(format, kind, text, std::vector<Value>{std::move(decision)});
}

TEST(RedactionApply, PlainTextSpans) {
  std::vector<Value> surfaces{surface("segment#1", "body", "call Ann now")};
  std::vector<Value> decisions{values_decision("e1", "hide", "Ann")};
  auto out = apply_redactions(surfaces, decisions, "txt");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->texts[0], "call [redacted] now");
  ASSERT_EQ(out->spans.size(), 1u);
  // Ends are exclusive. "call " is 5 characters, so "Ann" covers 5 to 8 in the source; the 10
  // characters of "[redacted]" then cover 5 to 15 in the output.
  EXPECT_EQ(out->spans[0], json(R"({"surface":"segment#1","start":5,"end":8,"output_start":5,"output_end":15,
                                   "category":"person","action":"hide","entity_id":"e1","value":"Ann"})"));
  EXPECT_FALSE(out->custom_replacement);
  EXPECT_TRUE(out->warnings.empty());
}

TEST(RedactionApply, NothingToProtect) {
  std::vector<Value> surfaces{surface("s", "body", "Ann")};
  // An empty list and a lone "keep" must behave alike: the text comes back as it was, with no span
  // recorded.
  for (const auto& decisions : {std::vector<Value>{}, std::vector<Value>{values_decision("e", "keep", "Ann")}}) {
    auto out = apply_redactions(surfaces, decisions, "md");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->texts[0], "Ann");
    EXPECT_TRUE(out->spans.empty());
  }
}

TEST(RedactionApply, Replacements) {
  // The plain text rows fix the matching: it respects case and ignores word ends, so "Ann" is
  // replaced inside "Anna" while "ann" stays. In "aaa" the value "aa" stands at 0 and at 1; the
  // two overlapping ranges merge into one replacement covering all three characters.
  struct Case {
    const char* format;
    // Matters under "md": a "body" gets Markdown escapes, as in "\\[redacted\\]", while a "title"
    // takes the replacement as it is.
    const char* kind;
    const char* text;
    // A blank custom text, an empty pseudonym and an unknown action such as "shred" all end as
    // "Redacted", so a matched value is not left standing for want of a replacement.
    Value decision;
    // In Markdown the replacement is fitted to where it lands. Inline code loses backticks and
    // tildes, and "Redacted" steps in if nothing remains. A mermaid graph gets underscores for
    // spaces and brackets, and a link target is percent-encoded, so "é" becomes its UTF-8 bytes
    // "%C3%A9". A range that takes in a delimiter or spans two regions is an error.
    const char* expected;
  } cases[] = {
      {"txt", "body", "Anna ann", values_decision("e", "hide", "Ann"), "[redacted]a ann"},
      {"txt", "body", "aaa", values_decision("e", "hide", "aa"), "[redacted]"},
      {"txt", "body", "x Ann", values_decision("e", "custom", "Ann", "", "a\nb"), "x a b"},
      {"txt", "body", "x Ann", values_decision("e", "custom", "Ann", "", " \t "), "x Redacted"},
      {"txt", "body", "x Ann", values_decision("e", "pseudonym", "Ann"), "x Redacted"},
      {"txt", "body", "x Ann", values_decision("e", "shred", "Ann"), "x Redacted"},
      {"md", "body", "x Ann", values_decision("e", "hide", "Ann"), "x \\[redacted\\]"},
      {"md", "body", "x Ann", values_decision("e", "pseudonym", "Ann", "J. Doe"), "x J\\. Doe"},
      {"md", "title", "x Ann", values_decision("e", "hide", "Ann"), "x [redacted]"},
      {"md", "body", "`Ann`", values_decision("e", "hide", "Ann"), "`[redacted]`"},
      {"md", "body", "`Ann`", values_decision("e", "pseudonym", "Ann", "a`b~c"), "`abc`"},
      {"md", "body", "`Ann`", values_decision("e", "custom", "Ann", "", "``"), "`Redacted`"},
      {"md", "body", "```mermaid\nAnn-->B\n```", values_decision("e", "pseudonym", "Ann", "Jane Doe"),
       "```mermaid\nJane_Doe-->B\n```"},
      {"md", "body", "```mermaid\nAnn-->B\n```", values_decision("e", "hide", "Ann"), "```mermaid\n_redacted_-->B\n```"},
      {"md", "body", "[x](Ann)", values_decision("e", "pseudonym", "Ann", "Jane Doe"), "[x](Jane%20Doe)"},
      {"md", "body", "[x](Ann)", values_decision("e", "pseudonym", "Ann", "é"), "[x](%C3%A9)"},
      {"md", "body", "```mermaid\nA[x\n```", values_decision("e", "hide", "A[x"),
       "error: A protected range includes Markdown or graph delimiters. Select the sensitive text inside the structure."},
      {"md", "body", "a `b`", values_decision("e", "hide", "`b"),
       "error: A protected range includes Markdown or graph delimiters. Select the sensitive text inside the structure."},
      {"md", "body", "a `b`", values_decision("e", "hide", "a `"),
       "error: A protected range crosses Markdown structure. Select the text inside each code, graph or link region "
       "separately."},
      {"md", "body", "```\nx\ny\n```", values_decision("e", "hide", "x\ny"),
       "error: A protected range crosses Markdown structure. Select the text inside each code, graph or link region "
       "separately."},
  };
  // The source text is printed with a mismatch to tell which row failed, and the remaining rows
  // still run.
  for (auto& c : cases) EXPECT_EQ(one(c.format, c.kind, c.text, c.decision), c.expected) << c.text;
}

TEST(RedactionApply, OverlapsMergeOnlyWithEqualReplacements) {
  // "Lee" at 4 to 7 lies within "Ann Lee" at 0 to 7. One asks for "[redacted]" and the other for
  // "P 1", so no single replacement fits and the call fails.
  EXPECT_EQ(applied_text("txt", "body", "Ann Lee", {values_decision("a", "hide", "Ann Lee"), values_decision("b", "pseudonym", "Lee", "P 1")}),
            "error: " + std::string(kOverlapText));
  // Touching ranges are replaced separately, even with different replacements.
  EXPECT_EQ(applied_text("txt", "body", "AnnLee", {values_decision("a", "hide", "Ann"), values_decision("b", "pseudonym", "Lee", "P 1")}),
            "[redacted]P 1");
  // The same ranges with equal replacements merge into one, so "[redacted]" appears once and not
  // twice.
  EXPECT_EQ(applied_text("txt", "body", "Ann Lee", {values_decision("a", "hide", "Ann Lee"), values_decision("b", "hide", "Lee")}),
            "[redacted]");
}

// Two items claiming the same value fail even though both would write "[redacted]", unlike the
// overlap of different values above. Excluding the occurrence from one item leaves a single owner
// and the call succeeds.
TEST(RedactionApply, SharedValuesConflictUnlessExcluded) {
  std::vector<Value> surfaces{surface("s", "body", "hello Ann")};
  std::vector<Value> decisions{values_decision("a", "hide", "Ann"), values_decision("b", "hide", "Ann")};
  auto out = apply_redactions(surfaces, decisions, "txt");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message,
            "The protected value \u2018" "Ann\u2019 belongs to multiple items. Choose specific occurrences or merge the "
            "items before previewing.");
  const std::u32string chars = chars_of("hello Ann");
  // "hello " is 6 characters, so the context window is taken around 6 to 9. The id has to be built
  // from the same key, category and value that the search uses, or the exclusion would match
  // nothing.
  const std::string id = occurrence_id("s", "person", "Ann", context_window(chars, 6, 9), 0);
  decisions[1]["excluded_occurrence_ids"] = Value::array({id});
  out = apply_redactions(surfaces, decisions, "txt");
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->texts[0], "hello [redacted]");
}

TEST(RedactionApply, OccurrenceScopeAndStaleChoices) {
  std::vector<Value> surfaces{surface("segment#1", "body", "Ann and Ann Lee")};
  const std::u32string chars = chars_of("Ann and Ann Lee");
  const std::string first = occurrence_id("segment#1", "person", "Ann", context_window(chars, 0, 3), 0);
  // Belongs to the namespace of "title", which no surface here has. Such an id is passed over
  // instead of being reported as stale.
  const std::string foreign = surface_namespace("title") + ":0123456789abcdef";
  Value decision{{"id", "e"}, {"action", "hide"}, {"category", "person"}, {"scope", "occurrences"},
                 {"values", Value::array({"Ann"})}, {"occurrence_ids", Value::array({first, foreign})}};
  auto out = apply_redactions(surfaces, std::vector<Value>{decision}, "txt");
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // Only the chosen "Ann" at 0 is hidden; the one at 8 has a different id and stays.
  EXPECT_EQ(out->texts[0], "[redacted] and Ann Lee");

  // Its namespace does count as present through "segment#1", but no occurrence has this id, and
  // that makes it stale.
  const std::string gone = surface_namespace("segment") + ":ffffffffffffffff";
  decision["occurrence_ids"].push_back(gone);
  out = apply_redactions(surfaces, std::vector<Value>{decision}, "txt");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message, "A protected occurrence (" + gone +
                                     ") changed or disappeared. Re-check, then explicitly remove or reselect this "
                                     "choice before previewing.");
  Value bare = decision;
  // An id without a namespace part cannot be set aside as belonging to another surface, so it
  // fails too.
  bare["occurrence_ids"] = Value::array({"nocolon"});
  EXPECT_FALSE(apply_redactions(surfaces, std::vector<Value>{bare}, "txt").has_value());

  Value no_action = decision;
  no_action.erase("action");
  std::vector<Value> list{decision, no_action, values_decision("v", "hide", "Ann")};
  auto stale = stale_occurrence_choices(surfaces, list);
  // Two entries for three decisions: `gone` is reported once for each occurrence decision, even
  // the one without an action. The foreign id adds nothing, and neither does the decision with
  // "values" scope.
  ASSERT_EQ(stale.size(), 2u);
  EXPECT_EQ(stale[0], (Value{{"entity_id", "e"}, {"occurrence_id", gone}, {"values", Value::array({"Ann"})}}));
  EXPECT_EQ(stale[1]["occurrence_id"], gone);
}

// A chosen occurrence whose value no surface holds any longer (the edited copy that showed it was
// undone) hides nothing and holds nothing back; while the value stands elsewhere it is stale.
TEST(RedactionApply, AChosenOccurrenceWhoseValueIsGoneIsNotStale) {
  const std::string gone = surface_namespace("segment") + ":ffffffffffffffff";
  struct Case {
    std::string text;
    bool stale;
  };
  // The first text holds another number, so the choice has lapsed. The second holds the value
  // itself. The third has a zero-width space inside the number and must still count as holding it.
  for (const auto& c : {Case{"Call 415 555 0132 today", false}, Case{"Call 415 555 0199 today", true},
                        Case{"Call 415 555 01\u200B99 today", true}}) {
    std::vector<Value> surfaces{surface("segment#1", "body", c.text)};
    Value decision{{"id", "e"}, {"action", "hide"}, {"category", "contact.phone"}, {"scope", "occurrences"},
                   {"values", Value::array({"415 555 0199"})}, {"occurrence_ids", Value::array({gone})}};
    const auto out = apply_redactions(surfaces, std::vector<Value>{decision}, "txt");
    EXPECT_EQ(out.has_value(), !c.stale) << c.text;
    if (out) {
      EXPECT_EQ(out->texts[0], c.text);
    }
    // The stale list has to agree with `apply_redactions`: one entry exactly where that call
    // fails.
    EXPECT_EQ(stale_occurrence_choices(surfaces, std::vector<Value>{decision}).size(), c.stale ? 1u : 0u) << c.text;
  }
}

// A value chosen everywhere is hidden where a character that shows nothing stands inside it.
TEST(RedactionApply, AValueWithACharacterThatShowsNothingInsideIsHiddenWhole) {
  // A zero-width space, a soft hyphen, a word joiner and a right-to-left mark, each placed inside
  // the address.
  for (const char* invisible : {"\u200B", "\u00AD", "\u2060", "\u200F"}) {
    std::vector<Value> surfaces{surface("segment#1", "body", std::string("write to maria.lo") + invisible + "pez@example.com.")};
    const auto out = apply_redactions(surfaces, std::vector<Value>{values_decision("v", "hide", "maria.lopez@example.com")}, "txt");
    ASSERT_TRUE(out.has_value()) << out.error().message;
    // The invisible character goes with the span, so no half of the address remains; the full stop
    // after it is not part of the value and stays.
    EXPECT_EQ(out->texts[0], "write to [redacted].");
  }
}

TEST(RedactionApply, ReplacementTextAndSurfacesJson) {
  // Tab, newline and carriage return each become a space, while the outer spaces and the trailing
  // control characters leave nothing behind.
  EXPECT_EQ(normalize_replacement_text(" a\tb\nc\rd\x01\x7f "), "a b c d");
  std::vector<Value> surfaces{surface("k", "body", "t")};
  // Fixes the compact form and member order; the review measures its size limit on this string.
  EXPECT_EQ(surfaces_json(surfaces), R"([{"key":"k","kind":"body","text":"t"}])");
}

}  // namespace
}  // namespace redaction

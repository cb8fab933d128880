// Section Markdown, citation parsing, document validation, item texts and point titles.
#include <gtest/gtest.h>

#include "summary_generation/citation_checks.h"
#include "summary_generation/section_markdown.h"

namespace summary_generation {
namespace {

using core::json::Value;

Value parse(const char* text) { return core::json::parse(text).value(); }

// A rendering error is recorded as a test failure and yields empty values, so the caller's
// comparisons can still run. A test that expects an error has to call render_sections_markdown
// itself.
std::pair<std::string, uint64_t> render(const char* sections) {
  auto out = render_sections_markdown(parse(sections));
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? std::pair{out->markdown, out->restated} : std::pair{std::string(), uint64_t{0}};
}

TEST(SectionsMarkdown, RepeatsAcrossAndWithinSections) {
  // The same item in sections 1 and 3: plain in 1, checkbox in 3, both with the union of citations.
  auto [md, restated] = render(R"([
    {"heading":"One","markdown":"Body one [S1]","actions":[{"text":"Send  the deck","source_ids":[3,7,7]}]},
    {"heading":"Two","markdown":"","actions":[{"text":"Other","verification":"unverified","source_ids":[9]}]},
    {"heading":"Three","markdown":"","actions":[{"text":"Send the deck","source_ids":[7,3]}]}])");
  // The two texts match although their spacing differs, and each is printed as it was written. The
  // ids 3, 7, 7 and 7, 3 merge into one sorted list without repeats. Section Two vanishes with its
  // heading, because its one action is unverified and it has no body.
  EXPECT_EQ(md, "## One\n\nBody one [S1]\n\n- Send  the deck [S3][S7]\n\n## Three\n\n- [ ] Send the deck [S3][S7]");
  EXPECT_EQ(restated, 1u);

  std::tie(md, restated) = render(R"([{"heading":"One","markdown":"","actions":[
    {"text":"Call Bob","source_ids":[2]},{"text":"Call Bob","source_ids":[2]}]}])");
  // Within one section the repeat is dropped altogether, and the item left keeps its checkbox
  // because no later section restates it.
  EXPECT_EQ(md, "## One\n\n- [ ] Call Bob [S2]");
  EXPECT_EQ(restated, 1u);

  std::tie(md, restated) = render(R"([
    {"heading":"One","markdown":"","actions":[{"text":"Call Bob"},{"text":"Call Bob"}]},
    {"heading":"Two","markdown":"","actions":[{"text":"Call Bob"},{"text":"call bob"}]}])");
  // Both rules at once: one repeat inside section One and one across the sections give 2. Matching
  // is case-sensitive, so "call bob" stays an item of its own.
  EXPECT_EQ(md, "## One\n\n- Call Bob\n\n## Two\n\n- [ ] Call Bob\n- [ ] call bob");
  EXPECT_EQ(restated, 2u);
}

TEST(SectionsMarkdown, PendingEmptyAndMissing) {
  auto [md, restated] = render(R"([
    {"heading":"One","empty":true,"items":[],"markdown":"hidden","actions":[
      {"text":"t","verification":"pending","pending_label":"Check *this*","acceptance_quote":"a*b_c\r\nnext"}]},
    {"heading":"Two","markdown":"  ","actions":[]}])");
  // The empty flag hides the section's markdown but not its pending action. That action shows its
  // label and quote instead of its text: the label keeps its own asterisks, while the quote is
  // escaped and its line break becomes one space. Section Two has only blanks, so its heading goes
  // too.
  EXPECT_EQ(md, "## One\n\n- **Check *this***: a\\*b\\_c next");
  EXPECT_EQ(restated, 0u);
  // An absent actions array is an error, unlike the empty one in section Two above, which is
  // accepted.
  auto missing = render_sections_markdown(parse(R"([{"heading":"One","markdown":"x"}])"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Section actions are missing");
}

TEST(Citations, ParsingTable) {
  const SourceIdSet allowed{7, 12};
  struct Case {
    const char* text;
    const char* error;  // nullptr: passes
    size_t count;
  };
  // Ids are compared as numbers: "+12" equals 12 and "007" equals 7, so the second row yields two
  // distinct ids from four markers. Anything that starts with "[S" is taken for a citation, even
  // "[Summary]". The long number is 2 to the power 64, one more than a 64-bit id can hold. In "[S7
  // then [S12]" a new bracket opens before the first closes, which makes the first incomplete.
  const Case cases[] = {
      {"no markers", nullptr, 0},
      {"a [S12] b [S12] [S+12] [S007]", nullptr, 2},
      {"[S-1]", "A citation does not contain a numeric ID", 0},
      {"[S]", "A citation does not contain a numeric ID", 0},
      {"[S12a]", "A citation does not contain a numeric ID", 0},
      {"[S18446744073709551616]", "A citation does not contain a numeric ID", 0},
      {"[Summary]", "A citation does not contain a numeric ID", 0},
      {"end [S12", "A citation is incomplete", 0},
      {"[S7 then [S12]", "A citation is incomplete", 0},
      {"[S3]", "Citation [S3] is not in this source", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_citations(c.text, allowed);
    if (c.error) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().message;
      EXPECT_EQ(got->size(), c.count) << c.text;
    }
  }
  // The message prints the parsed number, 7, without its leading zeros, and an empty set of
  // allowed ids rejects a valid marker.
  EXPECT_EQ(parse_citations("[S007]", {}).error().message, "Citation [S7] is not in this source");
}

// A passing two-section document; each case breaks one rule.
Value good_document() {
  // The two sections meet the evidence rule in different ways: the first by a marker in its
  // markdown, the second by the source_ids of its action.
  return parse(R"({"title":"Weekly sync","sections":[
    {"index":0,"heading":"Decisions","empty":false,"markdown":"Budget approved [S1]","actions":[]},
    {"index":1,"heading":"Next","empty":false,"markdown":"","actions":[{"text":"Send deck","source_ids":[2]}]}]})");
}

TEST(ValidateDocument, FirstBrokenRuleTable) {
  const SourceIdSet allowed{1, 2, 3};
  EXPECT_EQ(validate_document(good_document(), 2, allowed), std::nullopt);
  struct Case {
    const char* pointer;
    const char* json;
    const char* message;
  };
  // An index must be an integer, so 0.0 fails although it equals 0. The last row shows that
  // evidence is required per section: the second section is still cited, yet the first fails once
  // its marker is gone.
  const Case cases[] = {
      {"/title", R"("   ")", "Document title is missing or too long"},
      {"/sections", R"({})", "Document sections are missing"},
      {"/sections/0/index", "0.0", "Section indexes or headings are invalid"},
      {"/sections/0/heading", R"("a\nb")", "Section indexes or headings are invalid"},
      {"/sections/0/empty", "null", "Section empty metadata is missing"},
      {"/sections/0/markdown", "3", "A section body is missing"},
      {"/sections/0/markdown", R"("- [ ] x [S1]")", "Put explicit actions in the actions array; never put checkbox markup in markdown"},
      {"/sections/0/markdown", R"("x [S9]")", "Citation [S9] is not in this source"},
      {"/sections/0/empty", "true", "An empty section cannot contain cited content; mark it nonempty to preserve its evidence"},
      {"/sections/0/actions", "null", "Section actions are missing"},
      {"/sections/1/empty", "true", "An empty section cannot contain actions"},
      {"/sections/0/markdown", R"(" ")", "A section needs a body or explicit actions"},
      {"/sections/1/actions/0/text", R"("")", "Action text is missing"},
      {"/sections/1/actions/0/text", R"("- Send deck")", "Action text must be one line without list prefixes, checkbox markup or inline citations; use source_ids for citations"},
      {"/sections/1/actions/0/text", R"("Send deck [S2]")", "Action text must be one line without list prefixes, checkbox markup or inline citations; use source_ids for citations"},
      {"/sections/1/actions/0/source_ids", "[]", "An action must cite its original source IDs"},
      {"/sections/1/actions/0/source_ids", "[9]", "Correction evidence refers to unavailable source 9"},
      {"/sections/0/markdown", R"("Budget approved")", "A substantive section must cite original evidence"},
  };
  for (const auto& c : cases) {
    Value doc = good_document();
    // The pointer replaces one value in a fresh copy, so no row inherits the damage of another.
    doc[Value::json_pointer(c.pointer)] = parse(c.json);
    EXPECT_EQ(validate_document(doc, 2, allowed), std::optional<std::string>(c.message)) << c.pointer << " = " << c.json;
  }
  // The expected number of sections is the caller's, so a document that is otherwise valid fails
  // when three are wanted.
  EXPECT_EQ(validate_document(good_document(), 3, allowed), "Required sections are missing");
  Value title = good_document();
  title["title"] = std::string(200, 'a');
  EXPECT_EQ(validate_document(title, 2, allowed), std::nullopt);
  // The length is taken before trimming: 200 characters pass, and a trailing space makes 201,
  // which fails.
  title["title"] = std::string(200, 'a') + " ";
  EXPECT_EQ(validate_document(title, 2, allowed), "Document title is missing or too long");
  // With zero sections expected and none given, no section rule can fail, so the check on the
  // document as a whole is what reports the missing evidence.
  EXPECT_EQ(validate_document(parse(R"({"title":"T","sections":[]})"), 0, allowed), "The document contains no source citations");
}

TEST(ValidateDocument, UncitedActionsAndEmptySections) {
  const SourceIdSet allowed{1, 2};
  Value doc = good_document();
  // Marking an action "uncited" lifts its need for source_ids, and the section then passes without
  // evidence of its own.
  doc["sections"][1]["actions"][0] = parse(R"({"text":"Send deck","verification":"uncited"})");
  EXPECT_EQ(validate_document(doc, 2, allowed), std::nullopt);
  doc = good_document();
  // An empty section may carry a sentence, provided it cites nothing.
  doc["sections"][1] = parse(R"({"index":1,"heading":"Next","empty":true,"markdown":"Nothing came up","actions":[]})");
  EXPECT_EQ(validate_document(doc, 2, allowed), std::nullopt);
  doc["sections"][1]["markdown"] = "";
  // Items contradict the empty flag: with no body to go with them the section fails, while an
  // empty items array is as good as none.
  doc["sections"][1]["items"] = parse(R"([{"statement":"x"}])");
  EXPECT_EQ(validate_document(doc, 2, allowed), "A section needs a body or explicit actions");
  doc["sections"][1]["items"] = Value::array();
  EXPECT_EQ(validate_document(doc, 2, allowed), std::nullopt);
}

TEST(ActionItemText, Table) {
  struct Case {
    const char* item;
    const char* result;
  };
  // Qualifications must be present but may be an empty string, in which case the dash is left out
  // too. A statement that is itself JSON text is refused as unusable, and citations or checkbox
  // markup are refused rather than stripped.
  const Case cases[] = {
      {R"({"statement":" Send the deck ","qualifications":""})", "Send the deck"},
      {R"({"statement":"Send the deck","qualifications":"  by Friday "})", "Send the deck — by Friday"},
      {R"({"statement":"发送预算","qualifications":"周五前"})", "发送预算 — 周五前"},
      {R"({"statement":"{\"a\":1}","qualifications":""})", "error: Item statement has no usable generated content"},
      {R"({"statement":"Send the deck"})", "error: Item qualifications are missing"},
      {R"({"statement":"Send [S3] deck","qualifications":""})",
       "error: Item text must be one paragraph without internal citations or task markup"},
      {R"({"statement":"[ ] Send deck","qualifications":""})",
       "error: Item text must be one paragraph without internal citations or task markup"},
  };
  for (const auto& c : cases) {
    auto got = action_item_text(parse(c.item));
    EXPECT_EQ(got ? *got : "error: " + got.error().message, c.result) << c.item;
  }
}

TEST(PointTitles, RepeatsGetAFactOrANumber) {
  std::vector<Value> points = {
      parse(R"({"point":"Budget","detail":"Approved at 5%"})"),
      parse(R"({"point":"Topic: Budget","detail":"Raised to 7% by Anna"})"),
      parse(R"({"point":"Budget","detail":"plain words"})"),
      parse(R"({"point":"Budget","detail":"plain words"})"),
      parse(R"({"point":"  ","detail":"x"})"),
  };
  // Titles are changed in place. "Topic: Budget" counts as a repeat of "Budget" and takes the 7%
  // from its detail. The next two details hold no such fact, so a number is added; here it equals
  // both the place among the repeats and the place in the list.
  disambiguate_point_titles(points);
  // The first holder of a title keeps it unchanged, even though its detail has a figure, 5%, that
  // could have been added.
  EXPECT_EQ(points[0]["point"], "Budget");
  EXPECT_EQ(points[1]["point"], "Topic: Budget — 7%");
  EXPECT_EQ(points[2]["point"], "Budget (3)");
  EXPECT_EQ(points[3]["point"], "Budget (4)");
  // A blank title is left exactly as it was, with no fact or number added.
  EXPECT_EQ(points[4]["point"], "  ");
}

}  // namespace
}  // namespace summary_generation

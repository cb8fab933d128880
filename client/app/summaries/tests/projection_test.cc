// The body projection, the visual blocks and the reading view over small stored documents.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "summaries/body_markdown.h"
#include "summaries/markdown_render.h"
#include "summaries/reading_view.h"
#include "summaries/visual_markdown.h"
#include "testing/json.h"

namespace summaries {
namespace projection_test {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

TEST(VisualMarkdown, RendersEachKind) {
  // An unknown kind still yields its title and sources. Of the ids, the string "4" and the
  // negative -1 are dropped. The visual's own source_ids are printed although the last argument is
  // false; that flag governs the ids of single items.
  EXPECT_EQ(render_visual_markdown(j(R"({"kind":"other","title":"T [S1]","source_ids":[3,"4",-1,5]})"), "en", false),
            "**T**\n\n\n[S3][S5]\n");
  // A card with a lead becomes stacked paragraphs, one without a lead becomes a list item. Markers
  // written inside the text are removed and the item's source_ids printed instead, so "t [S2]"
  // with id 1 ends in [S1].
  const Value cards = j(R"({"kind":"cards","items":[
      {"label":"Pl*an","lead":"Lead","text":"Text","source_ids":[3,5]},
      {"label":"x","lead":"L","omit_label":true},
      {"label":"a*b [S1]","text":"t [S2]","source_ids":[1]}]})");
  EXPECT_EQ(render_visual_markdown(cards, "en", true),
            "**Pl\\*an**\n\nLead\n\nText [S3] [S5]\n\nL\n\n- **a*b**: t [S1]\n");
  // A row item replaces the second cell of its row with lead and text: "2" becomes "Risk Budget".
  // The second row has one cell, so its lead "N" appears nowhere. Rows are neither padded nor cut
  // to the two headers.
  const Value table = j(R"({"kind":"table","headers":["A","B|C"],"rows":[["1","2","3"],["x"]],
      "row_items":[{"lead":"Risk","text":"Budget [S2]","source_ids":[2]},{"lead":"N"}]})");
  EXPECT_EQ(render_visual_markdown(table, "en", false), "| A | B\\|C |\n| --- | --- |\n| 1 | Risk Budget | 3 |\n| x |\n");
  // Without headers no table is printed, only the title.
  EXPECT_EQ(render_visual_markdown(j(R"({"kind":"table","title":"T","rows":[["a"]]})"), "en", false), "**T**\n\n");
  // An edge to an id that no node has prints the id itself, here z. Node c is on no edge and would
  // be lost if it were not listed as standalone.
  const Value graph = j(R"({"kind":"graph","nodes":[{"id":"a","text":"A"},{"id":"b","text":"B"},{"id":"c","text":"C"}],
      "edges":[{"from":"a","to":"b","relation":"leads"},{"from":"a","to":"z","relation":"r","label":"L"}]})");
  EXPECT_EQ(render_visual_markdown(graph, "en", false),
            "- A \u2192 B (leads)\n- A \u2192 z (r: L)\n- C (standalone)\n");
  // With this reading_projection the nodes become numbered steps, each followed by its outgoing
  // edges. The unknown target 9 leaves an empty name here, whereas the plain graph prints the id.
  const Value steps = j(R"({"kind":"graph","reading_projection":"complete-summary-step-items",
      "nodes":[{"id":1,"text":"S1","detail":"D","source_ids":[4]},{"id":2,"text":"S2","detail":"E"}],
      "edges":[{"from":1,"to":2,"relation":"then"},{"from":1,"to":9,"relation":"x"}]})");
  EXPECT_EQ(render_visual_markdown(steps, "en", true),
            "1. **S1**: D [S4]\n\n   \u2192 2 (then)\n\n   \u2192  (x)\n\n2. **S2**: E\n\n");
  // The excerpt's detail is quoted and escaped line by line, with \r\n read as one line end.
  const Value excerpt = j(R"({"kind":"graph","note":"ctx*","nodes":[{"id":"a","text":"A","source_excerpt":true,
      "detail":"l1\r\nl*2\n"}]})");
  const std::string ex = render_visual_markdown(excerpt, "en", false);
  EXPECT_NE(ex.find("> l1\n> l\\*2\n"), std::string::npos) << ex;
  EXPECT_NE(ex.find("\n**Process context from summary**: ctx\\*\n"), std::string::npos) << ex;
  // The condition holds nothing but a source marker, so once that is removed no condition is
  // printed.
  EXPECT_EQ(render_visual_markdown(j(R"({"kind":"timeline","items":[{"time":"10:05","text":"Kick-off","condition":"[S1]",
      "source_ids":[1]}]})"), "en", false),
            "- 10:05 \u2014 Kick-off\n");
}

TEST(TaskRows, ComeOutOfTheBodyAsTableRows) {
  // A line indented by four spaces right after a paragraph continues it and is read as a task;
  // after a blank line the same indent makes it code, which stays. Source ids come out sorted:
  // [S5] [S3] gives {3, 5}.
  const ExtractedTasks t = extract_task_rows(
      "## Done\n- [x] Ship it [S5] [S3]\n## Next\n- [ ] Call [S2] Bob [S7]\n  continued\n```\n- [ ] fenced\n```\n"
      "para\n    - [ ] lazy\n\n    - [ ] code\n");
  ASSERT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.rows[0], (TaskRow{true, "Ship it", {3, 5}}));
  EXPECT_EQ(t.rows[1], (TaskRow{false, "lazy", {}}));
  // Extracted lines are overwritten with as many spaces, so offsets into the body still hold: the
  // 23 characters of the first task leave 23 blanks. "## Done" is blanked too because nothing is
  // left under it, while "## Next" keeps its content.
  EXPECT_EQ(t.body,
            "       \n                       \n## Next\n- [ ] Call [S2] Bob [S7]\n  continued\n```\n- [ ] fenced\n```\n"
            "para\n              \n\n    - [ ] code\n");
  // A four-backtick fence is closed by neither three backticks nor four followed by text.
  EXPECT_TRUE(extract_task_rows("````\n```\n- [ ] a\n```` x\n- [ ] b\n````\n").rows.empty());
}

Value structured(std::string_view extra) {
  Value d = j(R"({"template_id":"general-summary","title":"T","markdown":"## Key discussion\n\nBody text",
      "source_segments":[{"id":4,"start":65,"text":"go"}],
      "structure":{"version":3,"cards":[{"title":"Plan","points":[{"text":"Ship v2","source_ids":[4]}]}],
                   "key_points":[{"detail":"Budget | ok [S4]","source_ids":[4]}]}})");
  Value more = j(extra);
  // Members of extra replace whole top-level members; nothing is merged inside them.
  for (auto it = more.begin(); it != more.end(); ++it) d[it.key()] = it.value();
  return d;
}

TEST(BodyMarkdown, AStructuredDocumentIsLaidOutFromItsRecord) {
  const std::string body = summary_body_markdown(structured("{}"), "en", false);
  // The text comes from structure, so "Body text" from the markdown does not appear. The [S4]
  // written in the detail moves to the Source column.
  EXPECT_EQ(body,
            "## Overview\n\n### Plan\n\nShip v2\n\n## Key discussion\n\n| Details | Source |\n| --- | --- |\n"
            "| Budget \\| ok | [S4] |\n\n## Action items\n\nNo action items were identified.")
      << body;
  // The language recorded in the document wins over the "en" argument.
  const std::string ru = summary_body_markdown(structured(R"({"provenance":{"language":"ru"}})"), "en", false);
  EXPECT_NE(ru.find("## Ключевое обсуждение"), std::string::npos) << ru;
  EXPECT_NE(summary_body_markdown(structured("{}"), "en", true).find("Ship v2 [S4]"), std::string::npos);
}

TEST(BodyMarkdown, TaskLinesBecomeTheActionTable) {
  // The structure is stale, so the layout starts from the markdown. Owner and due date come from
  // the recorded action with the same text and source id, and the segment's start of 65 seconds is
  // shown as 00:01:05.
  Value d = j(R"({"markdown":"## Tasks\n- [x] Call Bob [S4]\n","structure":{"version":2,"stale":true},
      "source_segments":[{"id":4,"start":65,"text":"go"}],
      "provenance":{"document_sections":[{"actions":[{"text":"Call Bob","source_ids":[4],
        "verification":"source_matched","metadata":{"owner":{"text":"Ann"},"due":{"text":"Fri"}}}]}]}})");
  const std::string body = summary_body_markdown(d, "en", false);
  EXPECT_EQ(body,
            "## Action items\n\n| Item | Owner | Due | Source |\n| --- | --- | --- | --- |\n"
            "| \u2611 Call Bob | Ann | Fri | 00:01:05 [S4] |")
      << body;
  // Owner and due date are shown only for a source_matched action; otherwise the table says they
  // are not specified.
  d["provenance"]["document_sections"][0]["actions"][0]["verification"] = "unverified";
  EXPECT_NE(summary_body_markdown(d, "en", false).find("| Not specified | Not specified |"), std::string::npos);
}

Value with_visual() {
  // The budget statement stands in the markdown, in the section's item and on the card, with
  // source id 2 each time. "Other text" belongs to no item, so it must survive every projection.
  return j(R"({"markdown":"## Plan\n\n**Budget**: We cut costs [S2]\n\nOther text",
      "provenance":{"document_sections":[{"index":0,"heading":"Plan",
        "markdown":"**Budget**: We cut costs [S2]",
        "items":[{"label":"Budget","statement":"We cut costs","qualifications":"","source_ids":[2]}]}]},
      "presentation":{"visuals":[{"kind":"cards","section_index":0,"source_ids":[2],
        "items":[{"label":"Budget","text":"We cut costs"}]}]}})");
}

TEST(ReadingView, MatchesParagraphsWithTheVisualsThatShowThem) {
  const Value view = build_reading_view(with_visual());
  // Only the paragraph that matches a recorded item is listed; "Other text" is not.
  ASSERT_EQ(view["paragraphs"].size(), 1u);
  EXPECT_EQ(view["paragraphs"][0]["original"], "**Budget**: We cut costs [S2]");
  EXPECT_EQ(view["paragraphs"][0]["covered"], true);
  EXPECT_EQ(view["visuals"][0]["items"][0]["lead"], "We cut costs");
  EXPECT_EQ(view["overview_index"], 0);
  // A visual missing one of the item's ids covers nothing.
  Value other = with_visual();
  other["presentation"]["visuals"][0]["source_ids"] = Value::array();
  EXPECT_EQ(build_reading_view(other)["paragraphs"][0]["covered"], false);
  EXPECT_EQ(build_reading_view(j(R"({"structure":{"version":1}})")).dump(),
            R"({"paragraphs":[],"version":1,"visuals":[]})");
  Value kinds = j(R"({"presentation":{"visuals":[{"kind":"graph"},{"kind":"table"},{"kind":"cards"}]}})");
  // Cards are chosen ahead of the graph and the table that precede them, so the index is not
  // simply the first visual.
  EXPECT_EQ(build_reading_view(kinds)["overview_index"], 2);
  EXPECT_TRUE(build_reading_view(j(R"({"presentation":{"visuals":[{"kind":"x"}]}})"))["overview_index"].is_null());
}

TEST(BodyMarkdown, BoundVisualsReplaceTheParagraphsTheyCover) {
  // The visual is printed ahead of its section's heading, and only blank lines remain where the
  // covered paragraph stood.
  EXPECT_EQ(summary_body_markdown(with_visual(), "en", false),
            "**Budget**\n\nWe cut costs\n\n\n[S2]\n\n\n## Plan\n\n\n\nOther text");
  // An edited document without a reconciliation binds nothing: visuals first, all the text after.
  Value edited = with_visual();
  edited["edited"] = true;
  EXPECT_EQ(summary_body_markdown(edited, "en", false),
            "**Budget**\n\nWe cut costs\n\n\n[S2]\n\n\n## Plan\n\n**Budget**: We cut costs [S2]\n\nOther text");
}

// A visual binds to its section under a heading in any script, trailing blanks of the heading line
// ignored; the exported notes then show the visual in place of the paragraph it covers.
TEST(BodyMarkdown, VisualsBindUnderHeadingsOfEveryScript) {
  // In UTF-8 the last byte of the three non-Latin headings is 0x85 or 0xA0, which are white space
  // in Latin-1. A trim that tested single bytes that way would cut the last character, and the
  // heading would no longer match.
  for (const char* heading : {"Plan", "Задачах", "学习", "国内"}) {
    Value doc = with_visual();
    // Only the markdown gets the trailing space and tab; the recorded heading on the next line has
    // none.
    doc["markdown"] = fmt::format("## {} \t\n\n**Budget**: We cut costs [S2]\n\nOther text", heading);
    doc["provenance"]["document_sections"][0]["heading"] = heading;
    auto exported = export_summary_text(doc, "md", false, "en");
    ASSERT_TRUE(exported) << exported.error().message;
    // Both checks are needed: the paragraph would also be absent if the export had lost the whole
    // section.
    EXPECT_EQ(exported->find("**Budget**: We cut costs"), std::string::npos) << heading << "\n" << *exported;
    EXPECT_NE(exported->find("**Budget**\n\nWe cut costs"), std::string::npos) << heading << "\n" << *exported;
  }
}

}  // namespace projection_test
}  // namespace summaries

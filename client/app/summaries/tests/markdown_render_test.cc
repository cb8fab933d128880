/*
 * Fixes the exact text of a rendered summary, both as an export and as passages for lookup. The
 * renderer turns markers such as [S3] into numbered footnotes with a quoted sources section, or
 * drops them when sources are off. The cases concentrate on where a marker must be left alone,
 * such as code, HTML, links and definitions. The later tests check the scanning helpers directly
 * and then the whole scan on very large input.
 */
#include "summaries/markdown_render.h"

#include <gtest/gtest.h>

#include "locale/catalogue.h"
#include "testing/json.h"

namespace summaries {
namespace markdown_render_test {

using core::json::Value;

Value j(std::string_view text) { return vtest::json(text); }

Value doc(std::string markdown, Value segments = Value::array()) {
  return Value{{"title", "Sync"}, {"markdown", std::move(markdown)}, {"source_segments", std::move(segments)}};
}

// The body between the title block and the final line feed.
std::string body_of(const Value& document, bool sources) {
  // `sources_at` is where the sources begin, or the text's end without any. For "Plain notes." the
  // text has 21 characters and the head 8, so 21 - 8 - 1 = 12 drops just the final line feed.
  const std::string text = render_markdown(document, sources, "en").text;
  const std::string head = "# Sync\n\n";
  EXPECT_TRUE(text.starts_with(head)) << text;
  const size_t split = render_markdown(document, sources, "en").sources_at;
  return text.substr(head.size(), split - head.size() - 1);
}

TEST(RenderMarkdown, ABodyWithoutCitationsHasNoSourcesSection) {
  const Value d = doc("Plain notes.");
  const RenderedMarkdown r = render_markdown(d, true, "en");
  EXPECT_EQ(r.text, "# Sync\n\nPlain notes.\n");
  EXPECT_EQ(r.sources_at, r.text.size());
  EXPECT_EQ(render_markdown_owned(d, true, "en").sources, "");
  // A missing title gets the localized default, while an empty one is kept as an empty heading.
  EXPECT_EQ(render_markdown(Value{{"markdown", "x"}}, false, "en").text, "# Summary\n\nx\n");
  EXPECT_EQ(render_markdown(Value{{"title", ""}, {"markdown", "x"}}, false, "en").text, "# \n\nx\n");
}

// One body with its expected rendering for both settings of the sources switch.
struct Case {
  const char* body;
  const char* with_sources;
  const char* without_sources;
};

TEST(RenderMarkdown, CitationMarkersBecomeFootnotesOrGoAway) {
  // Footnotes are numbered by first use, and a repeated segment shares its number. Numbers the
  // body already uses are skipped: with [^2] and [^3] present, three new citations get 1, 4 and 5.
  // In a segment link the target counts, not the label, so [S3](#segment-5) cites 5 and shares
  // [^1] with [S5]. A link with other text keeps that text before the footnote. [S3][ref] is
  // converted just when no definition of ref exists, since otherwise it is a real link. A number
  // too large for 64 bits is left as text.
  const Case cases[] = {
      {"We ship Friday [S3].", "We ship Friday [^1].", "We ship Friday."},
      {"(see [S3])", "(see [^1])", "(see )"},
      {"two  [S3].", "two  [^1].", "two  ."},
      {"[S3] and [S4] and [S3]", "[^1] and [^2] and [^1]", " and and"},
      {"Has [^1] then [S3]", "Has [^1] then [^2]", "Has [^1] then"},
      {"[^2] [^3] [S1] [S2] [S3]", "[^2] [^3] [^1] [^4] [^5]", "[^2] [^3]"},
      {"`[S3]` and ``a [S3] b``", "`[S3]` and ``a [S3] b``", "`[S3]` and ``a [S3] b``"},
      {"```\n[S3]\n```\n[S3]", "```\n[S3]\n```\n[^1]", "```\n[S3]\n```\n"},
      {"~~~\n[S3]\n~~~", "~~~\n[S3]\n~~~", "~~~\n[S3]\n~~~"},
      {"> ```\n> [S3]\n> ```", "> ```\n> [S3]\n> ```", "> ```\n> [S3]\n> ```"},
      {"- ```\n  [S3]\n  ```", "- ```\n  [S3]\n  ```", "- ```\n  [S3]\n  ```"},
      {"    code [S3]", "    code [S3]", "    code [S3]"},
      {"\tcode [S3]", "\tcode [S3]", "\tcode [S3]"},
      {"    - item [S3]", "    - item [S3]", "    - item [S3]"},
      {"<!-- [S3] -->", "<!-- [S3] -->", "<!-- [S3] -->"},
      {"<!--> [S3]", "<!--> [^1]", "<!-->"},
      {"<pre>[S3]</PRE> [S4]", "<pre>[S3]</PRE> [^1]", "<pre>[S3]</PRE>"},
      {"\\[S3]", "\\[S3]", "\\[S3]"},
      {"![S3](x.png) ![S3]", "![S3](x.png) ![S3]", "![S3](x.png) ![S3]"},
      {"[S3](#segment-3)", "[^1]", ""},
      {"[S3](#segment-5) [S5]", "[^1] [^1]", ""},
      {"[the plan](segment:7)", "the plan[^1]", "the plan"},
      {"[x](<#source-2>)", "x[^1]", "x"},
      {"[S3](#intro)", "[S3](#intro)", "[S3](#intro)"},
      {"[S3]( no close", "[S3]( no close", "[S3]( no close"},
      {"[a [S3] link](http://x)", "[a [S3] link](http://x)", "[a [S3] link](http://x)"},
      {"[see [S3] here]", "[see [S3] here]", "[see [S3] here]"},
      {"[S3][ref]", "[^1][ref]", "[ref]"},
      {"[S3][ref]\n\n[ref]: http://x", "[S3][ref]\n\n[ref]: http://x", "[S3][ref]\n\n[ref]: http://x"},
      {"[S3]: http://x\n\nSee [S3].", "[S3]: http://x\n\nSee [S3].", "[S3]: http://x\n\nSee [S3]."},
      {"[S99999999999999999999]", "[S99999999999999999999]", "[S99999999999999999999]"},
      {"a <b>[S1]</b>", "a <b>[^1]</b>", "a <b></b>"},
      {"<http://x/[S1]>", "<http://x/[S1]>", "<http://x/[S1]>"},
  };
  // Both settings run on the same body, so a construct that protects its marker must protect it in
  // either mode. When markers are dropped, a single blank before one goes too at the end of a
  // sentence, but the double blank in "two  [S3]." stays.
  for (const Case& c : cases) {
    EXPECT_EQ(body_of(doc(c.body), true), c.with_sources) << c.body;
    EXPECT_EQ(body_of(doc(c.body), false), c.without_sources) << c.body;
  }
}

TEST(RenderMarkdown, TheSourcesSectionQuotesEachCitedSegmentOnce) {
  // Each segment after the first two carries one defect or limit: a negative start, a start given
  // as a string, an end equal to the start, a start of 100 hours and a blank text. An unusable
  // start costs just the time, but a blank text makes the source count as unavailable.
  const Value segments = j(R"([
    {"id":3,"speaker":"SPEAKER_0","start":65.4,"end":72,"text":"We agreed.\r\nShip *it*\n"},
    {"id":4,"speaker":"a_b","start":3725,"text":"Second"},
    {"id":5,"start":-1,"text":"Bad time"},
    {"id":6,"start":"1","end":9,"text":"String time"},
    {"id":8,"start":10,"end":10,"text":"Same end"},
    {"id":9,"start":360000,"text":"Long"},
    {"id":7,"text":"   "}
  ])");
  // Segment 7 is cited before 8 and 9 although it comes last in the array, so the numbers must
  // follow the body. S12 is not in the array and still gets a footnote.
  Value d = doc("A [S3] b [S4] c [S3] d [S5] e [S6] f [S7] g [S8] h [S9] i [S12]", segments);
  d["speaker_names"] = Value{{"SPEAKER_0", "Ann"}};
  const OwnedMarkdown owned = render_markdown_owned(d, true, "en");
  EXPECT_EQ(owned.body, "# Sync\n\nA [^1] b [^2] c [^1] d [^3] e [^4] f [^5] g [^6] h [^7] i [^8]\n");
  // 65.4 and 72 seconds print as 00:01:05 and 00:01:12. The end of segment 8 is left out because
  // it equals the start. CRLF becomes a plain line break, and speaker names are escaped like the
  // quotes, as in a\_b.
  EXPECT_EQ(owned.sources,
            "\n## Sources\n\n"
            "[^1]: 00:01:05\u201300:01:12 \u00B7 Ann\n\n    > We agreed.\n    > Ship \\*it\\*\n\n"
            "[^2]: 01:02:05 \u00B7 a\\_b\n\n    > Second\n\n"
            "[^3]: Timestamp unavailable\n\n    > Bad time\n\n"
            "[^4]: Timestamp unavailable\n\n    > String time\n\n"
            "[^5]: Original source unavailable for this saved summary (segment S7).\n\n"
            "[^6]: 00:00:10\n\n    > Same end\n\n"
            "[^7]: 100:00:00\n\n    > Long\n\n"
            "[^8]: Original source unavailable for this saved summary (segment S12).\n\n");
}

TEST(RenderMarkdown, LabelsAndSpeakersFollowTheLocales) {
  // Just the standalone SPEAKER_1 may be renamed; the other two have a letter attached and must
  // survive.
  Value d = doc("SPEAKER_1 said [S1]. xSPEAKER_1 SPEAKER_1a", j(R"([{"id":1,"text":"好的，我们周五发布"}])"));
  const RenderedMarkdown r = render_markdown(d, true, "zh-CN");
  // Takes the expected label from the catalogue, so a changed translation does not break the test.
  // The shown number is one above the id: SPEAKER_1 is speaker 2.
  const std::string label = locale::translate_with("zh-CN", "speakers.defaultLabel", {{"n", "2"}});
  EXPECT_NE(r.text.find(label + " said [^1]. xSPEAKER_1 SPEAKER_1a"), std::string::npos) << r.text;
  EXPECT_NE(r.text.find("## 来源"), std::string::npos) << r.text;
  d["provenance"] = Value{{"speaker_label_locale", "en"}};
  EXPECT_NE(render_markdown(d, false, "en").text.find("Speaker 2 said."), std::string::npos);
}

TEST(ExportSummaryText, OnlyLowerCaseMdIsSupported) {
  auto md = export_summary_text(doc("x"), "md", false, "en");
  ASSERT_TRUE(md);
  EXPECT_EQ(*md, "# Sync\n\nx\n");
  // The format name is compared exactly, so even "MD" is refused.
  for (const char* f : {"MD", "txt", "", "pdf"}) {
    auto refused = export_summary_text(doc("x"), f, false, "en");
    ASSERT_FALSE(refused) << f;
    EXPECT_EQ(refused.error().message, "This export format is not supported");
  }
}

TEST(SummaryPassages, CitedLinesCarryTheirHeadingAndIds) {
  {
    // Without citations the body stays one passage; its heading line is left out but the blank
    // line after it is kept.
    const auto p = render_markdown_with_sources(doc("## Plan\n\none\ntwo\nthree"), "en", 900);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].text, "\none\ntwo\nthree");
    EXPECT_TRUE(p[0].source_ids.empty());
  }
  {
    // A cited line is cut out as its own passage under its nearest heading, and the uncited text
    // around it forms separate ones. Ids keep the order of first mention without repeats: 4, 2, 4
    // gives 4, 2.
    const auto p = render_markdown_with_sources(doc("intro\n## Plan\n\nShip it [S4] [S2] [S4].\nafter"), "en", 900);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].text, "intro\n");
    EXPECT_EQ(p[1].text, "## Plan\nShip it.");
    EXPECT_EQ(p[1].source_ids, (std::vector<uint64_t>{4, 2}));
    EXPECT_EQ(p[2].text, "after");
  }
  {
    // With no section heading above it, the first cited line gets the document title as its
    // heading.
    const auto p = render_markdown_with_sources(doc("A [S1]\nB [S2]"), "en", 900);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0].text, "# Sync\nA");
    EXPECT_EQ(p[0].source_ids, std::vector<uint64_t>{1});
    EXPECT_EQ(p[1].source_ids, std::vector<uint64_t>{2});
  }
  {
    // The heading line counts toward the limit of 900: 7 + 2000 = 2007 characters make pieces of
    // 900, 900 and 207. Each piece keeps the id, so none loses its source.
    const auto p = render_markdown_with_sources(doc(std::string(2000, 'x') + " [S1]"), "en", 900);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].text.size(), 900u);
    EXPECT_EQ(p[1].text.size(), 900u);
    EXPECT_EQ(p[2].text.size(), std::string("# Sync\n").size() + 2000 - 1800);
    for (const auto& piece : p) EXPECT_EQ(piece.source_ids, std::vector<uint64_t>{1});
  }
  {
    // An empty body still yields a passage, so the title can be found.
    const auto p = render_markdown_with_sources(doc(""), "en", 900);
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].text, "# Sync");
  }
}

TEST(CitationScanPieces, ReadTheirSyntax) {
  // Blanks and angle brackets around a target are accepted, as Markdown allows <...> there.
  EXPECT_EQ(parse_segment_link(" <segment:7> "), 7u);
  EXPECT_EQ(parse_segment_link("#segment-12"), 12u);
  EXPECT_EQ(parse_segment_link("#source-0"), 0u);
  // The whole rest must be digits that fit 64 bits; "1a" is refused, not read as 1.
  for (const char* bad : {"<", "segment:", "segment:1a", "#segment12", "segment:99999999999999999999", "#intro"})
    EXPECT_EQ(parse_segment_link(bad), std::nullopt) << bad;
  EXPECT_TRUE(is_source_label("S0"));
  EXPECT_FALSE(is_source_label("S"));
  EXPECT_FALSE(is_source_label("s1"));
  EXPECT_FALSE(is_source_label("S1 "));
  // The no-break space counts as a blank, so labels that differ just in spacing or case meet in
  // one key.
  EXPECT_EQ(normalize_reference_label("  Foo \u00A0\n BAR é "), "foo bar é");
  // Quote and list markers are passed over before the fence is read. The length is kept because a
  // closing fence must be at least as long as the opening one.
  const auto fence = code_fence_of_line("> 1. ````js\n");
  ASSERT_TRUE(fence);
  EXPECT_EQ(fence->ch, '`');
  EXPECT_EQ(fence->length, 4u);
  EXPECT_EQ(fence->rest, "js\n");
  // Four spaces make indented code, so these backticks open no fence.
  EXPECT_FALSE(code_fence_of_line("    ```\n"));
  EXPECT_FALSE(code_fence_of_line("``\n"));
  // The result is the offset just past the span, here the length of "<a href=x>".
  EXPECT_EQ(raw_html_span_end("<a href=x>z", 0), 10u);
  EXPECT_EQ(raw_html_span_end("<me@x.org>", 0), 10u);
  EXPECT_EQ(raw_html_span_end("<1a>", 0), std::nullopt);
  EXPECT_EQ(raw_html_span_end("<a b", 0), std::nullopt);
  // An unclosed comment or code element runs to the end of the text, while an unclosed plain tag
  // above is no span at all.
  EXPECT_EQ(raw_html_span_end("<!-- open", 0), 9u);
  EXPECT_EQ(raw_html_span_end("<code>x", 0), 7u);
  // A tag of this length is given up on, which bounds the work spent on each "<".
  EXPECT_EQ(raw_html_span_end("<" + std::string(5000, 'a') + ">", 0), std::nullopt);
  // Just the first line is a definition; the others sit in a fence, in a code span and in indented
  // code. Taking them in would wrongly shield markers elsewhere in the body.
  const auto labels = collect_reference_labels("[A  b]: x\n```\n[c]: y\n```\n`[d]: z`\n    [e]: w\n");
  EXPECT_TRUE(labels.contains("a b"));
  EXPECT_FALSE(labels.contains("c"));
  EXPECT_FALSE(labels.contains("e"));
  EXPECT_EQ(labels.size(), 1u);
}

TEST(RenderMarkdown, StaysLinearOnPathologicalInput) {
  // Unclosed brackets and backtick runs must not make the scan quadratic.
  const std::string brackets(1 << 20, '[');
  // The text must also come back unchanged, so the scan may not save time by cutting it short.
  EXPECT_EQ(body_of(doc(brackets), false), brackets);
  std::string ticks;
  for (int i = 0; i < 20000; ++i) ticks += "`a";
  EXPECT_EQ(body_of(doc(ticks), false), ticks);
}

}  // namespace markdown_render_test
}  // namespace summaries

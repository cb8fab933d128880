/*
 * Covers the last steps of an export: reading which document is wanted, formatting subtitle times,
 * and joining block texts into one file with an optional redaction notice. Rendering pairs blocks
 * and texts by position, and the format decides which block kinds are used.
 */
#include "redaction/export_document.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace redaction {
namespace {

using core::json::Value;
using vtest::json;

TEST(RedactionExportDocument, SelectionDefaults) {
  auto none = read_export_selection(Value::object());
  EXPECT_EQ(none.kind, "transcript");
  EXPECT_EQ(none.format, "txt");
  EXPECT_EQ(none.locale, "en");
  EXPECT_EQ(read_export_selection(json(R"({"kind":"summary"})")).format, "md");
  // A format that is no text counts as missing, so the default for the kind applies.
  EXPECT_EQ(read_export_selection(json(R"({"kind":"summary","format":7})")).format, "md");
}

TEST(RedactionExportDocument, SrtTimestamps) {
  struct Case {
    Value seconds;
    // 3725.4 s is 1 h, 2 min and 5.4 s. Negative and non-numeric input gives zero, half a
    // millisecond rounds up to one, and 360000 s is 100 hours, which widens the field instead of
    // wrapping.
    const char* expected;
  } cases[] = {{3725.4, "01:02:05,400"}, {-1, "00:00:00,000"}, {0.0005, "00:00:00,001"},
               {360000, "100:00:00,000"}, {"x", "00:00:00,000"}};
  for (const auto& c : cases) EXPECT_EQ(srt_timestamp(c.seconds), c.expected) << c.seconds.dump();
}

TEST(RedactionExportDocument, RenderingWithTheNotice) {
  // A cue's number is its index plus one, and a missing index reads as 0, so the second cue is
  // numbered 1 as well. The title block is left out of subtitles.
  std::vector<Value> cues{json(R"({"key":"c0","kind":"cue","index":0,"start":1,"end":2})"),
                          json(R"({"key":"c1","kind":"cue","start":3,"end":4})"),
                          json(R"({"key":"t","kind":"title","text":"T"})")};
  std::vector<std::string> texts{"one", "two", "T"};
  EXPECT_EQ(render_export_text(cues, texts, "srt", false, ""),
            "1\n00:00:01,000 --> 00:00:02,000\none\n\n1\n00:00:03,000 --> 00:00:04,000\ntwo\n");
  // The notice becomes an extra line of the first cue only, which keeps the file valid as
  // subtitles.
  EXPECT_EQ(render_export_text(cues, texts, "srt", true, "Redacted copy"),
            "1\n00:00:01,000 --> 00:00:02,000\none\nRedacted copy\n\n1\n00:00:03,000 --> 00:00:04,000\ntwo\n");
  std::vector<Value> body{json(R"({"kind":"body","prefix":"> "})"), json(R"({"kind":"body"})"), json(R"({"kind":"title"})")};
  std::vector<std::string> parts{"a", "b", "Title"};
  // Markdown quotes the notice, ignores the prefix and joins the parts without a separator; plain
  // text uses the prefix and puts each part on its own line. An empty notice leaves no blank lines
  // behind.
  EXPECT_EQ(render_export_text(body, parts, "md", true, "N"), "> N\n\nab");
  EXPECT_EQ(render_export_text(body, parts, "txt", true, "N"), "N\n\n> a\nb");
  EXPECT_EQ(render_export_text(body, parts, "txt", true, ""), "> a\nb");
  EXPECT_EQ(render_export_text(body, parts, "pdf", false, ""), "");
}

}  // namespace
}  // namespace redaction

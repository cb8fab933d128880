/*
 * Pins what build_blocks makes of a span of surfaces and a format name: where a text is cut, and
 * which JSON fields describe each piece. body_surface supplies a Markdown summary body, and cut
 * runs a surface through build_blocks and hands back the pieces once it has checked that they
 * rejoin to the source text. The tests move from cut points to the one-block cases, then to
 * offsets and hashes, types and ids. Each test builds its own surfaces, so their order does not
 * matter.
 */
#include "redaction_editor/blocks.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"
#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

// The key is the same on each call, so blocks from two calls can differ only through their text.
// The id test at the end depends on that, and also expects this key back in the block's surface
// field.
Value body_surface(std::string_view text) {
  return Value{{"key", "summary:s1:body#markdown"}, {"kind", "body"}, {"text", std::string(text)}};
}

// (original, suffix) of every block, which together must give the surface text back.
std::vector<std::pair<std::string, std::string>> cut(const Value& surface, std::string_view format) {
  std::vector<std::pair<std::string, std::string>> out;
  std::string joined;
  for (const auto& block : build_blocks(std::span(&surface, 1), format)) {
    out.emplace_back(block["original"].get<std::string>(), block["suffix"].get<std::string>());
    joined += block["original"].get<std::string>() + block["suffix"].get<std::string>();
  }
  // A mismatch is recorded without stopping, so the caller's comparison of the pieces is still
  // reported.
  EXPECT_EQ(joined, core::json::member_text(surface, "text"));
  return out;
}

using Pieces = std::vector<std::pair<std::string, std::string>>;

TEST(BuildBlocks, CutsMarkdownBodiesAtBlankLinesOutsideFences) {
  struct Case {
    const char* text;
    Pieces blocks;
  };
  // The first blank line after some content becomes the suffix, and a further one opens the next
  // block, so A\n\n\nB gives \nB as its second piece. A trailing blank line adds no empty block,
  // yet empty text still yields one. Inside a fence blank lines do not cut. A shorter run, a run
  // followed by words or the other fence character leaves the fence open, while trailing spaces
  // after the closing run are allowed. Four spaces of indent or only two backticks open no fence.
  const std::vector<Case> cases{
      {"A\n\nB", {{"A\n", "\n"}, {"B", ""}}},
      {"A\n\n\nB", {{"A\n", "\n"}, {"\nB", ""}}},
      {"\n\nB", {{"\n", "\n"}, {"B", ""}}},
      {"A\n\n", {{"A\n", "\n"}}},
      {"A\n", {{"A\n", ""}}},
      {"", {{"", ""}}},
      {"A\n \t\nB", {{"A\n", " \t\n"}, {"B", ""}}},
      {"```\nx\n\ny\n```\n\nB", {{"```\nx\n\ny\n```\n", "\n"}, {"B", ""}}},
      {"````\nx\n```\n\ny\n````\n\nB", {{"````\nx\n```\n\ny\n````\n", "\n"}, {"B", ""}}},
      {"```\nx\n``` not\n\ny\n```\n\nB", {{"```\nx\n``` not\n\ny\n```\n", "\n"}, {"B", ""}}},
      {"~~~\nx\n```\n\ny\n~~~  \n\nB", {{"~~~\nx\n```\n\ny\n~~~  \n", "\n"}, {"B", ""}}},
      {"    ```\n\nB", {{"    ```\n", "\n"}, {"B", ""}}},
      {"``\n\nB", {{"``\n", "\n"}, {"B", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut(body_surface(c.text), "md"), c.blocks);
  }
}

TEST(BuildBlocks, PlainFormatsAndOtherKindsAreOneBlockEach) {
  // The text holds a blank line that would cut a Markdown body, so the three checks below show
  // that both the format and the kind must allow cutting.
  const Value cue{{"key", "transcript:srt#cue:1"}, {"kind", "cue"}, {"text", "A\n\nB"}, {"index", 1}, {"start", 0.5}};
  EXPECT_EQ(cut(cue, "srt"), (Pieces{{"A\n\nB", ""}}));
  EXPECT_EQ(cut(body_surface("A\n\nB"), "txt"), (Pieces{{"A\n\nB", ""}}));
  EXPECT_EQ(cut(Value{{"key", "summary:s1:title"}, {"kind", "title"}, {"text", "A\n\nB"}}, "md"), (Pieces{{"A\n\nB", ""}}));
  const auto blocks = build_blocks(std::span(&cue, 1), "srt");
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0]["type"], "cue");
  EXPECT_EQ(blocks[0]["index"], 1);
  EXPECT_EQ(blocks[0]["start"], 0.5);
  // Fields the surface lacks are present in the block as null.
  EXPECT_TRUE(blocks[0]["end"].is_null());
  EXPECT_TRUE(blocks[0]["prefix"].is_null());
  // A surface with no text member is handled like empty text: one block covering 0 to 0.
  const Value empty{{"key", "transcript:txt#reading"}, {"kind", "body"}};
  const auto none = build_blocks(std::span(&empty, 1), "txt");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["source_start"], 0);
  EXPECT_EQ(none[0]["source_end"], 0);
  EXPECT_EQ(none[0]["original"], "");
}

TEST(BuildBlocks, OffsetsCountCharactersAndHashTheOriginal) {
  const Value surface = body_surface("名前\n\nBé");
  const auto blocks = build_blocks(std::span(&surface, 1), "md");
  ASSERT_EQ(blocks.size(), 2u);
  // The first original is two characters and a line feed, so it ends at 3. Its suffix takes
  // position 3 and the next block starts at 4. Byte offsets would give 7 for the first end.
  EXPECT_EQ(blocks[0]["source_end"], 3);
  EXPECT_EQ(blocks[1]["source_start"], 4);
  EXPECT_EQ(blocks[1]["source_end"], 6);
  EXPECT_EQ(blocks[1]["source_hash"], redaction::sha256_hex("Bé"));
}

TEST(BuildBlocks, TypesFollowKindThenLeadingText) {
  struct Case {
    const char* key;
    const char* kind;
    const char* text;
    const char* type;
  };
  // The kind wins over the look of the text, so a title that resembles a table row stays a title.
  // A fence wins over the sources key. Leading spaces or a tab are skipped here, and the word
  // after the fence must be mermaid in full to give graph.
  for (auto c : {Case{"summary:s:title", "title", "| a |", "title"}, Case{"s#body", "body", "  ```mermaid\ngraph\n```", "graph"},
                 Case{"s#body", "body", "~~~mermaid", "graph"}, Case{"s#body", "body", "```mermai", "code"},
                 Case{"s#body", "body", "\t~~~\nx", "code"}, Case{"s#body", "body", " | a |", "table"},
                 Case{"summary:s:sources#md", "body", "- a source", "source"},
                 Case{"summary:s:sources#md", "body", "```\nx\n```", "code"}, Case{"s#body", "body", "Text", "paragraph"}}) {
    SCOPED_TRACE(c.text);
    const Value surface{{"key", c.key}, {"kind", c.kind}, {"text", c.text}};
    const auto blocks = build_blocks(std::span(&surface, 1), "md");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0]["type"], c.type);
  }
}

TEST(BuildBlocks, IdsComeFromTheKeyAndPositionOnly) {
  const Value reading{{"key", "transcript:txt#reading"}, {"kind", "body"}, {"text", "hello"}};
  const auto blocks = build_blocks(std::span(&reading, 1), "txt");
  ASSERT_EQ(blocks.size(), 1u);
  // The hash input is the key written as JSON, quotes included, then a bar and the block's
  // position. Only the first 20 hex digits are kept.
  EXPECT_EQ(blocks[0]["id"], redaction::sha256_hex("\"transcript:txt#reading\"|0").substr(0, 20));
  const Value other_text{{"key", "transcript:txt#reading"}, {"kind", "body"}, {"text", "changed"}};
  EXPECT_EQ(build_blocks(std::span(&other_text, 1), "txt")[0]["id"], blocks[0]["id"]);
  const Value keyless{{"kind", "body"}, {"text", "x"}};
  // A missing key is hashed as a bare null, which differs from a key that is the string "null",
  // since that one would carry quotes.
  EXPECT_EQ(build_blocks(std::span(&keyless, 1), "txt")[0]["id"], redaction::sha256_hex("null|0").substr(0, 20));
  // A block inserted before another takes its id; the moved one gets the next.
  const auto two = build_blocks(std::vector{body_surface("A\n\nB")}, "md");
  const auto three = build_blocks(std::vector{body_surface("Z\n\nA\n\nB")}, "md");
  EXPECT_EQ(three[1]["id"], two[1]["id"]);
  EXPECT_NE(three[2]["id"], two[1]["id"]);
  EXPECT_EQ(three[0]["surface"], "summary:s1:body#markdown");
}

}  // namespace
}  // namespace redaction_editor

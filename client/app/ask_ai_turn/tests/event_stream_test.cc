/*
 * Feeds hand-written event bodies to EventStream and checks the resulting message, the bound on
 * line length, and what is kept of usage and text. content, finish and kDone supply the lines of a
 * body, and outcome runs it through feed, finish and verdict in that order. The tests compare
 * plain strings, where an empty one means a complete answer.
 */
#include "ask_ai_turn/event_stream.h"

#include <gtest/gtest.h>

namespace ask_ai {
namespace {

// The text is pasted into the JSON unescaped, so a caller has to write escapes itself: " \\n\\t "
// in the source reaches the parser as the JSON escapes \n and \t.
std::string content(const std::string& text) {
  return "data: {\"choices\":[{\"delta\":{\"content\":\"" + text + "\"}}]}\n\n";
}
std::string finish(const std::string& reason) {
  return "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"" + reason + "\"}]}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

// The outcome of a whole body fed in pieces of `piece` bytes: "" for a complete answer.
std::string outcome(const std::string& body, size_t piece = 7) {
  EventStream s;
  for (size_t i = 0; i < body.size(); i += piece)
    if (auto st = s.feed(std::string_view(body).substr(i, piece)); !st) return st.error().message;
  // finish and verdict are asked only while nothing has failed, so the first error is the one
  // returned.
  if (auto st = s.finish(); !st) return st.error().message;
  if (auto st = s.verdict(); !st) return st.error().message;
  return "";
}

// An expected "*" accepts any non-empty message, for a parser error whose wording is not pinned
// down. The last case ends in the done marker without a line feed and still counts as incomplete,
// so a trailing unfinished line does not complete an answer.
TEST(EventStream, TheVerdictOfAStream) {
  struct Case {
    std::string name, body, expected;
  } cases[] = {
      {"complete", content("Hello") + finish("stop") + kDone, ""},
      {"no end marker", content("Hello") + finish("stop"), incomplete_text("stop")},
      {"length", content("Hello") + finish("length") + kDone, incomplete_text("length")},
      {"no finish reason", content("Hello") + kDone, incomplete_text(std::nullopt)},
      {"whitespace only", content(" \\n\\t ") + finish("stop") + kDone, incomplete_text("stop")},
      {"marker without space and CR", content("Hi") + finish("stop") + "data:[DONE]\r\n", ""},
      {"marker mid-stream, lines after it still read", content("Hi") + kDone + finish("stop"), ""},
      {"comments, event lines and blanks ignored", ": ping\nevent: x\n\n" + content("Hi") + finish("stop") + kDone, ""},
      {"empty reasoning ignored",
       "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"\",\"content\":\"Hi\"}}]}\n" + finish("stop") + kDone, ""},
      {"reasoning refused", "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"hmm\"}}]}\n" + content("Hi") +
                                finish("stop") + kDone,
       std::string(kReasoningRefused)},
      {"provider error", "data: {\"error\":{\"message\":\"boom\"}}\n", "Local model error: {\"message\":\"boom\"}"},
      {"not JSON", "data: {nope\n", "*"},
      {"not UTF-8", "data: \xff\xfe\n", "stream did not contain valid UTF-8"},
      {"last line without a line feed", content("Hi") + finish("stop") + "data: [DONE]", incomplete_text("stop")},
  };
  for (const auto& c : cases) {
    // One byte at a time splits the lines, the markers and the invalid UTF-8 at each possible
    // point, while 4096 delivers each of these bodies whole. The verdict must not depend on how
    // the network cuts the stream.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
      const std::string got = outcome(c.body, piece);
      if (c.expected == "*") EXPECT_FALSE(got.empty()) << c.name;
      else EXPECT_EQ(got, c.expected) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(EventStream, ALineOverAMillionBytesEndsTheStream) {
  // The 14 bytes are the 12 of the opening up to the quote and the 2 that close the object. The
  // line feed is not counted, so line_bytes is the length of the line itself.
  auto padded = [](size_t line_bytes) { return "data: {\"p\":\"" + std::string(line_bytes - 14, 'x') + "\"}\n"; };
  const std::string fits = padded(kMaxEventLineBytes);
  EXPECT_EQ(outcome(fits + content("Hi") + finish("stop") + kDone, 65536), "");
  const std::string over = padded(kMaxEventLineBytes + 1);
  // The same line is refused whether its size builds up over 64 KiB pieces or arrives in one.
  EXPECT_EQ(outcome(over, 65536), kOversizedEvent);
  EXPECT_EQ(outcome(over, over.size()), kOversizedEvent);
  // An unfinished rest that has grown past the bound fails before its line feed arrives.
  EventStream s;
  EXPECT_EQ(s.feed(std::string(kMaxEventLineBytes + 1, 'x')).error().message, kOversizedEvent);
}

TEST(EventStream, UsageKeepsTheLastObjectAndContentGoesOutPieceByPiece) {
  std::vector<std::string> pieces;
  EventStream s([&](std::string_view p) {
    pieces.emplace_back(p);
    return core::Status();
  });
  // The second usage value is the number 7, not an object, so the earlier object stays.
  ASSERT_TRUE(s.feed("data: {\"usage\":{\"prompt_tokens\":3}}\n" + content("a") + "data: {\"usage\":7}\n" +
                     content("b") + finish("stop") + kDone));
  EXPECT_EQ(s.usage(), core::json::Value::parse(R"({"prompt_tokens":3})"));
  EXPECT_EQ(pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.text(), "ab");
  EXPECT_TRUE(s.done_seen());
}

}  // namespace
}  // namespace ask_ai

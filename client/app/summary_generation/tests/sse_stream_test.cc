// The bounds of the completion stream reader: a line and the whole answer, each exactly at its
// bound read and one byte beyond refused, however the bytes are cut into pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "summary_generation/sse_stream.h"
#include "fake_llm_support.h"

namespace {

using summary_generation::SseStream;
using summary_test::sse_delta;

constexpr size_t MiB = 1u << 20;

// A data line carrying a content delta, padded to exactly `bytes` bytes (line feed excluded).
std::string delta_line_of(size_t bytes) {
  const std::string empty = sse_delta("");
  return sse_delta(std::string(bytes - empty.size(), 'x'));
}

// Feeds `text` in pieces of `piece` bytes.
void feed_in_pieces(SseStream& stream, const std::string& text, size_t piece) {
  for (size_t at = 0; at < text.size() && !stream.ended(); at += piece)
    stream.feed(std::string_view(text).substr(at, piece));
}

TEST(SseStreamBounds, ALineIsReadUpToItsBoundAndRefusedBeyondIt) {
  struct Case {
    const char* name;
    size_t line_bytes;
    size_t piece;
    bool line_feed;
    bool refused;
  };
  const size_t bound = SseStream::kMaxLineBytes;
  const std::vector<Case> cases = {
      {"at the bound, one piece", bound, bound + 1, true, false},
      {"at the bound, in pieces", bound, 64 * 1024, true, false},
      {"one byte more, one piece", bound + 1, bound + 2, true, true},
      // The last piece holds the rest of the line and its line feed.
      {"one byte more, its line feed in the last piece", bound + 1, bound - 3, true, true},
      {"no line feed at all", bound + 1, 1 * MiB, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SseStream stream(false);
    feed_in_pieces(stream, delta_line_of(c.line_bytes) + (c.line_feed ? "\n" : ""), c.piece);
    stream.finish();
    if (c.refused) {
      EXPECT_EQ(stream.finish_slot(), "stream_error: line too long");
      EXPECT_EQ(stream.failure(), summary_generation::kStreamInterrupted);
      EXPECT_TRUE(stream.answer().empty());
    } else {
      EXPECT_FALSE(stream.failure()) << *stream.failure();
      EXPECT_EQ(stream.answer().size() + sse_delta("").size(), c.line_bytes);
    }
  }
}

TEST(SseStreamBounds, TheWholeAnswerIsReadUpToItsBoundAndRefusedBeyondIt) {
  const std::string mebibyte = sse_delta(std::string(MiB, 'a')) + "\n";
  const size_t lines = SseStream::kMaxAnswerBytes / MiB;

  SseStream at_bound(false);
  for (size_t i = 0; i < lines; ++i) at_bound.feed(mebibyte);
  at_bound.feed(summary_test::sse_finish("stop") + "\n");
  at_bound.finish();
  EXPECT_FALSE(at_bound.failure());
  EXPECT_EQ(at_bound.answer().size(), SseStream::kMaxAnswerBytes);
  EXPECT_EQ(at_bound.finish_slot(), "stop");

  SseStream beyond(false);
  for (size_t i = 0; i < lines && !beyond.ended(); ++i) beyond.feed(mebibyte);
  beyond.feed(sse_delta("b") + "\n");
  beyond.feed(mebibyte);
  beyond.finish();
  EXPECT_EQ(beyond.finish_slot(), "stream_error: answer too long");
  EXPECT_EQ(beyond.failure(), summary_generation::kStreamInterrupted);
  EXPECT_EQ(beyond.answer().size(), SseStream::kMaxAnswerBytes);
}

}  // namespace

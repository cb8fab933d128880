// The stored-span check shared out over threads gives, byte for byte, what it gives on one thread:
// over a table of memos that hold, that fail at different places, and that carry odd members.
#include <fmt/format.h>

#include <functional>

#include "timing_fixture.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/validation_view.h"

namespace transcript_timing::test {
namespace {

constexpr int kSegments = 9;

// Holds a memo of segments_ segments, 2 s and three words each, with one wordless segment among
// them. The share set for the check outlives a single call, which is why TearDown puts it back.
class SharedCheck : public TimingFixture {
 protected:
  void SetUp() override {
    TimingFixture::SetUp();
    for (int i = 0; i < segments_; ++i) {
      const double start = 2.0 * i;
      std::string text;
      Value list = Value::array();
      for (int w = 0; w < 3; ++w) {
        // The space goes in before the offsets are taken and the token after, so text.size() is
        // the token's first byte: in segment 0 the tokens lie at 0 to 4, 5 to 9 and 10 to 14.
        if (!text.empty()) text += ' ';
        const std::string token = fmt::format("w{}x{}", i, w);
        // Words of segment 0 run 0.1 to 0.6, 0.7 to 1.2 and 1.3 to 1.8, so they stay ordered,
        // apart from each other and inside the 2 s of their segment.
        const double ws = start + 0.1 + 0.6 * w;
        list.push_back(word(token, text.size(), text.size() + token.size(), ws, ws + 0.5));
        text += token;
      }
      // The full stop comes after the last word's offsets were recorded, so in segments 2, 5 and 8
      // the text runs one byte past its last word.
      if (i % 3 == 2) text += '.';
      add_segment(fmt::format("s{}", i), text, start, start + 2.0);
      // Segment 4 has no words: a segment-level span among word-timed ones.
      words_.push_back(i == 4 ? Value::array() : list);
    }
    // Three speakers, the second change overlapping for a while; then turns of 5 s, every fourth
    // change overlapping by 1.5 s.
    std::vector<SpeakerTurn> turns = {{0, 5, "S1"}, {5, 11, "S2"}, {9.5, 14, "S3"}, {14, 18, "S1"}};
    // With nine segments the audio ends at 18 s and the loop adds nothing; it serves the longer
    // transcript. There the first added turn runs from 18 to 24.5 while the next starts at 23.
    for (int k = 0; 18.0 + 5 * k < 2.0 * segments_; ++k)
      turns.push_back({18.0 + 5 * k, 23.0 + 5 * k + (k % 4 == 0 ? 1.5 : 0.0), fmt::format("S{}", 1 + k % 3)});
    store_attribution(turns, words_);
  }
  void TearDown() override {
    // Without this a later test would inherit the share of one segment per thread; 0 brings back
    // the usual share.
    set_span_check_share_for_tests(0);
    TimingFixture::TearDown();
  }

  // The view and the check of the stored spans, on the calling thread and one segment per thread.
  void expect_same_shared_out(const Value& memo, const std::string& what) {
    // For the nine segments the usual share keeps the work on the calling thread. A transcript
    // long enough to be split at that share is compared between two ways of splitting instead.
    set_span_check_share_for_tests(0);
    // The view writes into the memo it is given, so both runs need a copy of their own; the two
    // checks below read the untouched original.
    Value one = memo;
    timing_validation_view(one);
    const auto one_spans = recheck_stored_spans(memo, true);
    const auto one_status = timing_provenance_status(memo, true);
    set_span_check_share_for_tests(1);
    Value many = memo;
    timing_validation_view(many);
    const auto many_spans = recheck_stored_spans(memo, true);
    const auto many_status = timing_provenance_status(memo, true);
    EXPECT_EQ(one.dump(), many.dump()) << what;
    EXPECT_TRUE(identical(one, many)) << what;
    // Both sides may be empty, which counts as agreement. When just one is, the ASSERT leaves this
    // helper before the missing value is dereferenced; the calling test itself goes on.
    ASSERT_EQ(one_spans.has_value(), many_spans.has_value()) << what;
    if (one_spans) {
      EXPECT_TRUE(identical(*one_spans, *many_spans)) << what;
    }
    ASSERT_EQ(one_status.has_value(), many_status.has_value()) << what;
    if (one_status) {
      EXPECT_TRUE(identical(*one_status, *many_status)) << what;
    }
  }

  Value& span(Value& memo, size_t k) { return memo["transcript_spans"][k]; }

  // Read by SetUp, so a derived fixture has to change it in its constructor, which runs earlier.
  int segments_ = kSegments;
  std::vector<Value> words_;  // per segment
};

TEST_F(SharedCheck, StoredSpansThatHoldAreCheckedAndWrittenAlike) {
  // A speaker change inside a segment splits its words over two spans.
  ASSERT_GT(memo_["transcript_spans"].size(), static_cast<size_t>(kSegments));
  // Makes sure that the stored spans really pass when shared out; otherwise the comparisons below
  // could succeed by comparing two failures. The speaker change at 5 s falls into segment 2,
  // between its words at 4.1 and 5.3.
  Value probe = memo_;
  set_span_check_share_for_tests(1);
  timing_validation_view(probe);
  ASSERT_EQ(probe["transcript_spans_current"], true);
  expect_same_shared_out(memo_, "as stored");

  // Attributions the view has to write again: on the segments, on the spans, on both.
  Value no_segment_speakers = memo_;
  for (auto& seg : no_segment_speakers["segments"]) {
    seg.erase("speaker_attribution");
    seg.erase("speaker");
  }
  expect_same_shared_out(no_segment_speakers, "segments without speakers");
  Value other_candidates = memo_;
  for (auto& s : other_candidates["transcript_spans"]) s["speaker_attribution"]["candidates"] = Value::array();
  expect_same_shared_out(other_candidates, "spans with other candidates");
  Value turn_starts = memo_;
  // The view has to handle spans that lack this member as well as spans that hold another value,
  // hence erasing here and overwriting above.
  for (auto& s : turn_starts["transcript_spans"]) s.erase("reading_turn_start");
  expect_same_shared_out(turn_starts, "spans without reading turns");
}

// No case states whether its memo should pass or fail, just that both ways of running agree. A new
// case needs a name and a change, not an expected result.
TEST_F(SharedCheck, DamagedAndOddMembersFailOrHoldAlike) {
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
  };
  // The return type is spelled out because a lambda would otherwise return a copy, and the cases
  // would edit that copy instead of the memo.
  auto word_of = [](Value& m, size_t k, size_t w) -> Value& { return m["transcript_spans"][k]["alignment_words"][w]; };
  const std::vector<Case> cases = {
      {"a word start written 1 where 1.0 was", [&](Value& m) { word_of(m, 1, 0)["start"] = 2; }},
      {"a word end written as an integer", [&](Value& m) { word_of(m, 7, 2)["end"] = 16; }},
      {"a display start of -0.0", [&](Value& m) { span(m, 0)["display_interval"]["start"] = -0.0; }},
      {"a segment start of -0.0", [&](Value& m) { m["segments"][0]["start"] = -0.0; }},
      {"a missing source span", [&](Value& m) { span(m, 5).erase("source_span"); }},
      {"missing words", [&](Value& m) { span(m, 8).erase("alignment_words"); }},
      {"words of the wrong type", [&](Value& m) { span(m, 3)["alignment_words"] = "w3x0"; }},
      {"a segment text of the wrong type", [&](Value& m) { m["segments"][6]["text"] = 6; }},
      {"a span id of the wrong type", [&](Value& m) { span(m, 2)["id"] = 2; }},
      {"two spans with one id", [&](Value& m) { span(m, 7)["id"] = span(m, 1)["id"]; }},
      {"spans out of order", [&](Value& m) { std::swap(span(m, 2), span(m, 3)); }},
      {"a span left over", [&](Value& m) { m["transcript_spans"].push_back(span(m, 8)); }},
      {"a span missing", [&](Value& m) { m["transcript_spans"].erase(m["transcript_spans"].size() - 1); }},
      {"a nested span", [&](Value& m) { span(m, 6)["aligned_spans"] = Value::array({span(m, 6)}); }},
      {"a nested span after a damaged one",
       [&](Value& m) {
         // Two changes far apart: the earlier span is damaged and a later one has another shape,
         // so with one segment per thread different threads can come upon them in either order.
         // The outcome must not depend on which is first.
         span(m, 1)["source_span"]["start"] = 1;
         span(m, 7)["aligned_spans"] = Value::array({span(m, 7)});
       }},
      {"a byte offset negative", [&](Value& m) { word_of(m, 0, 1)["start_byte"] = -3; }},
      {"a quality unknown to the check", [&](Value& m) { span(m, 4)["timing"]["quality"] = "maybe"; }},
      {"a segment-level span given words", [&](Value& m) { span(m, 4)["alignment_words"] = span(m, 3)["alignment_words"]; }},
      {"two segments with one id", [&](Value& m) { m["segments"][5]["id"] = "s4"; }},
      {"integer segment ids", [&](Value& m) {
         // Segments and spans are renumbered together so that they still belong to each other:
         // "s3" becomes 3 on both sides.
         for (size_t i = 0; i < kSegments; ++i) m["segments"][i]["id"] = i;
         for (auto& s : m["transcript_spans"]) {
           const std::string id = s["source_segment_id"].get<std::string>();
           s["source_segment_id"] = std::stoi(id.substr(1));
         }
       }},
      {"an edited text", [&](Value& m) { m["segments"][2]["text"] = "w2x0 w2x1 changed."; }},
      {"spans marked stale", [&](Value& m) { m["transcript_spans_current"] = false; }},
      {"a huge word list", [&](Value& m) {
         Value& list = span(m, 0)["alignment_words"];
         // Held as a copy, because pushing may move the list's storage and a reference into it
         // would be left dangling.
         const Value first = list[0];
         for (int i = 0; i < 5000; ++i) list.push_back(first);
       }},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps the changes from adding up.
    Value memo = memo_;
    c.change(memo);
    expect_same_shared_out(memo, c.what);
  }
}

// Long enough to be shared out at the usual share: the view itself on several threads.
class SharedCheckLong : public SharedCheck {
 protected:
  SharedCheckLong() {
    // Three full shares, so the work is split without lowering the share for the test.
    segments_ = static_cast<int>(3 * kSpanCheckShare);
    audio_seconds_ = 2.0 * segments_ + 1;
  }
};

TEST_F(SharedCheckLong, ALongTranscriptAtTheUsualShare) {
  Value one = memo_;
  // A share larger than any transcript keeps this run on one thread and gives the result to
  // compare with.
  set_span_check_share_for_tests(SIZE_MAX);
  timing_validation_view(one);
  // Guards against two equal failures passing for agreement.
  ASSERT_EQ(one["transcript_spans_current"], true);
  set_span_check_share_for_tests(0);
  Value many = memo_;
  timing_validation_view(many);
  EXPECT_EQ(one.dump(), many.dump());
  expect_same_shared_out(memo_, "a long transcript, one segment per thread");
}

}  // namespace
}  // namespace transcript_timing::test

/*
 * Checks, on hand-built answers without a server or audio, how Whisper segments are mapped back to
 * recording time, how repeated rows and answers without words are recognised, how evidence is kept
 * within a byte budget and how seconds are rounded. Ranges are given in samples at 16 kHz while
 * segments and expected times are in seconds, so 16000 in a request reads as 1.0 in a result. The
 * helpers build just enough of a request or an answer for one rule, and the tables put values on
 * both sides of a limit next to each other.
 */
#include <gtest/gtest.h>

#include <limits>

#include "batch_asr/window_answers.h"
#include "core/digest.h"
#include "batch_fixture.h"

namespace ba = batch_asr;
using nlohmann::json;
using batch_fixture::answer_of;
using batch_fixture::segment;

namespace {

// The window index is fixed at 3, which the mapped segment must carry back in `asr_source`. The
// input bounds stay 0 except in the tests that look at the fallback interval.
ba::WindowRequest request(std::vector<ba::SpeechRange> ranges, uint64_t in_start = 0, uint64_t in_end = 0) {
  return ba::WindowRequest{std::move(ranges), "call-1", std::nullopt, "primary", in_start, in_end, 3};
}

// The range starts at 960000 samples, which is 60 s, so 12.3 becomes 72.3 and 14.0 becomes 74.0.
// The id comes from the caller's last argument, and the text is trimmed while `raw_segment` keeps
// its blanks.
TEST(MapWindowSegments, OneRangeIsAnOffset) {
  auto mapped = ba::map_window_segments(answer_of({segment(12.3, 14.0, " words ")}), request({{960000, 1920000}}), 7);
  ASSERT_TRUE(mapped);
  ASSERT_EQ(mapped->size(), 1u);
  const json& s = (*mapped)[0];
  EXPECT_DOUBLE_EQ(s["start"].get<double>(), 72.3);
  EXPECT_DOUBLE_EQ(s["end"].get<double>(), 74.0);
  EXPECT_EQ(s["id"], 7);
  EXPECT_EQ(s["text"], "words");
  EXPECT_EQ(s["speaker"], "");
  EXPECT_EQ(s["edited"], false);
  EXPECT_EQ(s["asr_source"]["mapping"], "piecewise-intersection-structural-not-acoustic-gold");
  EXPECT_EQ(s["asr_source"]["crosses_source_jump"], false);
  EXPECT_EQ(s["asr_source"]["window_index"], 3);
  EXPECT_EQ(s["asr_source"]["raw_segment"], segment(12.3, 14.0, " words "));
}

// The two ranges, 1 to 2 s and 10 to 11 s, form 2 s of submitted audio with the joint at 1.0. A
// segment from 0.5 to 1.5 therefore covers the last half second of the first range and the first
// half second of the second. Its start and end are the outer bounds, 1.5 and 10.5, so they also
// span the 8 s that were not submitted; `source_support` holds the exact pieces.
TEST(MapWindowSegments, ASegmentOverAJointGetsTwoPieces) {
  auto mapped = ba::map_window_segments(answer_of({segment(0.5, 1.5, "x")}), request({{16000, 32000}, {160000, 176000}}), 0);
  ASSERT_TRUE(mapped);
  const json& s = (*mapped)[0];
  EXPECT_DOUBLE_EQ(s["start"].get<double>(), 1.5);
  EXPECT_DOUBLE_EQ(s["end"].get<double>(), 10.5);
  EXPECT_EQ(s["asr_source"]["source_support"], json::parse(R"([{"start":1.5,"end":2.0},{"start":10.0,"end":10.5}])"));
  EXPECT_EQ(s["asr_source"]["crosses_source_jump"], true);
}

TEST(MapWindowSegments, EdgeCases) {
  const auto r = request({{16000, 48000}}, 16000, 48000);  // 2 s submitted
  struct Case {
    json segment;
    double start, end;
    bool fallback;
  };
  // The range begins at 1 s, so case "e" is simply moved by one second. A fallback replaces both
  // ends with the whole range, 1.0 to 3.0, and does not clip the bad end: case "c" would start at
  // 2.0 if it were clipped.
  const std::vector<Case> cases = {
      {segment(-1.0, 0.5, "a"), 1.0, 1.5, false},   // a negative start is 0
      {segment(1.0, 0.2, "b"), 1.0, 3.0, true},     // end before start is start: an empty piece, so the fallback
      {segment(1.0, 2.5, "c"), 1.0, 3.0, true},     // beyond the submitted audio
      {segment(2.0, 2.0, "d"), 1.0, 3.0, true},     // starts at its end
      {segment(0.25, 1.75, "e"), 1.25, 2.75, false},
      {segment(0.5, 1.8e54, "f"), 1.0, 3.0, true},  // an end past every sample count saturates
  };
  for (const auto& c : cases) {
    auto mapped = ba::map_window_segments(answer_of({c.segment}), r, 0);
    ASSERT_TRUE(mapped) << c.segment.dump();
    const json& s = (*mapped)[0];
    EXPECT_DOUBLE_EQ(s["start"].get<double>(), c.start) << c.segment.dump();
    EXPECT_DOUBLE_EQ(s["end"].get<double>(), c.end) << c.segment.dump();
    EXPECT_EQ(s["asr_source"]["interval_fallback"], c.fallback) << c.segment.dump();
  }
  // Without ranges the fallback spans the request's input.
  auto none = ba::map_window_segments(answer_of({segment(0, 1, "z")}), request({}, 16000, 32000), 0);
  ASSERT_TRUE(none);
  EXPECT_DOUBLE_EQ((*none)[0]["start"].get<double>(), 1.0);
  EXPECT_DOUBLE_EQ((*none)[0]["end"].get<double>(), 2.0);
}

// The text is looked at before the times, so a blank segment cannot fail a window, whereas one
// with words and an unusable time does.
TEST(MapWindowSegments, ErrorsConcernOnlySegmentsWithText) {
  const auto r = request({{0, 16000}});
  EXPECT_EQ(ba::map_window_segments(json{{"text", "x"}}, r, 0).error().message, "Whisper returned no timestamped segments");
  EXPECT_EQ(ba::map_window_segments(json::array(), r, 0).error().message, "Whisper returned no timestamped segments");
  // The first entry has blank text and no times, the second has no text and no start. Both are
  // passed over without using up an id, so the third gets 4.
  auto skipped = ba::map_window_segments(answer_of({json{{"text", "  "}}, json{{"end", 1}}, segment(0, 1, "ok")}), r, 4);
  ASSERT_TRUE(skipped);
  ASSERT_EQ(skipped->size(), 1u);
  EXPECT_EQ((*skipped)[0]["id"], 4);
  EXPECT_EQ(ba::map_window_segments(answer_of({json{{"text", "x"}, {"end", 1}}}), r, 0).error().message,
            "Whisper segment start is missing");
  // A number written as a string is not converted; it counts as a missing start.
  EXPECT_EQ(ba::map_window_segments(answer_of({json{{"text", "x"}, {"start", "0"}, {"end", 1}}}), r, 0).error().message,
            "Whisper segment start is missing");
  EXPECT_EQ(ba::map_window_segments(answer_of({json{{"text", "x"}, {"start", 0}}}), r, 0).error().message,
            "Whisper segment end is missing");
}

// Only texts are filled in, so the loop check has to work without any times.
json rows(const std::vector<std::string>& texts) {
  json segments = json::array();
  for (const auto& t : texts) segments.push_back({{"text", t}});
  return {{"segments", segments}};
}

std::vector<std::string> repeat(std::vector<std::string> unit, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

// Pins how long a unit must be, and how often it must recur, to count as a loop. The unit of 33
// characters is enough at six repetitions and not at five, the one of 10 characters at eight and
// not at seven.
TEST(DetectRowLoop, Table) {
  const std::string a19 = "abcdefghijklmnopqrs", b14 = "tuvwxyzabcdefg";
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    // Empty where no loop may be reported.
    std::optional<std::tuple<int, int, int, int>> loop;  // start, unit, chars, reps
  };
  // The last case is reported as four rows rather than two: nine characters twelve times are not
  // taken as a unit, but the same rows read as 18 characters six times are. With eleven
  // repetitions only five full units of 18 fit, so nothing is found.
  const std::vector<Case> cases = {
      {"33 characters six times", repeat({a19, b14}, 6), std::tuple{0, 2, 33, 6}},
      {"five times", repeat({a19, b14}, 5), std::nullopt},
      {"10 characters six times", repeat({"abcde", "fghij"}, 6), std::nullopt},
      {"10 characters seven times", repeat({"abcde", "fghij"}, 7), std::nullopt},
      {"10 characters eight times", repeat({"abcde", "fghij"}, 8), std::tuple{0, 2, 10, 8}},
      {"9 characters eleven times", repeat({"abcd", "efghi"}, 11), std::nullopt},
      {"9 characters twelve times", repeat({"abcd", "efghi"}, 12), std::tuple{0, 4, 18, 6}},
  };
  for (const auto& c : cases) {
    auto loop = ba::detect_row_loop(rows(c.rows));
    ASSERT_EQ(loop.has_value(), c.loop.has_value()) << c.name;
    // The assertion above has shown that both sides agree, so past this line `c.loop` holds a
    // value too.
    if (!loop) continue;
    auto [start, unit, chars, reps] = *c.loop;
    EXPECT_EQ((*loop)["start_row"], start) << c.name;
    EXPECT_EQ((*loop)["unit_rows"], unit) << c.name;
    EXPECT_EQ((*loop)["unit_lexical_characters"], chars) << c.name;
    EXPECT_EQ((*loop)["repetitions"], reps) << c.name;
    EXPECT_EQ((*loop)["repeated_lexical_characters"], chars * reps) << c.name;
    EXPECT_EQ((*loop)["contract"], "whisper-local-row-loop-v2");
    EXPECT_EQ((*loop)["acoustic_repetition"], "unknown");
  }
}

// "Hello, World again!" leaves 15 letters and "second LINE here" leaves 14. The line of dots
// between them leaves none and is no row, which is why the unit has two rows and not three.
TEST(DetectRowLoop, RowsAreLinesOfLettersAndDigitsInLowerCase) {
  // One segment holding the rows as lines, with punctuation, case and CRLF differences.
  std::string text;
  for (int i = 0; i < 6; ++i) text += "Hello, World again!\r\n... \nsecond LINE here\n";
  auto loop = ba::detect_row_loop(json{{"segments", {{{"text", text}}}}});
  ASSERT_TRUE(loop);
  EXPECT_EQ((*loop)["unit_rows"], 2);
  EXPECT_EQ((*loop)["unit_lexical_characters"], 15 + 14);
  // A `segments` value that is no array gives no loop instead of an exception.
  EXPECT_FALSE(ba::detect_row_loop(json{{"segments", "x"}}));
}

// Letters and digits outside ASCII count as well. The last answer has words only at its top level,
// which does not count because the segments decide.
TEST(LexicalOutput, NeedsALetterOrDigit) {
  EXPECT_TRUE(ba::has_lexical_output(answer_of({segment(0, 1, "..."), segment(1, 2, "Ω")})));
  EXPECT_TRUE(ba::has_lexical_output(answer_of({segment(0, 1, "٣")})));
  EXPECT_FALSE(ba::has_lexical_output(answer_of({segment(0, 1, "...!?"), segment(1, 2, " ")})));
  EXPECT_FALSE(ba::has_lexical_output(json{{"text", "words"}}));
}

// The eight payloads of 250000 bytes take 2000000 and leave 97152, so the budget begins at
// 2097152. The payload of 300000 bytes would fit into that and is still truncated, so a single
// payload has a limit of its own. A truncated entry keeps the size and hash of the full payload
// and costs nothing.
TEST(BoundedEvidence, SpendsTheBudgetAndTruncatesWhatDoesNotFit) {
  // `bytes` must be at least 8, because the unsigned subtraction would wrap below that.
  auto answer_of_size = [](size_t bytes) {
    // {"p":"xxx"} is 8 bytes of framing.
    return json{{"p", std::string(bytes - 8, 'x')}};
  };
  uint64_t budget = ba::kEvidenceBudget;
  const auto big = ba::bounded_evidence(answer_of_size(300000), budget);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["payload"], nullptr);
  EXPECT_EQ(big["reason"], "private-evidence-budget");
  EXPECT_EQ(big["bytes"], 300000);
  EXPECT_EQ(big["sha256"], core::sha256_hex(answer_of_size(300000).dump()));
  EXPECT_EQ(budget, ba::kEvidenceBudget);
  for (int i = 0; i < 8; ++i) {
    const auto e = ba::bounded_evidence(answer_of_size(250000), budget);
    EXPECT_EQ(e["truncated"], false) << i;
    EXPECT_FALSE(e.contains("reason"));
  }
  EXPECT_EQ(budget, 97152u);
  EXPECT_EQ(ba::bounded_evidence(answer_of_size(250000), budget)["truncated"], true);
  EXPECT_EQ(budget, 97152u);
}

// Values beyond the integer range stop at its limits instead of overflowing.
TEST(WholeSeconds, HalvesGoToTheEvenNeighbour) {
  EXPECT_EQ(ba::whole_seconds(30.5), "30");
  EXPECT_EQ(ba::whole_seconds(31.5), "32");
  EXPECT_EQ(ba::whole_seconds(59.9), "60");
  EXPECT_EQ(ba::whole_seconds(1e300), "9223372036854775807");
  EXPECT_EQ(ba::whole_seconds(-1e300), "-9223372036854775808");
  EXPECT_EQ(ba::round_samples(1e300), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ba::transcribing_status(16000 * 30, 120.0), std::make_pair(std::string("Transcribing 30 / 120 seconds"), uint64_t{25}));
  // A duration under one second is raised to 1, which makes 30 s come to 3000 percent before the
  // cap at 100.
  EXPECT_EQ(ba::transcribing_status(16000 * 30, 0.2).second, 100u);
}

}  // namespace

// The worker's event lines and result records, as the worker writes them and the parent reads
// them back.
#include <gtest/gtest.h>

#include <string>

#include "speaker_process/events.h"

namespace sp = speaker_process;

namespace {

// Tests below edit this record by searching for exact pieces of its text, so a change of spacing
// or wording here must be made in those pieces too. It is also the expected output of to_json, so
// member order and number forms count. Its fractions (0.5, -0.25, 1.5) are exact in binary and
// come back unchanged even from a float.
constexpr std::string_view kOutput =
    R"({"result":{"backend":"sherpa-onnx","model":"m","descriptor":{"a":1},"speaker_count":2,)"
    R"("raw_speaker_count":3,"speech_prefilter":"none","turns":[{"start":0.0,"end":1.5,"speaker":"SPEAKER_00"},)"
    R"({"start":1.5,"end":2.0,"speaker":"SPEAKER_01"}]},"embeddings":[{"speaker":"SPEAKER_00","values":[0.5,-0.25],)"
    R"("speech_seconds":1.5}]})";

// The payload goes in as raw JSON, not as a string to be quoted: "\"Ok\"" gives {"Result":"Ok"}.
// No newline is added, so these lines also show that the reader accepts a line without one.
std::string with_result(std::string_view payload) { return "{\"Result\":" + std::string(payload) + "}"; }

TEST(SpeakerEvents, EveryVariantIsWrittenCompactAndReadBack) {
  // The members are given as z, then a, while the expected line has a first: details are written
  // in key order, whatever order they were built in.
  sp::StageEvent stage{sp::StagePhase::Detail, "speakers", {{"z", 1}, {"a", "x"}}};
  const std::vector<std::pair<sp::Event, std::string>> cases = {
      {sp::ProgressEvent{3, 10}, "{\"Progress\":[3,10]}\n"},
      {sp::HelperReadyEvent{812}, "{\"HelperReady\":812}\n"},
      {stage, "{\"Stage\":[\"Detail\",\"speakers\",{\"a\":\"x\",\"z\":1}]}\n"},
      {sp::ResultEvent{std::string("Local speaker diarization failed")},
       "{\"Result\":{\"Err\":\"Local speaker diarization failed\"}}\n"},
      {sp::FailureEvent{sp::FailureKind::PathRejected}, "{\"Failure\":\"PathRejected\"}\n"},
  };
  // The read event is checked by writing it again, so a field lost or changed in reading shows up
  // as a different line. The expected text includes the final newline, which the writer adds and
  // the reader accepts.
  for (const auto& [event, line] : cases) {
    auto written = sp::event_line(event);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, line);
    auto read = sp::parse_event_line(line);
    ASSERT_TRUE(read) << line;
    EXPECT_EQ(*sp::event_line(*read), line);
  }
}

// A failure event can hold a FailureKind or a Stop, but only the kind has a form on the wire. The
// writer answers a stop with an error instead of a line; the reader's side of the rule is the
// refused "Stopped" name in the malformed lines below.
TEST(SpeakerEvents, AStopIsNeverWritten) {
  auto written = sp::event_line(sp::FailureEvent{sp::Stop::cancelled()});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, sp::kStoppedNotSerialisable);
}

TEST(SpeakerEvents, TheOutputRoundTripsByteForByte) {
  auto read = sp::parse_event_line(with_result(std::string("{\"Ok\":") + std::string(kOutput) + "}"));
  ASSERT_TRUE(read) << read.error().message;
  // The payload holds either an error text or an output, and std::get throws on the wrong one, so
  // an "Ok" read as an error fails the test here.
  const auto& out = std::get<sp::DiarizationOutput>(std::get<sp::ResultEvent>(*read).payload);
  EXPECT_EQ(out.result.turns.size(), 2u);
  EXPECT_EQ(out.result.raw_speaker_count, 3);
  // Comparing text and not values also catches a changed member order, number form or stray space.
  EXPECT_EQ(out.to_json(), kOutput);
}

TEST(SpeakerEvents, MalformedResultsMakeTheLineUnreadable) {
  const std::string ok(kOutput);
  // Changes the first match only, in a fresh copy of the record. When `from` is not in the record,
  // find gives npos and std::string::replace throws, so an outdated piece fails the test instead
  // of passing on an unchanged record.
  const auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = ok;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Each line breaks one rule: a missing member, a negative, fractional or too large count
  // (4294967296 is 2^32, one more than 32 bits hold), a repeated key, two variants in one object,
  // an unknown name, or too few values.
  const std::vector<std::string> bad = {
      with_result("{\"Ok\":" + replace(R"(,"embeddings":[{"speaker":"SPEAKER_00","values":[0.5,-0.25],"speech_seconds":1.5}])", "") + "}"),
      with_result("{\"Ok\":" + replace(R"("speech_prefilter":"none",)", "") + "}"),
      with_result("{\"Ok\":" + replace(R"("speaker_count":2)", R"("speaker_count":-1)") + "}"),
      with_result("{\"Ok\":" + replace(R"("speaker_count":2)", R"("speaker_count":2.5)") + "}"),
      with_result("{\"Ok\":" + replace(R"("raw_speaker_count":3)", R"("raw_speaker_count":4294967296)") + "}"),
      with_result("{\"Ok\":" + replace(R"("model":"m",)", R"("model":"m","model":"n",)") + "}"),
      with_result("{\"Ok\":" + ok + ",\"Err\":\"x\"}"),
      with_result("{\"Maybe\":1}"),
      with_result("\"Ok\""),
      R"({"Failure":"Stopped"})",
      R"({"Progress":[1]})",
      R"({"Stage":["Open","vad",{}]})",
      R"({"Progress":[1,2],"HelperReady":3})",
  };
  for (const auto& line : bad) EXPECT_FALSE(sp::parse_event_line(line)) << line;
  // The counterpart of the first bad line: "embeddings" may be an empty list, but it may not be
  // absent.
  auto empty_embeddings = sp::parse_event_line(with_result(
      "{\"Ok\":" + replace(R"([{"speaker":"SPEAKER_00","values":[0.5,-0.25],"speech_seconds":1.5}])", "[]") + "}"));
  EXPECT_TRUE(empty_embeddings);
}

// The worker's own compact lines are read in place; anything else goes to the general reader. A
// leading space sends a line to the general reader, so each line must read the same both ways.
TEST(SpeakerEvents, CompactLinesReadAsTheGeneralReaderReadsThem) {
  // The lines sit on both sides of the limits where two readers could part: 4294967295 against
  // 4294967296 for counts, 18446744073709551615 against one more for 64-bit details, and also
  // leading zeros, exponents, escapes, raw control bytes, invalid UTF-8 and trailing text.
  const std::vector<std::string> lines = {
      R"({"Progress":[3,10]})", R"({"Progress":[0,0]})", R"({"Progress":[4294967295,4294967295]})",
      R"({"Progress":[4294967296,1]})", R"({"Progress":[01,2]})", R"({"Progress":[1.0,2]})", R"({"Progress":[1e2,200]})",
      R"({"Progress":[-1,2]})", R"({"Progress":[-0,2]})", R"({"Progress":[1,2],})", R"({"Progress":[1,2]}x)",
      R"({"Progress":[1,2]} )", R"({"Progress":[1,2,3]})", R"({"Progress":[1]})", R"({"Progress":[ 1,2]})",
      R"({"HelperReady":812})", R"({"HelperReady":0})", R"({"HelperReady":4294967296})", R"({"HelperReady":"812"})",
      R"({"Stage":["Begin","diarizer-inference",{}]})", R"({"Stage":["End","vad",{}]})",
      R"({"Stage":["Detail","speaker-embeddings",{"done":7,"window":"w"}]})",
      R"({"Stage":["Detail","vad",{"a":true,"b":false,"c":null,"d":18446744073709551615}]})",
      R"({"Stage":["Detail","vad",{"d":18446744073709551616}]})", R"({"Stage":["Detail","vad",{"a":1,"a":2}]})",
      R"({"Stage":["Detail","vad",{"z":1,"a":2}]})", R"({"Stage":["Detail","vad",{"a":1.5,"b":-2}]})",
      R"({"Stage":["Detail","vad",{"a":{"b":1}}]})", R"({"Stage":["Detail","vad",{"a":"x\u00e9\n"}]})",
      R"({"Stage":["Detail","v\"ad",{}]})", "{\"Stage\":[\"Detail\",\"v\x01\",{}]}", "{\"Stage\":[\"Detail\",\"\xc3\xa9\",{}]}",
      "{\"Stage\":[\"Detail\",\"\xff\",{}]}", R"({"Stage":["Detail","vad",{"a":1,}]})", R"({"Stage":["Detail","vad",{"a"}]})",
      R"({"Stage":["Detail","vad"]})", R"({"Stage":["Open","vad",{}]})", R"({"Stage":["Detail","vad",{}],"x":1})",
      R"({"Stage":["Detail","vad",{}]})" "\n",
  };
  for (const auto& line : lines) {
    const auto fast = sp::parse_event_line(line);
    const auto general = sp::parse_event_line(" " + line);
    // Only agreement is asked for, not which lines are valid: a line that both readers refuse
    // passes, and there is then no event left to compare.
    ASSERT_EQ(static_cast<bool>(fast), static_cast<bool>(general)) << line;
    if (!fast) continue;
    EXPECT_EQ(*sp::event_line(*fast), *sp::event_line(*general)) << line;
    if (const auto* s = std::get_if<sp::StageEvent>(&*fast)) {
      EXPECT_TRUE(core::json::strict_equal(s->detail, std::get<sp::StageEvent>(*general).detail)) << line;
    }
  }
}

// The deferred reader may leave a stage's detail as text in `unread_detail`; `detail` is to be
// used only after read_detail(). It must still refuse the same lines as the general reader, so a
// broken detail such as {"a":tru} is found at parse time and not later.
TEST(SpeakerEvents, DeferredDetailsReadAsTheGeneralReaderReadsThem) {
  const std::vector<std::string> lines = {
      R"({"Stage":["Begin","diarizer-inference",{}]})", R"({"Stage":["End","vad",{}]})",
      R"({"Stage":["Detail","speaker-embeddings",{"done":7,"window":"w"}]})",
      R"({"Stage":["Detail","vad",{"a":true,"b":false,"c":null,"d":18446744073709551615}]})",
      R"({"Stage":["Detail","vad",{"d":18446744073709551616}]})", R"({"Stage":["Detail","vad",{"a":1,"a":2}]})",
      R"({"Stage":["Detail","vad",{"z":1,"a":2}]})", R"({"Stage":["Detail","vad",{"b":1,"ab":2}]})",
      R"({"Stage":["Detail","vad",{"a":1.5,"b":-2}]})", R"({"Stage":["Detail","vad",{"a":01}]})",
      R"({"Stage":["Detail","vad",{"a":{"b":1}}]})", R"({"Stage":["Detail","vad",{"a":"x\u00e9\n"}]})",
      R"({"Stage":["Detail","vad",{"a":1,}]})", R"({"Stage":["Detail","vad",{"a"}]})", R"({"Stage":["Detail","vad",{"a":tru}]})",
      R"({"Stage":["Detail","vad",{}]x})", R"({"Stage":["Detail","vad",{} ]})", R"({"Stage":["Detail","vad",{}],"x":1})",
      R"({"Progress":[3,10]})", R"({"HelperReady":812})", R"({"Result":{"Err":"x"}})",
      R"({"Stage":["Detail","vad",{"a":"b"}]})" "\n",
  };
  // Counts the details really left as text. Without it the test would also pass if the deferred
  // reader parsed every detail at once.
  size_t unread = 0;
  for (const auto& line : lines) {
    auto deferred = sp::parse_event_line_deferred(line);
    const auto general = sp::parse_event_line(" " + line);
    ASSERT_EQ(static_cast<bool>(deferred), static_cast<bool>(general)) << line;
    if (!deferred) continue;
    // Written out before and after it is read, the event gives the general reader's line.
    EXPECT_EQ(*sp::event_line(*deferred), *sp::event_line(*general)) << line;
    if (auto* s = std::get_if<sp::StageEvent>(&*deferred)) {
      // Must come before read_detail(), which empties the text; each stage event adds 0 or 1.
      unread += !s->unread_detail.empty();
      s->read_detail();
      EXPECT_TRUE(s->unread_detail.empty()) << line;
      EXPECT_TRUE(core::json::strict_equal(s->detail, std::get<sp::StageEvent>(*general).detail)) << line;
    }
    EXPECT_EQ(*sp::event_line(*deferred), *sp::event_line(*general)) << line;
  }
  // The worker's own lines (members in key order) are the ones left unread.
  EXPECT_EQ(unread, 5u);
}

// Names must map both ways, since a failure crosses the process boundary as its name and is turned
// back into a kind by the parent.
TEST(SpeakerFailures, TheTableGivesReasonCodesTextsAndOutcomes) {
  struct Row {
    sp::FailureKind kind;
    std::string_view name, code, outcome;
  };
  // The codes follow no single pattern from the names (HelperMissing gives
  // "diarize_helper_missing", RequestWrite gains "_failed"), so each is spelled out. The four time
  // limits end as "timed_out", the other rows as "failed".
  const Row rows[] = {
      {sp::FailureKind::OutputLimit, "OutputLimit", "speaker_output_limit", "failed"},
      {sp::FailureKind::Deadline, "Deadline", "speaker_deadline", "timed_out"},
      {sp::FailureKind::PreCountStall, "PreCountStall", "speaker_pre_count_stall", "timed_out"},
      {sp::FailureKind::StartupDeadline, "StartupDeadline", "speaker_startup_deadline", "timed_out"},
      {sp::FailureKind::NoProgress, "NoProgress", "speaker_no_progress", "timed_out"},
      {sp::FailureKind::HelperMissing, "HelperMissing", "diarize_helper_missing", "failed"},
      {sp::FailureKind::RequestWrite, "RequestWrite", "speaker_request_write_failed", "failed"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(sp::failure_name(r.kind), r.name);
    EXPECT_EQ(sp::failure_from_name(r.name), r.kind);
    EXPECT_EQ(sp::failure_reason_code(r.kind), r.code);
    EXPECT_EQ(sp::failure_outcome(r.kind), r.outcome);
  }
  EXPECT_EQ(sp::failure_user_text(sp::FailureKind::StartupDeadline),
            "The diarization helper did not start in time. Retry processing.");
  // A skipped stop reports the reason its caller gave, while a retry has a fixed code of its own.
  EXPECT_EQ(sp::Stop::skipped("asr_not_committed").reason_code(), "asr_not_committed");
  EXPECT_EQ(sp::Stop::retry().reason_code(), "retry_scheduled");
}

}  // namespace

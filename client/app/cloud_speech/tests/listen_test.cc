/*
 * Checks the text side of the cloud speech client by calling its functions directly on literal
 * JSON, with no service running. The tests follow the data: a destination becomes a listen
 * address, the service's words become speaker segments, and a transcript is then compared with
 * those segments after both are normalized. Refusals are compared by their exact message, so a
 * reworded error or a changed order of checks shows up here. The tests share no state and can run
 * in any order.
 */
#include "cloud_speech/listen.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace cloud_asr {
namespace {

using vtest::json;

// `speaker` is a Value so that a case keeps its JSON number type: 1 and 1.0 are judged differently
// by the parser.
Value word(double start, double end, Value speaker, std::string text) {
  return Value{{"start", start}, {"end", end}, {"speaker", std::move(speaker)}, {"punctuated_word", std::move(text)}};
}

TEST(ListenUrl, FileAndLiveForms) {
  const Value d = json(R"({"base_url":"https://speech.example/v1///","model_id":"nova 3"})");
  // The trailing slashes collapse to one before "listen", and the space in the model becomes "+".
  // The file form has no place for the sample rate.
  EXPECT_EQ(build_listen_url(d, false, 16000).value(),
            "https://speech.example/v1/listen?model=nova+3&diarize=true&punctuate=true&smart_format=false&detect_language=true");
  // The live form turns https into wss and, with no language given, asks for "multi" where the
  // file form asks for detection. The rate passed in ends up in the address.
  EXPECT_EQ(build_listen_url(d, true, 48000).value(),
            "wss://speech.example/v1/listen?model=nova+3&diarize=true&punctuate=true&smart_format=false&language=multi"
            "&encoding=linear16&sample_rate=48000&channels=1&interim_results=true&endpointing=300");
  Value local = json(R"({"base_url":"http://localhost:9000","model_id":"m","language":"de"})");
  // Plain ws is kept for a loopback host. The 40 characters compared stop inside "diarize", so the
  // rest of the query is not looked at.
  EXPECT_EQ(build_listen_url(local, true, 48000).value().substr(0, 40), "ws://localhost:9000/listen?model=m&diari");
  EXPECT_NE(build_listen_url(local, false, 16000).value().find("&language=de"), std::string::npos);
}

TEST(ListenUrl, RefusalsCarryTheirTexts) {
  // The language rows differ from an accepted code in one way each: upper case, a lower-case
  // region, three letters.
  const std::vector<std::pair<const char*, std::string_view>> cases = {
      {R"({"model_id":"m"})", "Audio destination is missing"},
      {R"({"base_url":"http://speech.example","model_id":"m"})",
       "Remote cloud addresses must use HTTPS. HTTP is allowed only for loopback test services."},
      {R"({"base_url":"https://speech.example"})", "Audio model is missing"},
      {R"({"base_url":"https://speech.example","model_id":"m","language":"EN"})", kUnsupportedLanguage},
      {R"({"base_url":"https://speech.example","model_id":"m","language":"en-us"})", kUnsupportedLanguage},
      {R"({"base_url":"https://speech.example","model_id":"m","language":"eng"})", kUnsupportedLanguage},
  };
  for (const auto& [d, text] : cases) {
    auto url = build_listen_url(json(d), false, 16000);
    ASSERT_FALSE(url) << d;
    EXPECT_EQ(url.error().message, text) << d;
  }
  EXPECT_TRUE(validate_cloud_language("zh-TW"));
  // The code is matched as it stands; a leading space is not trimmed away.
  EXPECT_FALSE(validate_cloud_language(" en"));
}

TEST(WordParser, GroupsBySpeakerAndTwelveSeconds) {
  // The speakers run 0, 0, 1, so the change at the third word starts a second segment. The first
  // segment takes the id passed in, 3.
  Value words = Value::array({word(0, 0.5, 0, "Hello,"), word(0.6, 1.0, 0, "there."), word(1.2, 1.6, 1, "Hi!")});
  auto segs = parse_response_words(words, 3, 2.0);
  ASSERT_TRUE(segs) << segs.error().message;
  ASSERT_EQ(segs->size(), 2u);
  EXPECT_EQ((*segs)[0]["id"], 3);
  EXPECT_EQ((*segs)[0]["text"], "Hello, there.");
  EXPECT_EQ((*segs)[0]["speaker"], "cloud-speaker-0");
  EXPECT_EQ((*segs)[1]["speaker"], "cloud-speaker-1");
  // Offsets count bytes in the segment text and the end is exclusive: "Hello," is 6 bytes, the
  // joining space makes 7, and "there." ends at 13. `word` loses the punctuation that `text`
  // keeps.
  EXPECT_EQ((*segs)[0]["alignment_words"][1],
            json(R"({"word":"there","text":"there.","start":0.6,"end":1.0,"start_byte":7,"end_byte":13})"));
  EXPECT_EQ((*segs)[1]["speaker_attribution"]["candidates"], json(R"(["cloud-speaker-1"])"));

  Value talk = Value::array();
  // Words 0 to 11 span 0 to 11.9 s; word 12 would stretch that to 12.9 s and so opens a new
  // segment. Thirty words split as 12, 12 and 6.
  for (int i = 0; i < 30; ++i) talk.push_back(word(i, i + 0.9, 4, "w" + std::to_string(i)));
  auto long_talk = parse_response_words(talk, 0, 30.0);
  ASSERT_TRUE(long_talk) << long_talk.error().message;
  ASSERT_EQ(long_talk->size(), 3u);
  for (const auto& s : *long_talk) EXPECT_LE(s["end"].get<double>() - s["start"].get<double>(), 12.0);
  // A single word cannot be split, so one of 14 s stands alone in its segment and is not refused.
  auto one_long = parse_response_words(Value::array({word(0, 14, 0, "long")}), 0, 14.0);
  ASSERT_TRUE(one_long);
  EXPECT_EQ(one_long->size(), 1u);
  EXPECT_TRUE(parse_response_words(Value::array(), 0, 1.0).value().empty());
}

TEST(WordParser, RefusalTable) {
  struct Case {
    const char* name;
    Value words;
    double seconds;
    std::string_view text;  // empty: accepted
  };
  // The rows sit on both sides of each limit. A start may step back 0.5 ms but not 2 ms. An end at
  // 60.04 on 60 s passes the timing check and fails at alignment, while 60.06 already fails on
  // timing. A blank `punctuated_word` is refused although `word` is usable; the fallback needs the
  // key to be absent.
  const std::vector<Case> cases = {
      {"not an array", json("{}"), 5, kWordsMissing},
      {"negative start", Value::array({word(-1, 1, 0, "a")}), 5, "The audio service returned invalid start"},
      {"string end", json(R"([{"start":0,"end":"1","speaker":0,"word":"a"}])"), 5, "The audio service returned invalid end"},
      {"speaker 9999", Value::array({word(0, 1, 9999, "a")}), 5, ""},
      {"speaker 10000", Value::array({word(0, 1, 10000, "a")}), 5, kSpeakerMissing},
      {"speaker 1.0", Value::array({word(0, 1, 1.0, "a")}), 5, kSpeakerMissing},
      {"speaker -1", Value::array({word(0, 1, -1, "a")}), 5, kSpeakerMissing},
      {"no speaker", json(R"([{"start":0,"end":1,"word":"a"}])"), 5, kSpeakerMissing},
      {"back 0.0005 other speaker", Value::array({word(1, 1.5, 0, "a"), word(0.9995, 2, 1, "b")}), 5, ""},
      {"back 0.002", Value::array({word(1, 1.5, 0, "a"), word(0.998, 2, 1, "b")}), 5, kWordTimingInvalid},
      {"overlap in one segment", Value::array({word(1, 1.5, 0, "a"), word(1.2, 2, 0, "b")}), 5, kAlignmentIncomplete},
      {"shorter than 10 ms", Value::array({word(1, 1.005, 0, "a")}), 5, kAlignmentIncomplete},
      {"end 60.04 on 60", Value::array({word(59, 60.04, 0, "a")}), 60, kAlignmentIncomplete},
      {"end 60.06 on 60", Value::array({word(59, 60.06, 0, "a")}), 60, kWordTimingInvalid},
      {"end before start", Value::array({word(2, 2, 0, "a")}), 5, kWordTimingInvalid},
      {"blank punctuated", json(R"([{"start":0,"end":1,"speaker":0,"punctuated_word":"  ","word":"a"}])"), 5, kWordInvalid},
      {"fallback to word", json(R"([{"start":0,"end":1,"speaker":0,"word":"a"}])"), 5, ""},
      {"too long", Value::array({word(0, 1, 0, std::string(2000, 'a'))}), 5, kWordInvalid},
      {"punctuation only", Value::array({word(0, 1, 0, "-")}), 5, kAlignmentIncomplete},
  };
  for (const auto& c : cases) {
    auto segs = parse_response_words(c.words, 0, c.seconds);
    if (c.text.empty()) {
      EXPECT_TRUE(segs) << c.name << ": " << segs.error().message;
    } else {
      ASSERT_FALSE(segs) << c.name;
      EXPECT_EQ(segs.error().message, c.text) << c.name;
    }
  }
}

TEST(WordParser, TranscriptCorrespondsUpToCasePunctuationAndSpacing) {
  auto segs = parse_response_words(Value::array({word(0, 1, 0, "Straße,"), word(1, 2, 0, "nr. 5")}), 0, 3).value();
  EXPECT_TRUE(check_text_word_correspondence(json(R"({"transcript":"STRAßE  NR 5"})"), segs));
  EXPECT_TRUE(check_text_word_correspondence(json(R"({"transcript":"straße nr 5!"})"), segs));
  auto differs = check_text_word_correspondence(json(R"({"transcript":"straße nr 6"})"), segs);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message, kTextWordsDiffer);
  // A missing transcript is a failure, not an empty text to compare.
  EXPECT_FALSE(check_text_word_correspondence(json("{}"), segs));
}

TEST(WordParser, NormalizationKeepsListedScriptsLowerCased) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Hello, World!", "helloworld"},
      {"hello  World", "helloworld"},
      {"don't", "don't"},
      {"don\u2019t", "dont"},
      {"Stra\u00DFe", "stra\u00DFe"},
      {"caf\u00E9", "caf\u00E9"},
      {"cafe\u0301", "cafe"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},
      {"\u0130", "i\u0307"},
      {"x\u0307", "x"},
      {"Vi\u1EC7t", "vit"},
      {"\u6771\u4EAC\u30BF\u30EF\u30FC\u3002", "\u6771\u4EAC\u30BF\u30EF\u30FC"},
      {"\uFF21\uFF22\uFF43", ""},
      {"\u0645\u0631\u062D\u0628\u0627", ""},
      {"\u05E9\u05DC\u05D5\u05DD", ""},
      {"\u00B2", ""},
      {"3\u00D74", "3\u00D74"},
      {"\u00C0B\u0416", "\u00E0b\u0436"},
      {"\u0E01\u0E02 \uAC00\uD7A3 \U00020000\U0002CEAF\U0002CEB0", "\u0E01\u0E02\uAC00\uD7A3\U00020000\U0002CEAF"},
      {"\u0660\u0967", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_transcript_text(c.in), c.out) << c.in;
}

TEST(LiveHelpers, ControlMessageAndSegmentRecord) {
  EXPECT_EQ(stream_control_message("KeepAlive"), R"({"type":"KeepAlive"})");
  // The speaker does not carry over, and the empty lists are added.
  EXPECT_EQ(live_segment_record(json(R"({"id":4,"start":1,"end":2.5,"text":"x","finalized":true,"speaker":"s"})")),
            json(R"({"id":4,"start":1.0,"end":2.5,"text":"x","finalized":true,"paragraphs":[],"tokens":[]})"));
  // A negative id and a text of the wrong type fall back to defaults; the record is still
  // produced.
  EXPECT_EQ(live_segment_record(json(R"({"id":-1,"text":3})")),
            json(R"({"id":0,"start":0.0,"end":0.0,"text":"","finalized":false,"paragraphs":[],"tokens":[]})"));
}

}  // namespace
}  // namespace cloud_asr

/*
 * Builds the service address with its query and turns a returned word list into checked transcript
 * segments, refusing bad input instead of repairing it. parse_response_words() collects
 * consecutive words in a WordGroup, close_word_group() makes each group a segment with byte
 * offsets, and the finished segments are checked once more before they are returned.
 * check_text_word_correspondence() then compares their texts with the transcript the service sent
 * beside the words. Nothing is kept between calls, so the caller passes in the first segment id
 * and the seconds submitted so far.
 */
#include "cloud_speech/listen.h"

#include <curl/curl.h>

#include <array>
#include <cmath>
#include <memory>

#include "cloud_ai/config.h"
#include "core/unicode.h"
#include "transcript_timing/word_coverage.h"

namespace cloud_asr {

using core::json::member;

namespace {

constexpr std::array<std::string_view, 18> kCloudLanguages{
    "auto", "multi", "en-US", "en-GB", "zh-CN", "zh-TW", "en", "zh", "ru",
    "ja",   "ko",    "de",    "fr",    "es",    "it",    "pt", "hi", "ar"};

// application/x-www-form-urlencoded: unreserved bytes kept, space as "+", the rest %XX.
void append_form_value(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Works on bytes, so one UTF-8 character can give several escapes: "é" (C3 A9) becomes %C3%A9.
  // The unsigned cast matters, because a negative char would index outside kHex.
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
}

struct ListenUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct ListenTextDeleter {
  void operator()(char* s) const { curl_free(s); }
};

// A group of consecutive words of one speaker.
struct WordGroup {
  std::string label;
  double first_start = 0;
  std::vector<const Value*> words;
  // texts and times run in parallel, one entry per word, and close_word_group() reads both with
  // one index.
  std::vector<std::string> texts;
  std::vector<std::pair<double, double>> times;
};

// The group must hold at least one word, because the segment takes its start from the first time
// and its end from the last.
Value close_word_group(const WordGroup& g, uint64_t id) {
  std::string text;
  Value alignment = Value::array();
  for (size_t i = 0; i < g.texts.size(); ++i) {
    if (i > 0) text += ' ';
    // Offsets are bytes into the segment text and leave out the joining space: "Hi" and "there"
    // give "Hi there" with 0 to 2 and 3 to 8.
    const size_t start_byte = text.size();
    text += g.texts[i];
    alignment.push_back(Value{{"word", transcript_timing::word_char_filter(g.texts[i])},
                              {"text", g.texts[i]},
                              {"start", g.times[i].first},
                              {"end", g.times[i].second},
                              {"start_byte", start_byte},
                              {"end_byte", text.size()}});
  }
  Value segment = Value::object();
  segment["id"] = id;
  segment["start"] = g.times.front().first;
  segment["end"] = g.times.back().second;
  segment["text"] = std::move(text);
  segment["speaker"] = g.label;
  segment["edited"] = false;
  segment["finalized"] = true;
  segment["alignment_words"] = std::move(alignment);
  segment["timing"] = Value{{"granularity", "word"}, {"quality", "validated"},        {"source", "cloud-asr"},
                            {"method", "deepgram"},  {"version", "cloud-audio-v1"}, {"human_accuracy", "unverified"}};
  segment["speaker_attribution"] = Value{
      {"state", "assigned"}, {"speaker", g.label}, {"reason", "provider-diarization"}, {"candidates", Value::array({g.label})}};
  return segment;
}

}  // namespace

core::Result<std::string> validate_cloud_language(std::string_view code) {
  for (const auto known : kCloudLanguages)
    if (known == code) return std::string(code);
  return core::fail(std::string(kUnsupportedLanguage));
}

// Every failure comes back as an error before an address exists. sample_rate is used for live
// addresses only.
core::Result<std::string> build_listen_url(const Value& destination, bool live, uint32_t sample_rate) {
  const Value& base_v = member(destination, "base_url");
  if (!base_v.is_string()) return core::fail("Audio destination is missing");
  std::string base = base_v.get<std::string>();
  TRY(cloud_ai::validate_service_address(base));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Trailing slashes are gone by now, so a base ending in "/v1/" gives "/v1/listen" and not
  // "/v1//listen".
  base += "/listen";
  std::unique_ptr<CURLU, ListenUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("Invalid audio destination");
  if (live) {
    char* scheme_raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK) return core::fail("Invalid audio scheme");
    std::unique_ptr<char, ListenTextDeleter> scheme(scheme_raw);
    // Any scheme other than https becomes the unencrypted ws, so the base address decides whether
    // the live stream is encrypted.
    const char* next = std::string_view(scheme.get()) == "https" ? "wss" : "ws";
    if (curl_url_set(url.get(), CURLUPART_SCHEME, next, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
      return core::fail("Invalid audio scheme");
  }
  char* full_raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &full_raw, CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("Invalid audio destination");
  // The text belongs to libcurl and has to be released with curl_free, which the deleter does on
  // every return below.
  std::unique_ptr<char, ListenTextDeleter> full(full_raw);
  const Value& model_v = member(destination, "model_id");
  if (!model_v.is_string()) return core::fail("Audio model is missing");
  std::string query;
  auto add = [&query](std::string_view name, std::string_view value) {
    if (!query.empty()) query += '&';
    query += name;
    query += '=';
    append_form_value(query, value);
  };
  add("model", model_v.get_ref<const std::string&>());
  add("diarize", "true");
  add("punctuate", "true");
  add("smart_format", "false");
  const Value& language_v = member(destination, "language");
  // A language that is absent or not a string counts as "auto". "auto" itself is never sent: live
  // use asks for "multi", a file for detect_language.
  const std::string language = language_v.is_string() ? language_v.get<std::string>() : "auto";
  TRY(validate_cloud_language(language));
  if (language != "auto") add("language", language);
  else if (live) add("language", "multi");
  else add("detect_language", "true");
  if (live) {
    // Live audio goes out as bare samples without a file header, so the query has to state
    // encoding, rate and channel count.
    add("encoding", "linear16");
    add("sample_rate", std::to_string(sample_rate));
    add("channels", "1");
    add("interim_results", "true");
    add("endpointing", "300");
  }
  return std::string(full.get()) + "?" + query;
}

core::Result<double> read_seconds(const Value& object, std::string_view name) {
  const Value& v = member(object, name);
  if (v.is_number()) {
    const double d = v.get<double>();
    // Negative zero passes the range test and is turned into plain 0.0 here. A live session
    // compares times by their JSON text, where the two zeros would differ.
    if (std::isfinite(d) && d >= 0) return d == 0 ? 0.0 : d;
  }
  return core::fail("The audio service returned invalid " + std::string(name));
}

// One bad word refuses the whole list. An empty array is valid and gives no segments; anything
// that is not an array is an error.
core::Result<std::vector<Value>> parse_response_words(const Value& words, uint64_t first_index,
                                                      double submitted_seconds) {
  if (!words.is_array()) return core::fail(std::string(kWordsMissing));
  std::vector<Value> out;
  WordGroup group;
  auto close = [&] {
    if (group.words.empty()) return;
    // Ids run on from first_index: with 7 finals already held, the first two groups get 7 and 8.
    out.push_back(close_word_group(group, first_index + out.size()));
    group = WordGroup{};
  };
  double previous_start = 0;
  for (const Value& word : words) {
    const double start = TRY(read_seconds(word, "start"));
    const double end = TRY(read_seconds(word, "end"));
    // Only starts have to be in order, with 1 ms of slack, so neighbouring words may overlap.
    // After a start of 2.000, 1.9995 passes and 1.998 fails. The end may pass the submitted audio
    // by 50 ms.
    if (start + 0.001 < previous_start || end <= start || end > submitted_seconds + 0.05)
      return core::fail(std::string(kWordTimingInvalid));
    const Value& speaker = member(word, "speaker");
    if (!speaker.is_number_integer()) return core::fail(std::string(kSpeakerMissing));
    const auto number = core::json::as_unsigned(speaker);
    if (!number || *number > kMaxSpeakerNumber) return core::fail(std::string(kSpeakerMissing));
    std::string label = "cloud-speaker-" + std::to_string(*number);
    const Value& punctuated = member(word, "punctuated_word");
    const Value& plain = member(word, "word");
    // The punctuated form wins whenever it is a string; a blank one is refused below, with no
    // second try of the plain word.
    const Value* text_v = punctuated.is_string() ? &punctuated : plain.is_string() ? &plain : nullptr;
    if (text_v == nullptr) return core::fail(std::string(kWordInvalid));
    const std::string& text = text_v->get_ref<const std::string&>();
    if (core::unicode::is_blank(text) || core::unicode::scalar_count(text) > 1999)
      return core::fail(std::string(kWordInvalid));
    // The span is measured from the group's first start to this word's end. In a group that began
    // at 3.0 s, a word ending at 15.0 s still joins and one ending at 15.1 s opens a new group. A
    // single word longer than the span gets a group of its own.
    const bool joins = !group.words.empty() && group.label == label && end - group.first_start <= kSegmentSpanSeconds;
    if (!joins) {
      close();
      // close() empties the group, so its label and first start are set only afterwards.
      group.label = std::move(label);
      group.first_start = start;
    }
    group.words.push_back(&word);
    group.texts.push_back(text);
    group.times.emplace_back(start, end);
    previous_start = start;
  }
  close();
  for (const Value& segment : out)
    if (!transcript_timing::words_cover_text(segment, segment["alignment_words"], submitted_seconds))
      return core::fail(std::string(kAlignmentIncomplete));
  return out;
}

// "Hello, World!" and "hello world" both become "helloworld", so a different division into words
// goes unnoticed while a changed letter does not.
std::string normalize_transcript_text(std::string_view text) {
  std::u32string out;
  for (const char32_t c : core::unicode::decode_utf8(text))
    if (transcript_timing::is_word_char(c)) out += core::unicode::full_lowercase(c);
  return core::unicode::encode_utf8(out);
}

core::Status check_text_word_correspondence(const Value& alternative, const std::vector<Value>& segments) {
  const Value& transcript = member(alternative, "transcript");
  // A missing transcript is an error even without segments, whereas an empty one matches an empty
  // segment list.
  if (!transcript.is_string()) return core::fail(std::string(kTextWordsDiffer));
  std::string joined;
  bool first = true;
  for (const Value& segment : segments) {
    const Value& text = member(segment, "text");
    if (!text.is_string()) continue;
    if (!first) joined += ' ';
    joined += text.get_ref<const std::string&>();
    first = false;
  }
  if (normalize_transcript_text(transcript.get_ref<const std::string&>()) != normalize_transcript_text(joined))
    return core::fail(std::string(kTextWordsDiffer));
  return {};
}

std::string stream_control_message(std::string_view name) { return core::json::write_compact(Value{{"type", name}}); }

Value live_segment_record(const Value& segment) {
  Value record = Value::object();
  // Absent or mistyped members fall back to zero, empty text or false, so this never fails.
  // Speaker and alignment words are not carried over.
  record["id"] = core::json::as_unsigned(member(segment, "id")).value_or(0);
  record["start"] = core::json::as_number(member(segment, "start")).value_or(0.0);
  record["end"] = core::json::as_number(member(segment, "end")).value_or(0.0);
  record["text"] = core::json::member_text(segment, "text");
  const Value& finalized = member(segment, "finalized");
  record["finalized"] = finalized.is_boolean() && finalized.get<bool>();
  record["paragraphs"] = Value::array();
  record["tokens"] = Value::array();
  return record;
}

}  // namespace cloud_asr

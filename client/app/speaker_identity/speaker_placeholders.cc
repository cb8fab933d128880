/*
 * Rewrites speaker tokens in free text and decides which label language a text or a recording
 * gets. The rewrite is one left-to-right scan that copies what lies between tokens and asks
 * localized_speaker_label for each replacement. recording_language tries the memo's declared
 * settings through decided_language and falls back to counting scripts in the joined transcript
 * with language_code; an imported transcript goes straight to the counting.
 */
#include "speaker_identity/speaker_placeholders.h"

#include <cstdint>

#include "core/unicode.h"
#include "speaker_identity/speaker_names.h"

namespace speaker_identity {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the last character of `before` is "_" or a Unicode letter or number.
bool glued_to_previous(std::string_view before) {
  // `before` must not be empty, or size() - 1 would wrap; the caller tests at > 0 first. The loop
  // then steps back over UTF-8 continuation bytes to decode one whole character: for "é", bytes C3
  // A9, it stops at C3.
  size_t start = before.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(before[start]) & 0xC0) == 0x80) --start;
  const std::u32string last = core::unicode::decode_utf8(before.substr(start));
  if (last.empty()) return false;
  const char32_t c = last.back();
  return c == U'_' || core::unicode::is_alphanumeric(c);
}

}  // namespace

std::string localize_speaker_placeholders(std::string_view text, std::string_view language) {
  constexpr std::string_view kPrefix = "SPEAKER_";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = text.find(kPrefix, i);
    if (at == std::string_view::npos) break;
    out.append(text.substr(i, at - i));
    size_t d = at + kPrefix.size();
    while (d < text.size() && ascii_digit(text[d])) ++d;
    const bool glued_before = at > 0 && glued_to_previous(text.substr(0, at));
    // The right side is looser than the left: just ASCII letters and "_" block a match here, so a
    // token directly followed by a Han character is replaced, while one directly preceded by it is
    // not.
    const bool glued_after = d < text.size() && (ascii_letter(text[d]) || text[d] == '_');
    if (d == at + kPrefix.size() || glued_before || glued_after) {
      // Only the prefix is consumed, so the search resumes right behind it; digits after a
      // rejected prefix are copied later as ordinary text.
      out.append(text.substr(at, kPrefix.size()));
      i = at + kPrefix.size();
      continue;
    }
    uint64_t n = 0;
    bool fits = true;
    for (size_t k = at + kPrefix.size(); k < d; ++k) {
      const uint64_t digit = static_cast<uint64_t>(text[k] - '0');
      if (n > (UINT64_MAX - digit) / 10) {
        fits = false;
        break;
      }
      n = n * 10 + digit;
    }
    if (fits) out += localized_speaker_label(n, language);
    else out.append(text.substr(at, d - at));
    i = d;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

std::string language_code(std::string_view text) {
  enum class Script { None, Latin, Cyrillic, Other };
  uint64_t latin_words = 0, cyrillic_words = 0, hangul = 0, han = 0, kana = 0;
  Script previous = Script::None;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    const bool ascii_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // U+00AA is the first letter beyond ASCII, so lower characters skip the Unicode lookup.
    const bool letter = ascii_letter || (c >= 0xAA && core::unicode::is_alphabetic(c));
    Script script = Script::None;
    if (letter) {
      // Letters of a script without a branch below, such as Greek, stay Other: they end a run of
      // Latin or Cyrillic but add to no count.
      script = Script::Other;
      if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x31F0 && c <= 0x31FF)) {
        ++kana;
      } else if ((c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF)) {
        ++hangul;
      } else if (c >= 0x0400 && c <= 0x052F) {
        script = Script::Cyrillic;
        // A word is counted at the first letter of a run. In "мир мир" the space sets `previous`
        // back to None, which makes 2 words; a Han character between letters splits a run in the
        // same way.
        if (previous != Script::Cyrillic) ++cyrillic_words;
      } else if ((c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x20000 && c <= 0x3134F)) {
        ++han;
      } else if (ascii_letter || (c >= 0xC0 && c <= 0x24F) || (c >= 0x1E00 && c <= 0x1EFF)) {
        script = Script::Latin;
        if (previous != Script::Latin) ++latin_words;
      }
    }
    previous = script;
  }
  const uint64_t total = latin_words + cyrillic_words + hangul + han + kana;
  if (total == 0) return "en";
  // Must come before the Han share, which would otherwise claim Japanese text for zh-CN. One kana
  // with 18 Han gives 100 >= 95 and passes; with 20 Han, 100 >= 105 fails.
  if (kana > 0 && 100 * kana >= 5 * (han + kana)) return "en";  // Japanese
  if (100 * hangul >= 10 * total) return "en";                   // Korean
  // "你好 hello" has 2 Han characters and 1 Latin word, so 200 >= 150 holds.
  if (100 * (han + kana) >= 50 * total) return "zh-CN";
  if (100 * cyrillic_words >= 50 * total) return "ru";
  return "en";
}

}  // namespace speaker_identity

namespace speaker_identity {

namespace {

// The text members of segments, then transcript spans, then source segments, one per line.
std::string transcript_text(const core::json::Value& memo) {
  std::string out;
  bool first = true;
  for (const char* key : {"segments", "transcript_spans", "source_segments"}) {
    const core::json::Value& list = core::json::member(memo, key);
    if (!list.is_array()) continue;
    for (const core::json::Value& seg : list) {
      const auto text = core::json::as_string(core::json::member(seg, "text"));
      if (!text) continue;
      // The line break keeps the last word of one segment and the first of the next from being
      // counted as a single run.
      if (!first) out += '\n';
      first = false;
      out += *text;
    }
  }
  return out;
}

// "" when the value leaves the language undecided.
std::string decided_language(const core::json::Value& value) {
  const auto text = core::json::as_string(value);
  const std::string v = core::unicode::to_lower(core::unicode::trim(text ? *text : std::string_view()));
  // A value that is not a text has become empty by now, so it counts as undecided too.
  if (v.empty() || v == "auto" || v == "follow-interface") return {};
  static constexpr std::string_view kChinese[] = {"zh", "yue", "cmn", "zh-cn", "zh-tw", "zh-hk", "zh-hans", "zh-hant",
                                                  "chinese", "cantonese", "simplified chinese", "traditional chinese",
                                                  "\u7b80\u4f53\u4e2d\u6587", "\u7e41\u9ad4\u4e2d\u6587",
                                                  "\u7e41\u4f53\u4e2d\u6587"};
  for (std::string_view c : kChinese)
    if (v == c) return "zh-CN";
  if (v == "ru" || v == "russian" || v == "\u0440\u0443\u0441\u0441\u043a\u0438\u0439") return "ru";
  // Any other language is a decision for English labels: "ja" ends here and the transcript is not
  // consulted.
  return "en";
}

}  // namespace

std::string recording_language(const core::json::Value& memo) {
  if (core::json::as_string(core::json::member(memo, "origin")) == std::optional<std::string_view>("transcript-import"))
    return language_code(transcript_text(memo));
  // The first decided member wins; "auto" in `language` passes the choice on to the preference,
  // and an undecided preference passes it on to the transcript.
  for (const char* key : {"language", "transcription_language_preference"})
    if (std::string decided = decided_language(core::json::member(memo, key)); !decided.empty()) return decided;
  return language_code(transcript_text(memo));
}

}  // namespace speaker_identity

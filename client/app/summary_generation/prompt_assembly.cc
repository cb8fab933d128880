/*
 * Builds the prompt texts for summaries and action items, and decides which output language they
 * name. An explicit language choice is used as given; an automatic one is settled by counting
 * scripts over the joined segment texts, and falls back to a phrase asking for the transcript's
 * dominant language. The resulting phrase goes into the summary instruction, and as a separate
 * line into the action item prompt. For checking an answer, target_script_language yields the
 * language that script_mismatch takes. The retry and correction texts extend an instruction built
 * earlier.
 */
#include "summary_generation/prompt_assembly.h"

#include <array>
#include <set>

#include <fmt/format.h>

#include "core/unicode.h"
#include "summary_generation/text_rules.h"

namespace summary_generation {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

struct ScriptCounts {
  uint64_t letters = 0, han = 0, kana = 0, hangul = 0;
};

bool is_hangul(char32_t c) {
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x3130 && c <= 0x318F) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Characters that are not letters are left out of every count, so digits, punctuation and spaces
// do not dilute the shares computed from `letters`.
ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts n;
  for (char32_t c : uni::decode_utf8(text)) {
    if (!is_letter(c)) continue;
    ++n.letters;
    n.han += is_han(c);
    n.kana += is_kana(c);
    n.hangul += is_hangul(c);
  }
  return n;
}

// A missing or non-string language is treated like an automatic choice.
std::string language_of(const Value& request) {
  const Value& l = json::member(request, "language");
  return l.is_string() ? l.get<std::string>() : "auto";
}

bool automatic(std::string_view language) {
  std::string_view t = uni::trim(language);
  return t.empty() || ascii_iequals(t, "auto");
}

// No letters but ASCII ones, at least 40 of them, and three different English function words.
bool plainly_english(std::string_view text) {
  static const std::set<std::string> kFunctionWords = {"the",  "and", "to",   "of",   "will",   "is",   "we",      "in",
                                                       "for",  "that", "this", "it",   "on",     "with", "need",    "should",
                                                       "have", "are", "not",  "be",   "next",   "meeting", "you", "our"};
  uint64_t ascii_letters = 0;
  std::set<std::string> seen;
  std::string word;
  // Ends the current word and records it if it is a function word. The set keeps distinct words,
  // so "the the the" counts once.
  auto flush = [&] {
    if (!word.empty() && kFunctionWords.contains(word)) seen.insert(word);
    word.clear();
  };
  for (char32_t c : uni::decode_utf8(text)) {
    if (c < 0x80 && std::isalpha(static_cast<int>(c))) {
      ++ascii_letters;
      word += static_cast<char>(std::tolower(static_cast<int>(c)));
      continue;
    }
    flush();
    // The first letter outside ASCII settles the answer, so one accented name makes the text not
    // plainly English.
    if (is_letter(c)) return false;
  }
  // The last word has no character after it to end it, so it is flushed here.
  flush();
  return ascii_letters >= 40 && seen.size() >= 3;
}

}  // namespace

// Segments without a string text are skipped and add no separator. `first` is tracked apart from
// `out` because a leading empty text must still be followed by a line feed: "" and "a" give "\na".
std::string joined_segment_text(const Value& request) {
  std::string out;
  bool first = true;
  const Value& segments = json::member(request, "source_segments");
  if (!segments.is_array()) return out;
  for (const auto& s : segments) {
    const Value& t = json::member(s, "text");
    if (!t.is_string()) continue;
    if (!first) out += '\n';
    out += t.get_ref<const std::string&>();
    first = false;
  }
  return out;
}

std::string language_fidelity_instruction(std::string_view language) {
  std::string_view t = uni::trim(language);
  if (t.empty() || ascii_iequals(t, "auto")) return std::string(kLanguageFidelityPhrase);
  return std::string(t);
}

std::optional<std::string> detect_cjk_language(const Value& request) {
  if (!automatic(language_of(request))) return std::nullopt;
  const ScriptCounts n = count_scripts(joined_segment_text(request));
  // Shares are compared by cross-multiplying integers, which avoids division and rounding: H * 100
  // >= L * 60 means at least 60 percent Han.
  const uint64_t L = n.letters, H = n.han, K = n.kana, G = n.hangul;
  if (L < 40) return std::nullopt;
  if (K == 0 && G * 100 >= L * 60) return "Korean";
  // Japanese mixes kana with Han, so it is tested before Chinese and needs both a minimum of kana
  // and a joint share. Of 100 letters, 55 Han and 15 kana give Japanese; 80 Han and 10 kana give
  // nothing, as the kana are too few here and too many for Chinese.
  if (K >= 12 && K * 100 >= L * 10 && (K + H) * 100 >= L * 60 && G * 100 < L * 10) return "Japanese";
  if (H * 100 >= L * 60 && K * 100 < L * 10 && G * 100 < L * 10) return "Chinese";
  return std::nullopt;
}

// Explicit names must equal a listed form once trimmed and lowered. Any other language gives
// nothing, which script_mismatch takes as no mismatch.
std::optional<std::string> target_script_language(const Value& request) {
  const std::string l = uni::to_lower(uni::trim(language_of(request)));
  if (l.empty() || l == "auto") return detect_cjk_language(request);
  for (std::string_view zh : {"zh", "zh-cn", "zh-tw", "chinese", "simplified chinese", "traditional chinese", "简体中文",
                              "繁體中文", "繁体中文"})
    if (l == zh) return "Chinese";
  for (std::string_view ja : {"ja", "japanese", "日本語"})
    if (l == ja) return "Japanese";
  for (std::string_view ko : {"ko", "korean", "한국어"})
    if (l == ko) return "Korean";
  return std::nullopt;
}

bool script_mismatch(std::string_view text, const std::optional<std::string>& language) {
  if (!language) return false;
  const ScriptCounts n = count_scripts(text);
  uint64_t expected = n.letters;
  if (*language == "Korean") expected = n.hangul;
  else if (*language == "Japanese") expected = n.kana;
  else if (*language == "Chinese") expected = n.han;
  // Japanese is measured by kana alone, since its Han characters could equally be Chinese, hence
  // the low bar of 2 percent against 20 for the others. With 100 letters, 1 kana is a mismatch and
  // 2 are not; for Chinese, 19 Han are a mismatch and 20 are not. Texts under 40 letters are never
  // judged.
  const uint64_t k = *language == "Japanese" ? 2 : 20;
  return n.letters >= 40 && expected * 100 < k * n.letters;
}

std::string output_language_phrase(const Value& request) {
  if (auto detected = detect_cjk_language(request))
    return fmt::format(
        "{0}, matching the frozen original transcript. Translate the template's English headings into {0}; its examples "
        "and the app interface do not select the output language",
        *detected);
  return language_fidelity_instruction(language_of(request));
}

std::string output_language_line(const Value& request) {
  const std::string phrase = output_language_phrase(request);
  // The phrase can be "english" only by explicit choice. When the transcript is plainly English
  // too, the line is left out; otherwise it begins with its own line feed, so callers append it
  // directly.
  if (ascii_iequals(uni::trim(phrase), "english") && plainly_english(joined_segment_text(request))) return "";
  return fmt::format("\nOUTPUT LANGUAGE: {}.", phrase);
}

core::Result<std::string> summary_instruction(const Value& request) {
  const Value& tmpl = json::member(request, "template");
  const Value& sections = json::member(tmpl, "sections");
  if (!sections.is_array()) return core::fail("Template sections are missing");
  // The base text ends in a line feed, which the trim removes so that the language line follows
  // without a blank line.
  std::string out = fmt::format("{}\nOUTPUT LANGUAGE: {}. Use these section headings in this order: {}.",
                                uni::trim(kSummaryBaseText), output_language_phrase(request), json::write_compact(sections));
  const Value& prompt = json::member(tmpl, "prompt");
  // The template's prompt is used only under the id "custom"; with another id it is ignored
  // without an error.
  if (json::member(tmpl, "id") == Value("custom") && prompt.is_string() && !uni::is_blank(prompt.get<std::string>()))
    out += "\nUSER INSTRUCTIONS: " + std::string(uni::trim(prompt.get<std::string>()));
  return out;
}

// No line feed is added before the closing tag, so it shares the last line unless the part ends in
// one.
std::string transcript_block(std::string_view part_text) { return fmt::format("<transcript>\n{}</transcript>", part_text); }

std::string action_item_prompt(std::string_view part_text, const Value& request) {
  return action_item_prompt_text(part_text, output_language_line(request));
}

std::string action_item_prompt_text(std::string_view part_text, std::string_view language_line) {
  return fmt::format("{}\n\n{}{}", part_text, kActionItemRequest, language_line);
}

std::string retry_instruction(std::string_view instruction, std::string_view failure) {
  return fmt::format(
      "{}\nThe previous attempt produced no usable summary: {}. Return a complete readable summary grounded in the "
      "original source.",
      instruction, failure);
}

std::string correction_instruction(std::string_view instruction, std::string_view phrase) {
  return fmt::format(
      "{}\nThe previous usable summary did not follow OUTPUT LANGUAGE. Regenerate from the ORIGINAL transcript in {}.",
      instruction, phrase);
}

}  // namespace summary_generation

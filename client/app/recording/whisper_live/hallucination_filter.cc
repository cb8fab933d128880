/*
 * Decides whether a live segment is dropped, first by the server's own scores and then by
 * comparing its text with known phrases. Text and phrases pass through the same normal form, so
 * case, spaces and punctuation play no part in the comparison.
 */
#include "recording/whisper_live/hallucination_filter.h"

#include <array>
#include <vector>

#include "core/unicode.h"

namespace recording::whisper_live {
namespace {

constexpr double kNoSpeechAbove = 0.6;
constexpr double kLogProbBelow = -1.0;

// Tested in this order.
constexpr std::array<std::string_view, 7> kPhrases = {
    "谢谢观看",
    "感谢观看",
    "请不吝点赞订阅转发打赏",
    "字幕由Amara.org社区提供",
    "Thanks for watching",
    "Thank you for watching",
    "Please subscribe",
};

const std::vector<std::string>& normal_phrases() {
  // Built on the first call and reused; initialisation of a function-local static is thread-safe.
  static const std::vector<std::string> phrases = [] {
    std::vector<std::string> out;
    for (auto p : kPhrases) out.push_back(normal_form(p));
    return out;
  }();
  return phrases;
}

std::optional<double> number_member(const nlohmann::json& segment, const char* key) {
  if (!segment.is_object()) return std::nullopt;
  auto it = segment.find(key);
  if (it == segment.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::string normal_form(std::string_view text) {
  std::u32string kept;
  for (char32_t c : core::unicode::decode_utf8(text))
    if (core::unicode::is_alphanumeric(c)) kept += core::unicode::full_lowercase(c);
  return core::unicode::encode_utf8(kept);
}

bool matches_blacklist(std::string_view text) {
  const std::string t = normal_form(text);
  for (const auto& p : normal_phrases()) {
    if (t == p) return true;
    // "OK, thanks for watching!" becomes "okthanksforwatching" and matches at its end. A phrase
    // with other words on both sides does not match, nor does empty text.
    if (t.size() >= p.size() && (t.starts_with(p) || t.ends_with(p))) return true;
  }
  return false;
}

std::optional<std::string> discard_reason(const nlohmann::json& segment) {
  const auto no_speech = number_member(segment, "no_speech_prob");
  const auto logprob = number_member(segment, "avg_logprob");
  // Both scores must be present and strictly past their limits: 0.6 with -1.5 stays, 0.61 with
  // -1.5 goes. A segment that also matches a phrase gets this reason, as it is tested first.
  if (no_speech && logprob && *no_speech > kNoSpeechAbove && *logprob < kLogProbBelow)
    return std::string(kNoSpeechLowConfidence);
  if (segment.is_object()) {
    auto text = segment.find("text");
    if (text != segment.end() && text->is_string() && matches_blacklist(text->get_ref<const std::string&>()))
      return std::string(kBlacklist);
  }
  return std::nullopt;
}

}  // namespace recording::whisper_live

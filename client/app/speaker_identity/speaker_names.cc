/*
 * Turns a diarisation id into the label a user sees. diarization_number parses the id, plus_one
 * makes the number one-based, and the label functions put it into English or translated text;
 * speaker_display_name chooses between that label and an assigned name. The stamped locale comes
 * from recording_language, which works on the memo's own members.
 */
#include "speaker_identity/speaker_names.h"

#include "core/unicode.h"
#include "locale/catalogue.h"
#include "speaker_identity/speaker_placeholders.h"

namespace speaker_identity {

namespace {

// n + 1 in decimal, also for n = 2^64 - 1.
std::string plus_one(uint64_t n) {
  if (n != UINT64_MAX) return std::to_string(n + 1);
  return "18446744073709551616";
}

}  // namespace

std::optional<uint64_t> diarization_number(std::string_view id) {
  constexpr std::string_view kPrefix = "SPEAKER_";
  if (id.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view digits = id.substr(kPrefix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string default_speaker_label(std::string_view id) {
  const auto n = diarization_number(id);
  if (!n) return std::string(id);
  return "Speaker " + plus_one(*n);
}

std::string localized_speaker_label(uint64_t n, std::string_view locale) {
  const std::string number = plus_one(n);
  std::string label = locale::translate_with(locale, "speakers.defaultLabel", {{"n", number}});
  // A result equal to the key counts as a missing translation, so the key is not shown as a label.
  if (label.empty() || label == "speakers.defaultLabel") return "Speaker " + number;
  return label;
}

std::string speaker_display_name(std::optional<std::string_view> assigned, std::string_view id,
                                 std::string_view locale) {
  const std::string_view name = core::unicode::trim(assigned.value_or(std::string_view()));
  const auto n = diarization_number(id);
  if (!name.empty()) {
    // The default is compared in its English form: "Speaker 1" on SPEAKER_00 turns into the
    // translated label, while on SPEAKER_01, whose default is "Speaker 2", it stays as typed.
    if (name != default_speaker_label(id) && name != id) return std::string(name);
    return n ? localized_speaker_label(*n, locale) : std::string(name);
  }
  return n ? localized_speaker_label(*n, locale) : std::string(id);
}

void stamp_speaker_label_locale(core::json::Value& memo) {
  if (!memo.is_object()) return;
  memo["speaker_label_locale"] = recording_language(memo);
}

}  // namespace speaker_identity

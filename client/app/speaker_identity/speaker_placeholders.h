#pragma once
// Default speaker labels in texts written by the models: "SPEAKER_0" as a whole word becomes
// "Speaker 1" (or its translation); and the label language of a text.
#include <string>
#include <string_view>

#include "core/json.h"

namespace speaker_identity {

// Every whole-word "SPEAKER_<digits>" is replaced by the default label of that number plus one in
// `language` ("en", "ru" or "zh-CN"); digits beyond 64 bits, and everything else, stay as written.
std::string localize_speaker_placeholders(std::string_view text, std::string_view language);

// The language of a text from its scripts: Latin and Cyrillic letters count words, Han, kana and
// Hangul count characters. Japanese and Korean text give "en"; at least half Han and kana give
// "zh-CN"; at least half Cyrillic words give "ru"; else (an empty text too) "en".
std::string language_code(std::string_view text);

// The language of a recording ("en", "ru" or "zh-CN"): an imported transcript's own text, else its
// `language` or `transcription_language_preference`, else the text of its transcript; never fails.
std::string recording_language(const core::json::Value& memo);

}  // namespace speaker_identity

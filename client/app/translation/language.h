#pragma once
// The language rules of the local translation engine: which language a text is in, which pair a
// request resolves to, when a passage needs no model at all, the output budget, and the checks a
// model answer must pass before it may be stored. Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace translation {

inline constexpr std::string_view kNoTranslatableText = "There is no translatable text";
inline constexpr std::string_view kPairNotAvailable = "This language pair is not available";
inline constexpr std::string_view kTemplateUnavailable = "Local translation template is unavailable";
inline constexpr std::string_view kTokenizerUnavailable = "Local translation tokenizer is unavailable";
inline constexpr std::string_view kContextOverflow =
    "Translation passage exceeds the frozen local context budget; original and previous translation are retained";
inline constexpr std::string_view kOutputLimit = "Translation exceeded its output limit; original text is retained";
inline constexpr std::string_view kIncompleteAnswer = "The local model did not return a complete translation";
inline constexpr std::string_view kWrongOutputLanguage =
    "Translation did not match the selected output language. Retry translation.";
inline constexpr std::string_view kCitationsChanged = "Translation did not preserve source citations. Retry translation.";

// "zh", "en", or nothing for a text without CJK ideographs and ASCII words.
std::optional<std::string> detect_text_language(std::string_view text);

struct LanguagePair {
  std::string source;
  std::string target;
};
// `requested` is "zh", "en" or "auto" (the other language).
core::Result<LanguagePair> resolve_language_pair(std::string_view text, std::string_view requested);

// Whether the text can be returned as is: same language on both sides, and not a mix of CJK
// ideographs and ASCII letters.
bool is_identity_translation(std::string_view text, const LanguagePair& pair);

// "Simplified Chinese" for "zh", "English" otherwise.
std::string_view language_name(std::string_view language);
std::string system_prompt(std::string_view target, std::string_view context);
// The chat messages of one translation.
core::json::Value translation_messages(std::string_view source, std::string_view target, std::string_view context);

// min(3 × characters + 128, 3000) tokens.
size_t output_budget(std::string_view source);
// Fails with kContextOverflow when the prompt, the budget and a margin do not fit the window.
core::Status check_context_budget(size_t prompt_tokens, size_t budget, size_t context_size);

// The trimmed translation of a chat completion reply, or the refusal it earns: an output limit,
// an empty or thinking answer, a wrong output language (sources of 17 or more alphabetic
// characters only), or citation tokens ([S3]) that differ from the source's, in order.
core::Result<std::string> check_translation_answer(const core::json::Value& reply, std::string_view source,
                                                   std::string_view target);

}  // namespace translation

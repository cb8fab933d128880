/*
 * Reduces texts to sets or keys that can be compared: bigrams for wording, prefixed facts, a title
 * key and near-duplicate tokens. The functions that run patterns first make the text valid UTF-8
 * and send each pattern through each_match. texts_similar knows nothing of protected facts, so two
 * texts that differ only in a number can pass it.
 */
#include "summary_generation/text_similarity.h"

#include <algorithm>
#include <vector>

#include "core/unicode.h"
#include "summary_generation/character_tokens.h"
#include "summary_generation/summary_text_patterns.h"
#include "summary_generation/text_rules.h"
#include "summary_generation/word_tokens.h"

namespace summary_generation {

namespace uni = core::unicode;

namespace {

template <class Add>
void each_match(const core::LazyRegex& pattern, std::string_view text, Add add) {
  // A text the pattern cannot run on (match limit) simply yields no facts of that kind.
  (void)pattern->for_each_match(text, [&](const core::Match& m) {
    add(m);
    return true;
  });
}

}  // namespace

// Pairs are taken after folding, so they run across word gaps: "ab c" gives "ab" and "bc". Fewer
// than two folded characters give an empty set.
std::unordered_set<std::string> text_bigrams(std::string_view text) {
  std::u32string folded;
  for (char32_t c : uni::decode_utf8(text))
    if (uni::is_alphanumeric(c)) folded += uni::full_lowercase(c);
  std::unordered_set<std::string> out;
  for (size_t i = 0; i + 1 < folded.size(); ++i) out.insert(uni::encode_utf8(folded.substr(i, 2)));
  return out;
}

bool texts_similar(std::string_view a, std::string_view b) {
  auto A = text_bigrams(a), B = text_bigrams(b);
  const size_t m = std::min(A.size(), B.size());
  // Without the empty check, two texts with no pairs, such as two single letters, would count as
  // similar.
  if (m < 12) return !A.empty() && A == B;
  size_t common = 0;
  for (const auto& g : A) common += B.contains(g);
  // Both ratios stay in integers; Dice is 2 * common / (A + B), hence the factor 200. With sets of
  // 20 and 40, 17 common pairs pass the overlap test (1700 >= 1700), while 16 fail both (1600 <
  // 1700, 3200 < 4200).
  return common * 100 >= m * 85 || common * 200 >= (A.size() + B.size()) * 70;
}

std::set<std::string> protected_facts(std::string_view input) {
  const std::string text = uni::sanitize_utf8(input);
  std::set<std::string> facts;
  each_match(NUMBER_TOKEN_PATTERN, text, [&](const core::Match& m) { facts.insert("number:" + without_white_space(m.group())); });
  each_match(CAPITALISED_NAME_PATTERN, text, [&](const core::Match& m) { facts.insert("name:" + std::string(m.group())); });
  each_match(QUOTED_TEXT_PATTERN, text, [&](const core::Match& m) {
    // Group 0 is the whole match, so the search starts at 1 and takes only the first group that
    // took part.
    for (size_t g = 1; g < m.size(); ++g) {
      if (!m.matched(g)) continue;
      facts.insert("quote:" + uni::collapse_white_space(m.group(g)));
      break;
    }
  });
  // Condition words are lower-cased so that a capital at the start of a sentence makes no new
  // fact; names and currencies keep their case.
  each_match(CONDITION_WORD_PATTERN, text, [&](const core::Match& m) { facts.insert("condition:" + uni::to_lower(m.group())); });
  each_match(CURRENCY_MENTION_PATTERN, text, [&](const core::Match& m) { facts.insert("currency:" + std::string(m.group())); });
  return facts;
}

std::string point_title_key(std::string_view input) {
  const std::string text = uni::sanitize_utf8(input);
  std::vector<core::Span> numbers;
  each_match(NUMBER_TOKEN_PATTERN, text, [&](const core::Match& m) { numbers.push_back(*m.span()); });
  std::string key;
  // `at` is the byte offset of the current character in the sanitized text, the same string the
  // number spans refer to. Both must use that string, or the offsets drift apart.
  size_t at = 0, n = 0;
  for (char32_t c : uni::decode_utf8(text)) {
    const std::string bytes = uni::encode_utf8(c);
    while (n < numbers.size() && numbers[n].end <= at) ++n;
    const bool in_number = n < numbers.size() && numbers[n].start <= at && at < numbers[n].end;
    at += bytes.size();
    if (uni::is_white_space(c)) continue;
    if (uni::is_alphanumeric(c) || in_number) key += uni::encode_utf8(uni::full_lowercase(c));
  }
  return key;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

std::set<std::string> similarity_tokens(std::string_view text) {
  std::u32string u = uni::decode_utf8(uni::to_lower(text));
  std::set<std::string> out;
  if (std::any_of(u.begin(), u.end(), is_cjk)) {
    // A lone character forms no pair, so it stands for itself. Otherwise one CJK character
    // anywhere puts the whole text into pairs, its Latin letters and spaces included.
    if (u.size() == 1) out.insert(uni::encode_utf8(u));
    for (size_t i = 0; i + 1 < u.size(); ++i) out.insert(uni::encode_utf8(u.substr(i, 2)));
    return out;
  }
  // Words, or for a text of at most two words its letters and digits one by one.
  TokenSet tokens;
  add_word_tokens(text, tokens);
  // The size counts distinct words, so a long text repeating two words also goes by characters.
  // The words are cleared first to keep the two kinds of token apart.
  if (tokens.size() <= 2) {
    tokens.clear();
    add_character_tokens(text, tokens);
  }
  out.insert(tokens.begin(), tokens.end());
  return out;
}

}  // namespace summary_generation

/*
 * Cuts a long text into passages near a character limit without splitting an amount, date or
 * spelled-out number. A cut goes after a line break where one is allowed, otherwise after the
 * first suitable character from the limit on, so a passage may exceed the limit. The passages are
 * consecutive slices, and joining them gives the text back byte for byte. Each possible cut is
 * judged by the characters and the two words on either side of it.
 */
#include "translation/passages.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/unicode.h"

namespace translation {

namespace {

// Holds units and signs besides digits, because a cut between two of these characters would
// separate a number from its unit, as in 三百 and 元.
constexpr std::u32string_view kNumericCharacters =
    U"零〇一二两三四五六七八九十百千万亿兆点半0123456789.%％元块角毛美元人民币欧镑日圆港币公斤克米厘米度小时分钟秒个月年周天号岁";
// Numerals only, without units: a word counts as a Chinese number when it consists entirely of
// these.
constexpr std::u32string_view kChineseNumerals = U"零〇一二两三四五六七八九十百千万亿兆点半";
constexpr std::u32string_view kSentencePunctuation = U"。！？；.!?;";

constexpr std::array<std::string_view, 34> kUnitWords = {
    "dollar",  "dollars", "yuan",    "rmb",      "usd",     "cents",     "pound",   "pounds",   "euro",
    "euros",   "percent", "percentage", "kilograms", "kilometers", "metres", "meters", "minutes", "seconds",
    "hours",   "years",   "am",      "pm",       "january", "february",  "march",   "april",    "may",
    "june",    "july",    "august",  "september", "october", "november", "december"};

constexpr std::array<std::string_view, 43> kNumberWords = {
    "zero",    "one",     "two",     "three",   "four",     "five",     "six",      "seven",   "eight",
    "nine",    "ten",     "eleven",  "twelve",  "thirteen", "fourteen", "fifteen",  "sixteen", "seventeen",
    "eighteen", "nineteen", "twenty", "thirty",  "forty",    "fifty",    "sixty",    "seventy", "eighty",
    "ninety",  "hundred", "thousand", "million", "billion",  "trillion", "first",    "second",  "third",
    "fourth",  "fifth",   "sixth",   "seventh", "eighth",   "ninth",    "tenth"};

bool contains(std::u32string_view set, char32_t c) { return set.find(c) != std::u32string_view::npos; }

template <size_t N>
bool listed(const std::array<std::string_view, N>& words, std::string_view w) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

bool is_unit_word(std::string_view w) { return listed(kUnitWords, w); }

std::string ascii_lower(std::string_view w) {
  std::string out(w);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Decodes one character starting at byte i (the text is valid UTF-8 in practice; a stray byte
// counts as one character of its own).
char32_t decode_at(std::string_view text, size_t i, size_t* length) {
  const auto b = static_cast<unsigned char>(text[i]);
  // The high bits of the lead byte give the length: 110 means 2, 1110 means 3 and 11110 means 4. A
  // stray continuation byte gets length 1, so scanning always moves on.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  // A sequence cut off by the end of the text is read as a single byte, which keeps the loop below
  // inside the text.
  if (i + n > text.size()) n = 1;
  if (n == 1) {
    *length = 1;
    return b;
  }
  // The mask drops the length bits: for E4 B8 80, n is 3, the mask 0x0F leaves 4, and adding six
  // bits per following byte gives 0x138 and then 0x4E00.
  char32_t c = b & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  *length = n;
  return c;
}

// The last character before byte p.
std::optional<char32_t> char_before(std::string_view text, size_t p) {
  if (p == 0) return std::nullopt;
  size_t start = p - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  size_t len = 0;
  return decode_at(text, start, &len);
}

std::optional<char32_t> char_at(std::string_view text, size_t p) {
  if (p >= text.size()) return std::nullopt;
  size_t len = 0;
  return decode_at(text, p, &len);
}

// The first `count` words from byte p on (forward) or the last `count` words before p (nearest
// first), split at Unicode white space and lower-cased in ASCII. Only those words are scanned.
std::vector<std::string> words_after(std::string_view text, size_t p, size_t count) {
  std::vector<std::string> words;
  std::string current;
  // Text written without spaces counts as one long word, so for Chinese this can read far ahead.
  for (size_t i = p; i < text.size() && words.size() < count;) {
    size_t len = 0;
    const char32_t c = decode_at(text, i, &len);
    if (core::unicode::is_white_space(c)) {
      if (!current.empty()) words.push_back(ascii_lower(current));
      current.clear();
    } else {
      current.append(text.substr(i, len));
    }
    i += len;
  }
  // The last word of the text has no white space after it and would be missed otherwise.
  if (!current.empty() && words.size() < count) words.push_back(ascii_lower(current));
  return words;
}

std::vector<std::string> words_before(std::string_view text, size_t p, size_t count) {
  std::vector<std::string> words;
  size_t end = p;  // end of the word being collected
  size_t i = p;
  auto flush = [&](size_t start) {
    // The test drops empty words, so several spaces in a row, or white space right before `p`, add
    // nothing.
    if (start < end) words.push_back(ascii_lower(text.substr(start, end - start)));
  };
  while (i > 0 && words.size() < count) {
    size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t len = 0;
    const char32_t c = decode_at(text, start, &len);
    if (core::unicode::is_white_space(c)) {
      flush(i);
      end = start;
    }
    i = start;
  }
  // The first word of the text has no white space before it, so it is collected here if words are
  // still wanted.
  if (words.size() < count) flush(0);
  return words;
}

// At the edge of the text there may be no word; it then counts as neither number, unit nor joiner,
// and the rules built on it do not apply.
bool numeric(const std::optional<std::string>& w) { return w && is_numeric_word(*w); }
bool unit(const std::optional<std::string>& w) { return w && is_unit_word(*w); }
bool joiner(const std::optional<std::string>& w) { return w && (*w == "point" || *w == "and"); }

}  // namespace

bool is_numeric_word(std::string_view word) {
  // One digit anywhere is enough, so "3rd" and "$20" are numeric.
  if (std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  if (!word.empty()) {
    const std::u32string chars = core::unicode::decode_utf8(word);
    if (std::all_of(chars.begin(), chars.end(), [](char32_t c) { return contains(kChineseNumerals, c); }))
      return true;
  }
  // Every part between hyphens must be a listed word: "twenty-five" passes, "one-sided" fails, and
  // so does "twenty-" with its empty last part. The list is in lower case, so "Five" is not
  // recognised unless lowered first, as the word collectors do.
  size_t from = 0;
  while (true) {
    const size_t dash = word.find('-', from);
    const std::string_view piece = word.substr(from, dash == std::string_view::npos ? std::string_view::npos : dash - from);
    if (piece.empty() || !listed(kNumberWords, piece)) return false;
    if (dash == std::string_view::npos) return true;
    from = dash + 1;
  }
}

bool is_safe_passage_boundary(std::string_view text, size_t position) {
  const auto prev = char_before(text, position);
  const auto next = char_at(text, position);
  if (prev && next && contains(kNumericCharacters, *prev) && contains(kNumericCharacters, *next)) return false;

  // White space of any kind separates words, line breaks included, so "twenty" ending one line and
  // "dollars" opening the next still forbid a cut. The nearest word comes first in both lists.
  const std::vector<std::string> before = words_before(text, position, 2);
  const std::vector<std::string> after = words_after(text, position, 2);
  auto at = [](const std::vector<std::string>& v, size_t k) -> std::optional<std::string> {
    if (k >= v.size()) return std::nullopt;
    return v[k];
  };
  const auto w1 = at(before, 0), w2 = at(before, 1);
  const auto n1 = at(after, 0), n2 = at(after, 1);

  // Keeps "twenty | dollars" and "two | hundred" together, the bar marking the cut.
  if (numeric(w1) && (numeric(n1) || unit(n1))) return false;
  // Looks one word further for a joiner: "three | point five" and "two hours | and 30" are
  // refused.
  if ((numeric(w1) || unit(w1)) && joiner(n1) && numeric(n2)) return false;
  // The same phrases with the cut after the joiner, as in "three point | five".
  if (joiner(w1) && (numeric(w2) || unit(w2)) && numeric(n1)) return false;
  // Covers a unit written before its number, as in "march | 15" or "usd | 40".
  if (unit(w1) && numeric(n1)) return false;
  return true;
}

std::vector<std::string> split_translation_passages(std::string_view text) {
  std::vector<std::string> passages;
  size_t base = 0;
  while (base < text.size()) {
    const std::string_view rest = text.substr(base);
    // At most kPassageLimit + 1 characters are measured before deciding that the rest is long.
    size_t n = 0, p = 0;
    // Stops one character past the limit, so a very long rest is not measured to its end for each
    // passage.
    while (p < rest.size() && n <= kPassageLimit) {
      size_t len = 0;
      decode_at(rest, p, &len);
      p += len;
      ++n;
    }
    if (n <= kPassageLimit && p >= rest.size()) {
      passages.emplace_back(rest);
      break;
    }
    std::optional<size_t> candidate;
    std::optional<size_t> cut;
    n = 0;
    for (size_t i = 0; i < rest.size() && !cut;) {
      size_t len = 0;
      const char32_t c = decode_at(rest, i, &len);
      ++n;
      const size_t after = i + len;
      // Advanced before the branches below, because the line-break branch leaves the iteration
      // early.
      i = after;
      if (c == U'\n') {
        const bool safe = is_safe_passage_boundary(rest, after);
        if (safe) {
          // A later line break replaces an earlier one: with allowed breaks after characters L-30
          // and L-5 of a limit L, the cut falls after L-5. A break exactly at the limit is taken
          // at once.
          if (n < kPassageLimit) candidate = after;
          else if (n == kPassageLimit) cut = after;
          else cut = candidate.value_or(after);
        } else if (n >= kPassageLimit && candidate) {
          cut = candidate;
        }
        continue;
      }
      if (n < kPassageLimit) continue;
      // The limit is reached, so the last allowed line break wins even if it leaves a short
      // passage.
      if (candidate) {
        cut = candidate;
      } else if ((core::unicode::is_white_space(c) || contains(kSentencePunctuation, c) ||
                  (c >= 0x3400 && c <= 0x9FFF)) &&
                 is_safe_passage_boundary(rest, after)) {
        // No line break was allowed so far, so the scan runs on past the limit to the first white
        // space, sentence mark or ideograph that may end a passage.
        cut = after;
      }
    }
    // Without an allowed cut the whole rest becomes one passage, however long; a number is never
    // split to meet the limit.
    if (!cut || *cut >= rest.size()) {
      passages.emplace_back(rest);
      break;
    }
    passages.emplace_back(rest.substr(0, *cut));
    // A cut always lies after at least one character, so `base` grows and the loop ends.
    base += *cut;
  }
  return passages;
}

}  // namespace translation

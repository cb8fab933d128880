/*
 * Decides whether a list of timed words accounts for a segment's text, in both its bytes and its
 * times. The text is walked as UTF-8, and just the characters counted as word characters must be
 * matched; what lies between words is free. Each JSON word is first read into fields that point
 * back into it, and the coverage check works on those fields. The entry lookups at the end match
 * by segment id and return pointers into their input.
 */
#include "transcript_timing/word_coverage.h"

#include <algorithm>
#include <cmath>

#include "core/unicode.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::member;

namespace {

// Decodes one scalar at `i`; returns its length, 0 for an invalid byte.
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length, and the following bytes add 6 bits each: 0xC3 0xA9 has length
  // 2 and yields (0x03 << 6) | 0x29 = 0xE9.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the string is refused here, which keeps the reads below
  // inside it.
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < len; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  out = c;
  return len;
}

// Calls `f` for each decoded character until it returns false. An invalid byte is skipped alone,
// without a call, and decoding resumes at the next byte.
template <class F>
void each_char(std::string_view s, F&& f) {
  for (size_t i = 0; i < s.size();) {
    char32_t c = 0;
    size_t len = decode_at(s, i, c);
    if (len == 0) {
      ++i;
      continue;
    }
    if (!f(c, s.substr(i, len))) return;
    i += len;
  }
}

}  // namespace

bool is_word_char(char32_t c) {
  // The apostrophe belongs to words, so "don't" is one unbroken run.
  if (c == U'\'') return true;
  if ((c >= U'0' && c <= U'9') || (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return true;
  struct Range {
    char32_t lo, hi;
  };
  // Both ends are inclusive. The set decides what timed words must cover, so widening it makes the
  // coverage check stricter for text that holds the added characters.
  static constexpr Range ranges[] = {{0x00C0, 0x02AF},   {0x0370, 0x052F},   {0x0E00, 0x0E7F},
                                     {0x3040, 0x30FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},
                                     {0xAC00, 0xD7AF},   {0xF900, 0xFAFF},   {0x20000, 0x2A6DF},
                                     {0x2A700, 0x2B73F}, {0x2B740, 0x2CEAF}};
  for (const auto& r : ranges)
    if (c >= r.lo && c <= r.hi) return true;
  return false;
}

std::string word_char_filter(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](char32_t c, std::string_view bytes) {
    if (is_word_char(c)) out.append(bytes);
    return true;
  });
  return out;
}

bool has_word_char(std::string_view text) {
  bool found = false;
  each_char(text, [&](char32_t c, std::string_view) {
    found = is_word_char(c);
    return !found;
  });
  return found;
}

bool is_char_boundary(std::string_view text, size_t offset) {
  // Both ends of the text are boundaries, even when it is empty; testing them first keeps the
  // index below in range.
  if (offset == 0 || offset == text.size()) return true;
  if (offset > text.size()) return false;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

namespace {

// Whether the word characters of `slice` are exactly `word`.
bool spells(std::string_view slice, std::string_view word) {
  // The common case: the slice is the word, in ASCII word characters only.
  auto ascii_word = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '\'';
  };
  // Equality alone is not enough: for slice and word both "a-b" the word characters of the slice
  // are "ab", which is not the word.
  if (slice == word && std::all_of(slice.begin(), slice.end(), ascii_word)) return true;
  size_t at = 0;
  bool ok = true;
  each_char(slice, [&](char32_t c, std::string_view bytes) {
    if (!is_word_char(c)) return true;
    // `at` moves just after a full match, so it cannot pass the word's end; there the substring is
    // empty and a further character fails.
    if (word.substr(at, bytes.size()) != bytes) {
      ok = false;
      return false;
    }
    at += bytes.size();
    return true;
  });
  // The word must be used up too: the slice "cat" does not spell "cats".
  return ok && at == word.size();
}

}  // namespace

// The result points into `w`, which must outlive it. A value that is not an object leaves
// everything but `value` unset.
WordFields read_word(const Value& w) {
  WordFields f;
  f.value = &w;
  if (!w.is_object()) return f;
  const Value* start = nullptr;
  const Value* end = nullptr;
  for (const auto& [key, value] : w.get_ref<const Value::object_t&>()) {
    // By length first: most members are told apart without reading their names.
    switch (key.size()) {
      case 3:
        if (name_is(key, "end")) end = &value;
        break;
      case 4:
        if (name_is(key, "word") && value.is_string()) f.word = std::string_view(value.get_ref<const std::string&>());
        break;
      case 5:
        if (name_is(key, "start")) start = &value;
        break;
      case 8:
        if (name_is(key, "end_byte")) f.end_byte = core::json::as_unsigned(value);
        break;
      case 10:
        if (name_is(key, "start_byte")) f.start_byte = core::json::as_unsigned(value);
        break;
      default:
        break;
    }
  }
  f.start = start;
  f.end = end;
  if (start && end && start->is_number() && end->is_number()) {
    const double s = start->get<double>(), e = end->get<double>();
    // The interval is set just for finite times with 0 <= start < end; `start` and `end` keep the
    // raw members in any case.
    if (std::isfinite(s) && s >= 0 && std::isfinite(e) && s < e) f.interval = std::pair(s, e);
  }
  return f;
}

// `offset` is where `text` begins in the byte numbering of the words: with offset 100, a word at
// 104-109 is looked up at 4-9.
bool words_cover(std::string_view text, std::optional<std::pair<double, double>> seg, std::span<const WordFields> words,
                 double audio_duration_seconds, size_t offset) {
  if (words.empty() || !std::isfinite(audio_duration_seconds) || audio_duration_seconds <= 0) return false;
  constexpr double kSlack = 0.0001;
  size_t prev_byte = 0;
  double prev_end = 0;
  for (const WordFields& w : words) {
    // Positions below the offset are refused before the unsigned subtraction, which would wrap
    // around.
    if (!w.start_byte || !w.end_byte || !w.word || !w.interval || *w.start_byte < offset || *w.end_byte < offset)
      return false;
    const size_t sb = static_cast<size_t>(*w.start_byte - offset), eb = static_cast<size_t>(*w.end_byte - offset);
    // A word may start right where the last one ended, as in scripts written without spaces, but
    // may not overlap it or be empty.
    if (!(prev_byte <= sb && sb < eb && eb <= text.size())) return false;
    if (!is_char_boundary(text, sb) || !is_char_boundary(text, eb)) return false;
    const auto [ws, we] = *w.interval;
    // The slack applies to the audio's end and the segment's borders, not between words: a word
    // may not start before the previous one ends, and must last at least 0.01 seconds.
    if (ws < prev_end || we > audio_duration_seconds + kSlack || we - ws < 0.01) return false;
    if (seg && (ws < seg->first - kSlack || we > seg->second + kSlack)) return false;
    if (w.word->empty() || !spells(text.substr(sb, eb - sb), *w.word)) return false;
    // In "Hello, world" with words at 0-5 and 7-12 the gap ", " passes; a letter or digit there
    // would be a word without timing.
    if (has_word_char(text.substr(prev_byte, sb - prev_byte))) return false;
    prev_byte = eb;
    prev_end = we;
  }
  // With every gap and the tail free of word characters and every slice spelling its word, the
  // word characters of the whole text are the words in order.
  return !has_word_char(text.substr(prev_byte));
}

bool words_cover_text(const Value& segment, const Value& words, double audio_duration_seconds) {
  const Value& text_v = member(segment, "text");
  if (!text_v.is_string() || !words.is_array()) return false;
  std::vector<WordFields> read;
  read.reserve(words.size());
  for (const auto& w : words) read.push_back(read_word(w));
  // Without a usable segment interval the words are held to the audio's length alone.
  return words_cover(text_v.get_ref<const std::string&>(), segment_interval(segment), read, audio_duration_seconds);
}

std::vector<const Value*> timing_entries_for_segment(const Value& entries, const Value& segment) {
  std::vector<const Value*> out;
  if (!entries.is_array()) return out;
  const Value& id = member(segment, "id");
  for (const auto& e : entries)
    if (core::json::strict_equal(member(e, "source_segment_id"), id)) out.push_back(&e);
  return out;
}

// The same match over entries already picked out by pointer; their order is kept.
std::vector<const Value*> find_segment_timing(const std::vector<const Value*>& entries, const Value& segment) {
  std::vector<const Value*> out;
  const Value& id = member(segment, "id");
  for (const Value* e : entries)
    if (core::json::strict_equal(member(*e, "source_segment_id"), id)) out.push_back(e);
  return out;
}

}  // namespace transcript_timing

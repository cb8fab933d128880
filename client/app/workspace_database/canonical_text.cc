#include "workspace_database/canonical_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json.h"
#include "core/unicode.h"

namespace workspace_database {
namespace {

// Far below the strict reader's limit, so that no off-by-one there can matter here.
constexpr int kMaxDepth = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : c - 'a' + 10; }

// Bytes a string's text may hold as they are: printable ASCII but the quote and the backslash.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

// Where the first byte from `i` on that is not plain stands (the text's size when none is): most of
// a stored text is plain, so it is passed over sixteen bytes at a time where the machine can.
size_t skip_plain(std::string_view t, size_t i) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (i + 16 <= t.size()) {
    __m128i v;
    std::memcpy(&v, t.data() + i, sizeof v);
    // As signed bytes, those from 0x80 up are negative: one comparison finds them and the controls.
    const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    const int mask = _mm_movemask_epi8(stop);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < t.size() && plain(static_cast<unsigned char>(t[i]))) ++i;
  return i;
}

// Each step returns false for text that is not canonical compact JSON (invalid text included).
class Scanner {
 public:
  // With `any_numbers` a number is taken in any form the JSON grammar allows, for a text that is
  // only taken apart, never written back.
  explicit Scanner(std::string_view text, bool any_numbers = false) : t_(text), any_numbers_(any_numbers) {}

  size_t pos() const { return i_; }
  bool at(char c) const { return i_ < t_.size() && t_[i_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++i_;
    return true;
  }
  bool done() const { return i_ == t_.size(); }

  bool value(int depth) {
    if (i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return object(depth + 1, nullptr);
      case '[': return array(depth + 1);
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }

  // A key has no escapes, so its stored bytes are its value and order by plain comparison.
  bool key(std::string_view* out) {
    const size_t start = i_;
    bool escaped = false;
    if (!string(&escaped) || escaped) return false;
    *out = t_.substr(start + 1, i_ - start - 2);
    return true;
  }

  // Members in strictly ascending key order; each member's spans go to `members` when given.
  bool object(int depth, std::vector<CanonicalMember>* members) {
    if (depth > kMaxDepth || !take('{')) return false;
    if (take('}')) return true;
    std::string_view previous;
    bool first = true;
    do {
      std::string_view name;
      if (!key(&name) || (!first && !(previous < name)) || !take(':')) return false;
      const size_t start = i_;
      if (!value(depth)) return false;
      if (members) members->push_back({name, t_.substr(start, i_ - start)});
      previous = name;
      first = false;
    } while (take(','));
    return take('}');
  }

 private:
  bool word(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool array(int depth) {
    if (depth > kMaxDepth || !take('[')) return false;
    if (take(']')) return true;
    do {
      if (!value(depth)) return false;
    } while (take(','));
    return take(']');
  }

  // Only the escapes the writer makes: the short ones, and \u00xx (lower-case) for the other
  // control characters. Raw bytes from 0x80 up must be well-formed UTF-8.
  bool string(bool* escaped) {
    if (!take('"')) return false;
    while (i_ < t_.size()) {
      i_ = skip_plain(t_, i_);
      if (i_ >= t_.size()) break;
      const unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t start = i_;
        while (i_ < t_.size() && static_cast<unsigned char>(t_[i_]) >= 0x80) ++i_;
        if (!core::unicode::is_valid_utf8(t_.substr(start, i_ - start))) return false;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      if (escaped) *escaped = true;
      if (i_ + 1 >= t_.size()) return false;
      const char e = t_[i_ + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        i_ += 2;
        continue;
      }
      if (e != 'u' || i_ + 6 > t_.size() || t_[i_ + 2] != '0' || t_[i_ + 3] != '0' || !is_lower_hex(t_[i_ + 4]) ||
          !is_lower_hex(t_[i_ + 5]))
        return false;
      const int code = hex_value(t_[i_ + 4]) * 16 + hex_value(t_[i_ + 5]);
      if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
      i_ += 6;
    }
    return false;
  }

  // Integers that fit the reader's 64-bit forms, and floats exactly as the writer formats them.
  bool number() {
    const size_t start = i_;
    const bool negative = take('-');
    if (!at('0') && !(i_ < t_.size() && is_digit(t_[i_]))) return false;
    if (take('0')) {
      if (i_ < t_.size() && is_digit(t_[i_])) return false;
    } else {
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    bool is_float = false;
    if (take('.')) {
      is_float = true;
      if (!(i_ < t_.size() && is_digit(t_[i_]))) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    if (at('e') || at('E')) {
      is_float = true;
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!(i_ < t_.size() && is_digit(t_[i_]))) return false;
      while (i_ < t_.size() && is_digit(t_[i_])) ++i_;
    }
    if (any_numbers_) return true;
    const std::string_view text = t_.substr(start, i_ - start);
    if (!is_float) {
      const std::string_view digits = text.substr(negative ? 1 : 0);
      uint64_t v = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec != std::errc() || end != digits.data() + digits.size()) return false;
      // "-0" and negatives below INT64_MIN are read as floats, and written back differently.
      return !negative || (v != 0 && v <= static_cast<uint64_t>(INT64_MAX) + 1);
    }
    double d = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(d)) return false;
    return core::json::format_double(d) == text;
  }

  std::string_view t_;
  bool any_numbers_ = false;
  size_t i_ = 0;
};

}  // namespace

std::optional<std::vector<CanonicalMember>> canonical_object_members(std::string_view text) {
  std::vector<CanonicalMember> members;
  if (!canonical_object_members(text, members)) return std::nullopt;
  return members;
}

bool canonical_object_members(std::string_view text, std::vector<CanonicalMember>& members) {
  members.clear();
  Scanner scanner(text);
  return scanner.object(1, &members) && scanner.done();
}

bool compact_object_members(std::string_view text, std::vector<CanonicalMember>& members) {
  members.clear();
  Scanner scanner(text, /*any_numbers=*/true);
  return scanner.object(1, &members) && scanner.done();
}

bool canonical_text_array(std::string_view text) {
  Scanner scanner(text);
  if (!scanner.take('[')) return false;
  if (!scanner.take(']')) {
    do {
      if (!scanner.at('"') || !scanner.value(1)) return false;
    } while (scanner.take(','));
    if (!scanner.take(']')) return false;
  }
  return scanner.done();
}

}  // namespace workspace_database

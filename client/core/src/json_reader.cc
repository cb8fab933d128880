/*
 * Reads JSON text front to back through one cursor, pos_, and reports failures with a line and
 * column. Callers either pull typed values one by one, walking containers with begin_object and
 * next_key or begin_array and next_element, or build a whole tree through parse_value, which uses
 * the same calls. A key's colon is left pending until the next read, and first_ keeps one flag per
 * open container to tell whether a comma is due. After next_key or next_element announces an item,
 * the caller must read or skip exactly one value before asking again. The reference_parse
 * functions at the end wrap a Reader for a complete text.
 */
#include "core/json_reader.h"
#include "core/json_reference.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "hex_digit.h"
#include "utf8_sequence.h"

namespace core::json {

namespace {

// JSON allows just these four; std::isspace would also let vertical tab and form feed through.
bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// Writes a code point as one to four bytes: 0x20AC takes the third branch and gives E2 82 AC.
// Surrogates are not checked here, so the caller must have combined or replaced them first.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}


using core::detail::hex_value;

// The Debug form of a string in an error ("string \"a\\nb\"").
std::string debug_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\"";
  return out;
}

// The decimal exponent of the first significant digit of a number's text: 2 for "123", -3 for
// "0.00123e0", 400 for "1e400"; the text's own exponent saturates far beyond any double's range.
// Zero has no significant digit and gives nothing.
std::optional<int64_t> leading_exponent(std::string_view digits, size_t point, int64_t exponent) {
  for (size_t i = 0; i < digits.size(); ++i) {
    if (digits[i] == '0') continue;
    // `digits` has no decimal point in it; `point` says how many digits stood before it. For
    // "0.00123" the digits are "000123" with point 1, the first non-zero is at index 3, and the
    // place is -(3 - 1) - 1 = -3.
    const int64_t place = i < point ? static_cast<int64_t>(point - i) - 1 : -static_cast<int64_t>(i - point) - 1;
    return place + exponent;
  }
  return std::nullopt;
}

}  // namespace

std::string expected_one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no fields";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

Reader::Reader(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

Error Reader::error_at(std::string message, size_t index) const {
  size_t line = 1, column = 0;
  size_t end = std::min(index, text_.size());
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return Error(fmt::format("{} at line {} column {}", message, line, column));
}

// For errors about a byte that was looked at but not consumed: the extra one makes the column
// include that byte, and the minimum keeps it within the text at the end of input.
Error Reader::peek_error(std::string message) const {
  return error_at(std::move(message), std::min(text_.size(), pos_ + 1));
}

void Reader::skip_ws() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// next_key stops right after the key, so the position can still be used to report on the key
// itself. The colon is taken here by whichever read comes next; the flag is cleared first, so it
// is looked for once.
Status Reader::colon_if_pending() {
  if (!colon_pending_) return {};
  colon_pending_ = false;
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  if (text_[pos_] != ':') return std::unexpected(peek_error("expected `:`"));
  ++pos_;
  return {};
}

// Moves past a pending colon and whitespace but leaves the value's first byte unread. Going
// through unsigned char keeps a byte such as 0xFF at 255, distinct from the -1 that means end of
// text.
Result<int> Reader::peek() {
  TRY(colon_if_pending());
  skip_ws();
  if (pos_ >= text_.size()) return -1;
  return static_cast<unsigned char>(text_[pos_]);
}

Status Reader::end() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(peek_error("trailing characters"));
  return {};
}

// Called before the opening bracket is consumed, so a depth error points at that bracket. depth_
// grows only on success.
Status Reader::enter() {
  if (!readable_depth(depth_ + 1, max_depth_)) return std::unexpected(peek_error(std::string(kRecursionLimitText)));
  ++depth_;
  return {};
}

// The caller has already consumed the first letter and passes the rest, "ull" for null. What
// follows the word is not examined: in "nullx" the x is left for the next read to refuse.
Status Reader::parse_ident(std::string_view rest) {
  for (char c : rest) {
    if (pos_ >= text_.size()) return std::unexpected(error_at("EOF while parsing a value", pos_));
    if (text_[pos_] != c) {
      ++pos_;
      return std::unexpected(error("expected ident"));
    }
    ++pos_;
  }
  return {};
}

// Must be entered with pos_ on '-' or a digit. The loop-free checks below enforce JSON's number
// grammar first, and only then is the text converted: non-negative integers become Unsigned,
// negative ones Signed, and the remainder Float.
Result<Reader::Number> Reader::parse_number() {
  size_t start = pos_;
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  auto digit_at = [&](size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
  if (!digit_at(pos_)) {
    if (pos_ < text_.size()) ++pos_;
    return std::unexpected(error("invalid number"));
  }
  size_t int_start = pos_;
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone: "0" and "0.5" pass, "01" is refused.
    if (digit_at(pos_)) {
      ++pos_;
      return std::unexpected(error("invalid number"));
    }
  } else {
    while (digit_at(pos_)) ++pos_;
  }
  const size_t int_end = pos_;
  size_t fraction_end = pos_;
  bool is_float = false;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (!digit_at(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      return std::unexpected(error("invalid number"));
    }
    while (digit_at(pos_)) ++pos_;
    fraction_end = pos_;
  }
  int64_t exponent = 0;
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool negative_exponent = false;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
      negative_exponent = text_[pos_] == '-';
      ++pos_;
    }
    if (!digit_at(pos_)) {
      if (pos_ < text_.size()) ++pos_;
      return std::unexpected(error("invalid number"));
    }
    constexpr int64_t kSaturated = int64_t{1} << 40;
    // Capping at each step keeps a very long exponent from overflowing int64_t. The cap leaves the
    // sign of the exponent, applied afterwards, meaningful.
    for (; digit_at(pos_); ++pos_) exponent = std::min(kSaturated, exponent * 10 + (text_[pos_] - '0'));
    if (negative_exponent) exponent = -exponent;
  }
  Number n{};
  if (!is_float) {
    uint64_t v = 0;
    // Starts after the minus sign, because from_chars into an unsigned type does not accept one;
    // the sign is applied below.
    auto [p, ec] = std::from_chars(text_.data() + int_start, text_.data() + pos_, v);
    (void)p;
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Unsigned;
        n.u = v;
        return n;
      }
      if (v != 0 && v <= static_cast<uint64_t>(INT64_MAX) + 1) {
        n.kind = Number::Signed;
        // The magnitude of INT64_MIN is one more than INT64_MAX, so it cannot be negated as an
        // int64_t and is chosen directly. Zero was kept out above so that "-0" falls through and
        // keeps its sign as a float.
        n.i = v == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(v);
        return n;
      }
    }
    // Too large for a 64-bit integer, or "-0": read as a float.
  }
  double d = 0;
  auto [p, ec] = std::from_chars(text_.data() + start, text_.data() + pos_, d);
  (void)p;
  if (ec == std::errc::result_out_of_range) {
    // Out of range either way: too large when the value is at least 1 (the smallest double is
    // about 5e-324), so only the value, not the exponent's sign, tells the two apart. An
    // underflow reads as zero of the number's sign.
    std::string digits(text_.substr(int_start, int_end - int_start));
    // Joins the integer and fraction digits without the point: "12.5e999" gives "125", with two
    // digits before the point.
    if (fraction_end > int_end) digits.append(text_.substr(int_end + 1, fraction_end - int_end - 1));
    const auto leading = leading_exponent(digits, int_end - int_start, exponent);
    // "1e400" has leading exponent 400 and is refused, while "1e-400" has -400 and goes on to
    // become zero.
    if (!leading || *leading >= 0) return std::unexpected(error_at("number out of range", pos_));
    d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(d)) {
    return std::unexpected(error_at("number out of range", pos_));
  }
  n.kind = Number::Float;
  n.f = d;
  return n;
}

// Looks ahead without moving pos_, so a lone high half leaves the following text to be read
// normally. Six bytes are needed: the backslash, the u and four hex digits.
bool Reader::low_surrogate_escape_at(size_t at) const {
  if (at + 6 > text_.size() || text_[at] != '\\' || text_[at + 1] != 'u') return false;
  uint32_t v = 0;
  for (size_t k = at + 2; k < at + 6; ++k) {
    const int h = hex_value(text_[k]);
    if (h < 0) return false;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v >= 0xDC00 && v <= 0xDFFF;
}

// Entered with pos_ just past the opening quote and left just past the closing one. Each round
// copies a run of plain ASCII in one append, then deals with the byte that stopped it: a quote, a
// control character, a multi-byte sequence or an escape.
Result<std::string> Reader::parse_string_body() {
  std::string out;
  bool replaced = false;
  while (true) {
    size_t run = pos_;
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++pos_;
    }
    out.append(text_.data() + run, pos_ - run);
    if (pos_ >= text_.size()) return std::unexpected(error_at("EOF while parsing a string", pos_));
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      // The finished string is reported once, however many halves were replaced in it. Keys and
      // skipped strings pass through here too, so they are reported as well.
      if (replaced && replaced_texts_) replaced_texts_->push_back(out);
      return out;
    }
    if (c < 0x20) {
      ++pos_;
      return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      // A length of zero marks a malformed sequence; a good one is copied whole, so the scan never
      // resumes in the middle of a character.
      size_t n = detail::utf8_sequence_length(text_, pos_);
      if (n == 0) {
        ++pos_;
        return std::unexpected(error("invalid unicode code point"));
      }
      out.append(text_.data() + pos_, n);
      pos_ += n;
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= text_.size()) return std::unexpected(error_at("EOF while parsing a string", pos_));
    char e = text_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Reads exactly four hex digits in either case and leaves pos_ after them, so it serves
        // both halves of a pair.
        auto hex4 = [&]() -> Result<uint32_t> {
          uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= text_.size()) return std::unexpected(error_at("EOF while parsing a string", pos_));
            int h = hex_value(text_[pos_++]);
            if (h < 0) return std::unexpected(error("invalid escape"));
            v = v * 16 + static_cast<uint32_t>(h);
          }
          return v;
        };
        uint32_t cp = TRY(hex4());
        if (replace_lone_surrogates_ && cp >= 0xD800 && cp <= 0xDFFF) {
          // Only a high half followed by the escape of a low half makes a pair; anything after a
          // lone half is read on its own.
          const bool paired = cp <= 0xDBFF && low_surrogate_escape_at(pos_);
          // U+FFFD stands in for the lone half, and the break leaves only the switch, so the
          // string goes on. With replacement off, the same input fails in the checks below.
          if (!paired) {
            append_utf8(out, 0xFFFD);
            replaced = true;
            break;
          }
        }
        if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return std::unexpected(error("lone leading surrogate in hex escape"));
        }
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ < text_.size()) ++pos_;
            return std::unexpected(error("unexpected end of hex escape"));
          }
          pos_ += 2;
          uint32_t low = TRY(hex4());
          if (low < 0xDC00 || low > 0xDFFF) {
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          // Each half carries ten bits: D83D gives 0x3D << 10 = 0xF400 and DE00 gives 0x200, so
          // the result is 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
  }
}

// Builds one value of type J, calling itself for array elements and object members. The recursion
// is bounded by enter(), reached through begin_array and begin_object, and the closing brackets
// are consumed by next_element and next_key.
template <class J>
Result<J> Reader::parse_value(bool refuse_duplicates) {
  int c = TRY(peek());
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n':
      ++pos_;
      TRY(parse_ident("ull"));
      return J(nullptr);
    case 't':
      ++pos_;
      TRY(parse_ident("rue"));
      return J(true);
    case 'f':
      ++pos_;
      TRY(parse_ident("alse"));
      return J(false);
    case '"': {
      ++pos_;
      return J(TRY(parse_string_body()));
    }
    case '[': {
      TRY(begin_array("a sequence"));
      J arr = J::array();
      while (TRY(next_element())) {
        arr.push_back(TRY(parse_value<J>(refuse_duplicates)));
      }
      return arr;
    }
    case '{': {
      TRY(begin_object("a map"));
      J obj = J::object();
      while (true) {
        auto key = TRY(next_key());
        if (!key) break;
        // Taken before the value is read, while pos_ is still right behind the key's closing
        // quote, so a duplicate is reported at its key and not after its value.
        size_t key_end = pos_;
        J v = TRY(parse_value<J>(refuse_duplicates));
        auto& m = *obj.template get_ptr<typename J::object_t*>();
        if constexpr (std::is_same_v<J, Value>) {
          // Our writers emit members in key order, so a stored document appends at the end.
          if (m.empty() || m.rbegin()->first < *key) {
            // The key is greater than the largest one present, so it cannot be a duplicate and the
            // check below is not needed.
            m.emplace_hint(m.end(), std::move(*key), std::move(v));
            continue;
          }
        }
        auto [it, inserted] = m.emplace(std::move(*key), std::move(v));
        if (!inserted) {
          if (refuse_duplicates) return std::unexpected(error_at(fmt::format("duplicate field `{}`", it->first), key_end));
          it->second = std::move(v);
        }
      }
      return obj;
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        Number n = TRY(parse_number());
        if (n.kind == Number::Unsigned) return J(n.u);
        if (n.kind == Number::Signed) return J(n.i);
        return J(n.f);
      }
      return std::unexpected(peek_error("expected value"));
  }
}

Result<Value> Reader::value(bool refuse_duplicates) { return parse_value<Value>(refuse_duplicates); }
Result<Ordered> Reader::ordered_value(bool refuse_duplicates) { return parse_value<Ordered>(refuse_duplicates); }

// Reads past one value of any kind with the same syntax and depth checks as a real read, so
// malformed text inside it still fails. Repeated keys are not looked for, since no members are
// kept.
Status Reader::skip() {
  int c = TRY(peek());
  if (c < 0) return std::unexpected(peek_error("EOF while parsing a value"));
  switch (c) {
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '"': ++pos_; TRY(parse_string_body()); return {};
    case '[':
      TRY(begin_array("a sequence"));
      while (TRY(next_element())) TRY(skip());
      return {};
    case '{':
      TRY(begin_object("a map"));
      while (TRY(next_key())) TRY(skip());
      return {};
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        TRY(parse_number());
        return {};
      }
      return std::unexpected(peek_error("expected value"));
  }
}

std::string Reader::describe_number(const Number& n) const {
  switch (n.kind) {
    case Number::Unsigned: return fmt::format("integer `{}`", n.u);
    case Number::Signed: return fmt::format("integer `{}`", n.i);
    case Number::Float: return fmt::format("floating point `{}`", format_double(n.f));
  }
  return {};
}

// Consumes a scalar in order to describe it: 42 where a name was wanted gives "invalid type:
// integer `42`, expected a name". If that scalar is itself malformed, its syntax error is returned
// instead. Arrays and objects are named by kind only, without reading their contents.
Error Reader::invalid_type(const char* expected) {
  auto c = peek();
  if (!c) return c.error();
  int ch = *c;
  std::string what;
  if (ch < 0) return peek_error("EOF while parsing a value");
  switch (ch) {
    case 'n': {
      ++pos_;
      if (auto s = parse_ident("ull"); !s) return s.error();
      what = "null";
      break;
    }
    case 't': {
      ++pos_;
      if (auto s = parse_ident("rue"); !s) return s.error();
      what = "boolean `true`";
      break;
    }
    case 'f': {
      ++pos_;
      if (auto s = parse_ident("alse"); !s) return s.error();
      what = "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      auto s = parse_string_body();
      if (!s) return s.error();
      what = "string " + debug_string(*s);
      break;
    }
    case '[': return error(fmt::format("invalid type: sequence, expected {}", expected));
    case '{': return error(fmt::format("invalid type: map, expected {}", expected));
    default:
      if (ch == '-' || (ch >= '0' && ch <= '9')) {
        auto n = parse_number();
        if (!n) return n.error();
        what = describe_number(*n);
        break;
      }
      return peek_error("expected value");
  }
  return error(fmt::format("invalid type: {}, expected {}", what, expected));
}

Error Reader::invalid_length(size_t length, const std::string& expected) const {
  return error(fmt::format("invalid length {}, expected {}", length, expected));
}

Result<std::string> Reader::string(const char* expected) {
  int c = TRY(peek());
  if (c != '"') return std::unexpected(invalid_type(expected));
  ++pos_;
  return parse_string_body();
}

Result<bool> Reader::boolean(const char* expected) {
  int c = TRY(peek());
  if (c == 't') {
    ++pos_;
    TRY(parse_ident("rue"));
    return true;
  }
  if (c == 'f') {
    ++pos_;
    TRY(parse_ident("alse"));
    return false;
  }
  return std::unexpected(invalid_type(expected));
}

// `max` is inclusive. A negative integer is an invalid value, but 5.0, "-0" and integers beyond 64
// bits arrive as Float and are reported as an invalid type.
Result<uint64_t> Reader::unsigned_integer(const char* expected, uint64_t max) {
  int c = TRY(peek());
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(expected));
  Number n = TRY(parse_number());
  if (n.kind == Number::Unsigned) {
    if (n.u > max) return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected)));
    return n.u;
  }
  if (n.kind == Number::Signed) {
    return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected)));
  }
  return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe_number(n), expected)));
}

Result<int64_t> Reader::signed_integer(const char* expected, int64_t min, int64_t max) {
  int c = TRY(peek());
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(expected));
  Number n = TRY(parse_number());
  if (n.kind == Number::Unsigned) {
    // Non-negative numbers are compared with `max` alone, and the cast needs `max` to be at least
    // 0: a negative one would turn into a huge bound.
    if (n.u > static_cast<uint64_t>(max)) {
      return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", n.u, expected)));
    }
    return static_cast<int64_t>(n.u);
  }
  if (n.kind == Number::Signed) {
    if (n.i < min || n.i > max) {
      return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected {}", n.i, expected)));
    }
    return n.i;
  }
  return std::unexpected(error(fmt::format("invalid type: {}, expected {}", describe_number(n), expected)));
}

Result<double> Reader::number(const char* expected) {
  int c = TRY(peek());
  if (!(c == '-' || (c >= '0' && c <= '9'))) return std::unexpected(invalid_type(expected));
  Number n = TRY(parse_number());
  switch (n.kind) {
    // Integers above 2^53 may be rounded here: 9007199254740993 becomes 9007199254740992.
    case Number::Unsigned: return static_cast<double>(n.u);
    case Number::Signed: return static_cast<double>(n.i);
    case Number::Float: return n.f;
  }
  return 0.0;
}

// On false the value is still unread and the caller can go on to read it. A value that starts with
// n but is not null is an error, not false.
Result<bool> Reader::take_null() {
  int c = TRY(peek());
  if (c != 'n') return false;
  ++pos_;
  TRY(parse_ident("ull"));
  return true;
}

Status Reader::begin_object(const char* expected) {
  int c = TRY(peek());
  if (c != '{') return std::unexpected(invalid_type(expected));
  TRY(enter());
  ++pos_;
  // One flag per open container, pushed only after the depth check has passed and popped when the
  // closing bracket is read.
  first_.push_back(true);
  return {};
}

// Returns the next key, or an empty optional once the closing brace is consumed. After that the
// object is finished and first_.back() belongs to the enclosing container, so it must not be
// called again for the same object.
Result<std::optional<std::string>> Reader::next_key() {
  TRY(colon_if_pending());
  skip_ws();
  bool first = first_.back();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing an object"));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    first_.pop_back();
    leave();
    return std::optional<std::string>();
  }
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a value"));
    c = text_[pos_];
    // A brace directly after a comma is caught here; the test further up has already accepted the
    // brace that closes {} or follows a complete member.
    if (c == '}') return std::unexpected(peek_error("trailing comma"));
  }
  if (c != '"') return std::unexpected(peek_error("key must be a string"));
  ++pos_;
  first_.back() = false;
  std::string key = TRY(parse_string_body());
  colon_pending_ = true;
  return std::optional<std::string>(std::move(key));
}

Status Reader::begin_array(const char* expected) {
  int c = TRY(peek());
  if (c != '[') return std::unexpected(invalid_type(expected));
  TRY(enter());
  ++pos_;
  first_.push_back(true);
  return {};
}

// On true, pos_ is at the element or the whitespace before it, and nothing of it has been checked:
// for "[,1]" this returns true and the value read that follows reports the comma. No colon can be
// pending, as begin_array's peek has taken it.
Result<bool> Reader::next_element() {
  skip_ws();
  bool first = first_.back();
  if (pos_ >= text_.size()) return std::unexpected(peek_error("EOF while parsing a list"));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    first_.pop_back();
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') return std::unexpected(peek_error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return std::unexpected(peek_error("trailing comma"));
  }
  first_.back() = false;
  return true;
}

// --- whole-text parsing

Result<Value> reference_parse(std::string_view text, const ParseOptions& options) {
  Reader r(text, options.max_depth);
  r.replace_lone_surrogates(options.replace_lone_surrogates, options.replaced_texts);
  Value v = TRY(r.value(options.refuse_duplicates));
  // Only whitespace may follow the value, so "1 2" fails with trailing characters although its
  // first value was read.
  TRY(r.end());
  return v;
}

// Same steps as reference_parse, with the tree built as Ordered.
Result<Ordered> reference_parse_ordered(std::string_view text, const ParseOptions& options) {
  Reader r(text, options.max_depth);
  r.replace_lone_surrogates(options.replace_lone_surrogates, options.replaced_texts);
  Ordered v = TRY(r.ordered_value(options.refuse_duplicates));
  TRY(r.end());
  return v;
}

}  // namespace core::json

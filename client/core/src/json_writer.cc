/*
 * Turns JSON values into text (compact, pretty or canonical) and offers strict comparison, nesting
 * checks and typed look-ups on the same values. The compact and pretty writers run the recursive
 * write_value over a Sink, which hands its bytes to the target string when it fills and when it is
 * destroyed, so that string is complete only once the Sink is gone. The canonical writer sorts
 * keys itself, works directly on the string and leaves scalars to write_value. Values that carry
 * ready-made JSON text, called written nodes below, are copied as they stand in compact output and
 * parsed again where layout, key order or equality matters.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/json.h"
#include "core/written_json.h"
#include "utf8_sequence.h"
#include "written_node.h"

namespace core::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

// Whether eight bytes are all written as they are: printable ASCII other than '"' and '\\'.
bool plain_word(const char* p) {
  // The memcpy makes the load valid at any alignment. Subtracting 0x20 from each byte sets the
  // high bit of one below 0x20, and a borrow can spill into a neighbour only from a byte that is
  // itself special. So a single byte's flag may be wrong, but the answer for the whole word is
  // exact.
  uint64_t x;
  std::memcpy(&x, p, sizeof x);
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  auto has_zero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t special = (x & highs) | ((x - ones * 0x20) & ~x & highs) | has_zero(x ^ (ones * '"')) |
                           has_zero(x ^ (ones * '\\'));
  return special == 0;
}

// Text gathered in a buffer of its own and handed to the string in large pieces: the writers put
// out a few bytes at a time, and a string's push_back checks and grows on each.
class Sink {
 public:
  explicit Sink(std::string& out) : out_(out) {}
  // Pending bytes reach the string here, so a caller must end the Sink's scope before it reads or
  // returns that string.
  ~Sink() { flush(); }
  // A copy would hold the same pending bytes and put them out a second time.
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  [[gnu::always_inline]] void push_back(char c) {
    if (used_ == kSize) flush();
    buf_[used_++] = c;
  }
  [[gnu::always_inline]] void append(const char* p, size_t n) {
    // Buffered bytes go out first, to keep the order. With 16000 bytes held, a piece of 500 does
    // not fit in the remaining 384, so the buffer is flushed and the piece starts it afresh; a
    // piece of 20000 would never fit and goes straight to the string.
    if (n > kSize - used_) {
      flush();
      if (n > kSize) {
        out_.append(p, n);
        return;
      }
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void append(const char* p, const char* end) { append(p, static_cast<size_t>(end - p)); }
  void append(std::string_view s) { append(s.data(), s.size()); }
  // Fills in chunks, so a count larger than the buffer works too; a count of zero writes nothing.
  void append(size_t n, char c) {
    while (n > 0) {
      if (used_ == kSize) flush();
      const size_t k = std::min(n, kSize - used_);
      std::memset(buf_ + used_, c, k);
      used_ += k;
      n -= k;
    }
  }
  Sink& operator+=(std::string_view s) {
    append(s);
    return *this;
  }

 private:
  static constexpr size_t kSize = 16384;
  void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }
  std::string& out_;
  size_t used_ = 0;
  char buf_[kSize];
};

// Alternates between copying the longest run that needs no change and handling the one character
// or sequence that ended it. Out may be a Sink or a std::string, so only calls that both offer can
// be used here.
template <class Out>
void quoted_into(Out& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (i + 8 <= s.size() && plain_word(s.data() + i)) i += 8;
    // Finishes the tail shorter than eight bytes, or finds the exact byte that made plain_word
    // fail. Its conditions must match those of plain_word, or the two would disagree on what needs
    // escaping.
    while (i < s.size()) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++i;
    }
    out.append(s.data() + run, i - run);
    if (i >= s.size()) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // Length 0 marks a byte that starts no valid sequence. It becomes U+FFFD and only that one
      // byte is skipped, so good text right after it is kept.
      size_t n = detail::utf8_sequence_length(s, i);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++i;
      } else {
        out.append(s.data() + i, n);
        i += n;
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.push_back('"');
}

// Writes a double so that it reads back as the same double and still looks like one: each finite
// result has a point or an exponent, so 3 comes out as 3.0 and not as an integer. JSON has no
// infinity or NaN, so those become null.
template <class Out>
void double_into(Out& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  if (d == 0) {
    // Negative zero compares equal to 0, so only signbit can tell the two apart.
    out += std::signbit(d) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits and exponent, then laid out with the decimal point where it
  // reads naturally for magnitudes 1e-5 .. 1e16, else in exponent form.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  // The significant digits without the point: "1.2345e+02" gives "12345".
  char digits[32];
  size_t length = 0;
  digits[length++] = p[0];
  const char* e = p + 1;
  if (*e == '.')
    for (++e; *e != 'e'; ++e) digits[length++] = *e;
  // In scientific form to_chars always writes a sign after the 'e', so the exponent's digits start
  // at e + 2.
  const bool negative_exponent = e[1] == '-';
  int exp10 = 0;
  for (const char* q = e + 2; q < res.ptr; ++q) exp10 = exp10 * 10 + (*q - '0');
  if (negative_exponent) exp10 = -exp10;
  const std::string_view all(digits, length);
  // For 123.45 the digits are 12345 and exp10 is 2, so k is -2 and kk is 3: the point goes after
  // the third digit.
  const int k = exp10 - (static_cast<int>(length) - 1);  // value = digits * 10^k
  const int kk = static_cast<int>(length) + k;           // position of the decimal point
  auto append_exponent = [&](int x) {
    char eb[8];
    auto r = std::to_chars(eb, eb + sizeof eb, x);
    out.push_back('e');
    out.append(eb, r.ptr);
  };
  // The branches by example: 1e15 has k 15 and kk 16 and is written out with zeros and ".0";
  // 123.45 is split at kk; 0.00001 has kk -4 and gets four zeros after "0."; 1e16 (kk 17) and 1e-6
  // (kk -5) fall through to the exponent form.
  if (k >= 0 && kk <= 16) {
    out += all;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += all.substr(0, static_cast<size_t>(kk));
    out.push_back('.');
    out += all.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += all;
  } else if (length == 1) {
    out += all;
    append_exponent(kk - 1);
  } else {
    out.push_back(digits[0]);
    out.push_back('.');
    out += all.substr(1);
    append_exponent(kk - 1);
  }
}

// Recurses once per nesting level, so stack use grows with the depth of the value; check_depth
// measures that without recursion. An indent of 0 means compact: no line breaks and no space after
// the colon.
template <class J, class Out>
void write_value(Out& out, const J& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case nlohmann::json::value_t::number_integer: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<int64_t>());
      out.append(buf, r.ptr);
      break;
    }
    case nlohmann::json::value_t::number_float:
      double_into(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      quoted_into(out, *v.template get_ptr<const std::string*>());
      break;
    case nlohmann::json::value_t::binary:
      // Compact output takes the text byte for byte. Indented output has to parse it, since its
      // line breaks depend on the level it sits at. A binary value that is not a written node has
      // no JSON form and becomes null.
      if (auto text = core::detail::written_node_text(v)) {
        if (indent == 0)
          out.append(*text);
        else
          write_value(out, core::detail::read_written_ordered(*text), indent, level);
      } else {
        out += "null";
      }
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        if (indent) newline(level + 1);
        write_value(out, e, indent, level + 1);
        first = false;
      }
      // The closing bracket gets its own line only if something was written, so an empty array
      // stays [] in pretty output as well.
      if (indent && !first) newline(level);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        if (indent) newline(level + 1);
        quoted_into(out, it.key());
        out.push_back(':');
        if (indent) out.push_back(' ');
        write_value(out, it.value(), indent, level + 1);
        first = false;
      }
      if (indent && !first) newline(level);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) { quoted_into(out, s); }
void append_double(std::string& out, double d) { double_into(out, d); }

namespace {

// Gives the same text whatever order the members are held in. A written node is parsed first, as
// its text may have its keys in another order.
template <class J>
void write_canonical(std::string& out, const J& v) {
  if (auto text = core::detail::written_node_text(v)) {
    write_canonical(out, core::detail::read_written(*text));
  } else if (v.is_object()) {
    // Sorts pointers rather than copies of the keys; they stay valid because v is not changed
    // meanwhile. std::string compares bytes as unsigned, so the order does not depend on locale.
    std::vector<const std::string*> keys;
    keys.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(&it.key());
    std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
    out.push_back('{');
    bool first = true;
    for (const std::string* k : keys) {
      if (!first) out.push_back(',');
      append_quoted(out, *k);
      out.push_back(':');
      write_canonical(out, v.at(*k));
      first = false;
    }
    out.push_back('}');
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      write_canonical(out, e);
      first = false;
    }
    out.push_back(']');
  } else {
    write_value(out, v, 0, 0);
  }
}

// Rebuilds the value in the other type, keeping signed, unsigned and floating numbers apart.
// Starting from To::object() or To::array() keeps empty containers from turning into null.
template <class To, class From>
To convert(const From& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      To o = To::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = convert<To>(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      To a = To::array();
      for (const auto& e : v) a.push_back(convert<To>(e));
      return a;
    }
    case nlohmann::json::value_t::boolean: return To(v.template get<bool>());
    case nlohmann::json::value_t::number_unsigned: return To(v.template get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return To(v.template get<int64_t>());
    case nlohmann::json::value_t::number_float: return To(v.template get<double>());
    case nlohmann::json::value_t::string: return To(v.template get<std::string>());
    case nlohmann::json::value_t::binary:
      // A written node is carried over with its text unparsed, and needs the subtype to be
      // recognised again afterwards.
      if (core::detail::written_node_text(v)) return To::binary(v.get_binary(), core::detail::kWrittenSubtype);
      return To(nullptr);
    default: return To(nullptr);
  }
}

// The bytes of the written nodes in `v` and among its members: a long written list inside a small
// answer would otherwise be copied once more when the text grows past it.
template <class J>
size_t written_bytes_near_top(const J& v) {
  if (auto text = core::detail::written_node_text(v)) return text->size();
  size_t n = 0;
  if (v.is_object() || v.is_array())
    for (const auto& e : v)
      if (auto text = core::detail::written_node_text(e)) n += text->size();
  return n;
}

template <class J>
std::string compact_text(const J& v) {
  std::string out;
  // The 256 bytes leave room for the text around the written nodes; with none near the top, the
  // string just grows as the Sink flushes.
  if (const size_t written = written_bytes_near_top(v); written > 0) out.reserve(written + 256);
  {
    // The inner scope matters: locals are destroyed after the return value is set up, so a Sink
    // still alive at the return could flush too late.
    Sink sink(out);
    write_value(sink, v, 0, 0);
  }
  return out;
}

}  // namespace

std::string write_compact(const Value& v) { return compact_text(v); }
std::string write_compact(const Ordered& v) { return compact_text(v); }
void append_compact(std::string& out, const Value& v) {
  Sink sink(out);
  write_value(sink, v, 0, 0);
}
void append_compact(std::string& out, const Ordered& v) {
  Sink sink(out);
  write_value(sink, v, 0, 0);
}
std::string write_pretty(const Value& v) {
  std::string out;
  {
    Sink sink(out);
    write_value(sink, v, 2, 0);
  }
  return out;
}
std::string write_pretty(const Ordered& v) {
  std::string out;
  {
    Sink sink(out);
    write_value(sink, v, 2, 0);
  }
  return out;
}

std::string canonical(const Value& v) {
  std::string out;
  write_canonical(out, v);
  return out;
}
std::string canonical(const Ordered& v) {
  std::string out;
  write_canonical(out, v);
  return out;
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

std::string format_double(double d) {
  std::string out;
  append_double(out, d);
  return out;
}

// Compares integers by value whether held signed or unsigned, but never equates an integer with a
// float: 1 and 1.0 differ, which the library's own == would call equal. Containers are therefore
// walked here and not left to ==.
bool strict_equal(const Value& a, const Value& b) {
  if (core::detail::written_node_text(a) || core::detail::written_node_text(b))
    return strict_equal(expand_written(a), expand_written(b));
  auto is_int = [](const Value& v) { return v.is_number_integer(); };
  if (is_int(a) && is_int(b)) {
    if (a.is_number_unsigned() == b.is_number_unsigned()) return a == b;
    // One signed, one unsigned: equal only when both are the same non-negative value.
    if (a.is_number_unsigned()) return b.get<int64_t>() >= 0 && a.get<uint64_t>() == static_cast<uint64_t>(b.get<int64_t>());
    return a.get<int64_t>() >= 0 && b.get<uint64_t>() == static_cast<uint64_t>(a.get<int64_t>());
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walks both objects in step, which relies on equal sets of keys coming out in the same order;
    // the size check above keeps jt in range.
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt) {
      if (it.key() != jt.key() || !strict_equal(it.value(), jt.value())) return false;
    }
    return true;
  }
  return a == b;
}

namespace {

// Iterative, so a value nested far too deep for the reader is measured without a deep stack.
template <class J>
size_t depth_of(const J& root) {
  if (!root.is_structured()) return 0;
  struct Open {
    const J* value;
    size_t depth;
  };
  std::vector<Open> stack{{&root, 1}};
  size_t deepest = 0;
  while (!stack.empty()) {
    // Copied, because the pop and the pushes below would invalidate a reference into the vector.
    const Open top = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, top.depth);
    for (const auto& child : *top.value)
      if (child.is_structured()) stack.push_back({&child, top.depth + 1});
  }
  return deepest;
}

// outer is the number of levels already around v: with outer 2, {"a":[1]} is checked as depth 4.
template <class J>
Status check_depth_of(const J& v, size_t outer) {
  if (readable_depth(outer + depth_of(v))) return {};
  return fail(std::string(kRecursionLimitText));
}

}  // namespace

size_t nesting_depth(const Value& v) { return depth_of(v); }
size_t nesting_depth(const Ordered& v) { return depth_of(v); }
Status check_depth(const Value& v, size_t outer) { return check_depth_of(v, outer); }
Status check_depth(const Ordered& v, size_t outer) { return check_depth_of(v, outer); }

Value to_sorted(const Ordered& v) { return convert<Value>(v); }
Ordered to_ordered(const Value& v) { return convert<Ordered>(v); }

// Returns a shared null when v is no object or lacks the key, so look-ups can be chained; a
// missing key and an explicit null look alike. Otherwise the reference points into v and must not
// outlive it.
const Value& member(const Value& v, std::string_view key) {
  static const Value null_value;
  if (!v.is_object()) return null_value;
  auto it = v.find(key);
  return it == v.end() ? null_value : *it;
}

bool is_non_negative_integer(const Value& v) {
  // Tested first because is_number_integer is also true for unsigned values, and one above
  // INT64_MAX would turn negative when read as int64_t.
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<int64_t>() >= 0;
}

std::optional<uint64_t> as_unsigned(const Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Takes integers too; beyond 2^53 they may be rounded, so 9007199254740993 comes back as
// 9007199254740992.
std::optional<double> as_number(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

// The view points into v's own string and lasts only while that string is alive and unchanged.
std::optional<std::string_view> as_string(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return std::string_view(*v.get_ptr<const std::string*>());
}

}  // namespace core::json

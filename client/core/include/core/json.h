#pragma once
// JSON on nlohmann-json.
//
// `Value` (nlohmann::json) keeps object members sorted by key in byte order; `Ordered`
// (nlohmann::ordered_json) keeps them in insertion (declared) order. Integers stay apart from
// floats: non-negative integers are unsigned, negative ones signed, anything with a fraction or
// exponent is a float.
//
// The strict reader refuses duplicate members (unless asked not to), trailing text and nesting
// of kMaxDepth (128) levels or more: a document reads when its arrays and objects nest at most
// 127 deep. Its error texts end with " at line L column C". The checked writers (check_depth here,
// to_checked_text in record.h) refuse on write, with the reader's text, what it would refuse.
//
// The writers produce compact text (no white space) or pretty text (two spaces per level, "key":
// value, no final newline). Floats are written in the shortest form that reads back to the same
// value, always with a decimal point or exponent ("3.0", "1e100", "1.5e-7"); NaN and infinities
// as null. Invalid UTF-8 in strings is written as U+FFFD.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace core::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr size_t kMaxDepth = 128;

// Whether a document whose arrays and objects nest `levels` deep reads back under `max_depth`.
// The one rule the reader and the checked writers share.
constexpr bool readable_depth(size_t levels, size_t max_depth = kMaxDepth) { return levels < max_depth; }

// How deep a value's arrays and objects nest: 0 for a scalar, 1 for `[]` or `{"a":1}`.
size_t nesting_depth(const Value& v);
size_t nesting_depth(const Ordered& v);

// Fails with "recursion limit exceeded" when the value, written `outer` levels deep into a
// document, would nest too deep for the reader.
Status check_depth(const Value& v, size_t outer = 0);
Status check_depth(const Ordered& v, size_t outer = 0);
inline constexpr std::string_view kRecursionLimitText = "recursion limit exceeded";

struct ParseOptions {
  bool refuse_duplicates = true;
  size_t max_depth = kMaxDepth;
  // A lone UTF-16 surrogate escape ("\ud83d" without its pair) reads as U+FFFD, as a web page's
  // own encoders turn it. Only for texts a page sends; files keep the refusal.
  bool replace_lone_surrogates = false;
  // With it: where each text in which a surrogate was replaced is listed, as read.
  std::vector<std::string>* replaced_texts = nullptr;
};

Result<Value> parse(std::string_view text, const ParseOptions& options = {});
Result<Ordered> parse_ordered(std::string_view text, const ParseOptions& options = {});

std::string write_compact(const Value& v);
std::string write_compact(const Ordered& v);
std::string write_pretty(const Value& v);
std::string write_pretty(const Ordered& v);

// Canonical text for digests and signatures: object members in ascending byte order of their
// keys, arrays in order, no white space anywhere, numbers and strings as write_compact writes them.
std::string canonical(const Value& v);
std::string canonical(const Ordered& v);

// The JSON string literal of a text (with quotes and escapes).
std::string quote(std::string_view s);
// A float as the writers write it ("3.0", "0.1", "1e16").
std::string format_double(double d);

// The same forms appended to a caller's buffer, for writers that stream text without a tree.
void append_compact(std::string& out, const Value& v);
void append_compact(std::string& out, const Ordered& v);
void append_quoted(std::string& out, std::string_view s);
void append_double(std::string& out, double d);

// Equality where 1 and 1.0 differ (nlohmann's operator== treats them as equal).
bool strict_equal(const Value& a, const Value& b);

Value to_sorted(const Ordered& v);
Ordered to_ordered(const Value& v);

// Adds a member whose name sorts after every name the object holds: it lands at the end without a
// search. Building an object in byte order of its names this way skips a lookup per member.
inline void append_in_order(Value::object_t& object, std::string_view key, Value value) {
  object.emplace_hint(object.end(), std::string(key), std::move(value));
}

// Lookups that never fail: a member of a non-object, or a missing member, reads as null.
const Value& member(const Value& v, std::string_view key);
// A non-negative integer: an unsigned or a signed integer value >= 0, never a float (a number
// written with a fraction or exponent is not one, even when whole).
std::optional<uint64_t> as_unsigned(const Value& v);
bool is_non_negative_integer(const Value& v);
// Any number as a double.
std::optional<double> as_number(const Value& v);
std::optional<std::string_view> as_string(const Value& v);
// The view points into the value: a temporary would leave it dangling.
std::optional<std::string_view> as_string(const Value&& v) = delete;
// The string's text; "" for anything else.
inline std::string text_or_empty(const Value& v) { return std::string(as_string(v).value_or("")); }
// The member's text; "" when it is absent or not a string.
inline std::string member_text(const Value& v, std::string_view key) { return text_or_empty(member(v, key)); }
// Only the boolean true.
inline bool is_true(const Value& v) { return v.is_boolean() && v.get<bool>(); }
// Only a string equal to the text.
inline bool text_is(const Value& v, std::string_view text) { return v.is_string() && v.get_ref<const std::string&>() == text; }

}  // namespace core::json

#pragma once
// A strict pull reader over JSON text. The record machinery (core/record.h) and the generic parser
// are both built on it, so every reader in the program reports the same error texts:
//
//   syntax:  "expected value", "trailing characters", "EOF while parsing an object", ...
//   data:    "invalid type: string \"x\", expected u64", "invalid value: integer `-1`, expected u64",
//            "missing field `a`", "duplicate field `a`", "unknown field `b`, expected `a`",
//            "unknown variant `x`, expected one of `a`, `b`, `c`", "invalid length 2, expected ..."
//
// each followed by " at line L column C" (line from 1, column = bytes consumed on that line).
//
// Not thread-safe; one reader per text.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace core::json {

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`"; "there are no fields" style texts are the caller's.
std::string expected_one_of(std::span<const std::string_view> names);

class Reader {
 public:
  explicit Reader(std::string_view text, size_t max_depth = kMaxDepth);

  // A lone UTF-16 surrogate escape reads as U+FFFD instead of failing (see ParseOptions); each
  // text (key or string) in which one was replaced is added to `replaced`, when given.
  void replace_lone_surrogates(bool on, std::vector<std::string>* replaced = nullptr) {
    replace_lone_surrogates_ = on;
    replaced_texts_ = replaced;
  }

  // --- positions and errors
  size_t index() const { return pos_; }
  Error error_at(std::string message, size_t index) const;
  Error error(std::string message) const { return error_at(std::move(message), pos_); }
  Error peek_error(std::string message) const;

  // Skips white space and returns the next byte, or -1 at the end. Inside an object, the first
  // call after next_key() consumes the colon.
  Result<int> peek();
  // Only white space may follow.
  Status end();

  // --- generic values
  Result<Value> value(bool refuse_duplicates = true);
  Result<Ordered> ordered_value(bool refuse_duplicates = true);
  Status skip();

  // --- typed values; `expected` is the expected-type text of the error ("u64", "a string").
  Result<std::string> string(const char* expected = "a string");
  Result<bool> boolean(const char* expected = "a boolean");
  Result<uint64_t> unsigned_integer(const char* expected = "u64", uint64_t max = UINT64_MAX);
  Result<int64_t> signed_integer(const char* expected = "i64", int64_t min = INT64_MIN, int64_t max = INT64_MAX);
  Result<double> number(const char* expected = "f64");
  // Consumes a null and returns true when the next value is null.
  Result<bool> take_null();

  // --- objects: begin_object, then next_key until it returns nothing (the brace is consumed),
  // reading (or skipping) exactly one value after each key.
  Status begin_object(const char* expected);
  Result<std::optional<std::string>> next_key();

  // --- arrays: begin_array, then next_element until false (the bracket is consumed).
  Status begin_array(const char* expected);
  Result<bool> next_element();

  // Reads the next value only to describe it, and returns the type error for it.
  Error invalid_type(const char* expected);
  Error invalid_length(size_t length, const std::string& expected) const;

  // Nesting bookkeeping for record readers that descend on their own: enter() refuses a level the
  // depth limit does not allow (see readable_depth).
  Status enter();
  void leave() { --depth_; }

 private:
  struct Number {
    enum Kind { Unsigned, Signed, Float } kind;
    uint64_t u = 0;
    int64_t i = 0;
    double f = 0;
  };

  Status colon_if_pending();
  void skip_ws();
  Result<Number> parse_number();
  Result<std::string> parse_string_body();  // after the opening quote
  bool low_surrogate_escape_at(size_t at) const;
  Status parse_ident(std::string_view rest);
  template <class J>
  Result<J> parse_value(bool refuse_duplicates);
  std::string describe_number(const Number& n) const;

  std::string_view text_;
  size_t pos_ = 0;
  size_t max_depth_;
  size_t depth_ = 0;  // arrays and objects open
  bool colon_pending_ = false;
  bool replace_lone_surrogates_ = false;
  std::vector<std::string>* replaced_texts_ = nullptr;
  std::vector<bool> first_;  // one per open array/object: no element read yet
};

}  // namespace core::json

#pragma once
// JSON text written ahead, carried inside a Value.
//
// An answer assembled from texts that are JSON already (a list of stored records) travels as a
// Value through the code that hands answers on, and reaches its reader without being parsed and
// written again: the compact writers copy a written node's text as it stands. The text is valid
// JSON by construction: what our compact writer made of a Value, what the strict reader accepted,
// or assembled from such pieces.
//
// A written node is opaque to lookups (`member` finds no object in it). The pretty and canonical
// writers, strict_equal and the conversions between Value and Ordered read it first, so they give
// what they give for its tree.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace core::json {

class WrittenJson {
 public:
  // The compact text of `v`.
  static WrittenJson of(const Value& v);
  // `text` when the strict reader accepts it; the reader's error otherwise.
  static Result<WrittenJson> read(std::string text);
  // The JSON array of the texts, in order.
  static WrittenJson array(const std::vector<WrittenJson>& items);
  // The node that carries that array: `array(items).into_value()` with one copy of the texts
  // fewer (a long list's answer is megabytes).
  static Value array_value(const std::vector<WrittenJson>& items);
  // Text that the caller assembled only from pieces our writer made or that were checked to be
  // what it makes (a stored object with members spliced in). Debug builds read it and abort when
  // it does not read, so a fault in the assembly shows in the tests.
  static WrittenJson assembled(std::string text);

  const std::string& text() const { return text_; }
  // The node that carries the text inside a Value.
  Value into_value() &&;

 private:
  explicit WrittenJson(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The text a node made by into_value carries; nothing for every other value.
std::optional<std::string_view> written_text(const Value& v);

// `v` with each written node read back into its tree, for callers that look inside an answer.
Value expand_written(const Value& v);

}  // namespace core::json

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
#include <cstddef>
#include <cstdint>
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

// JSON texts laid end to end in a few large buffers, in order: a long list written once, without a
// string of its own per item. Each item is held to what `WrittenJson::assembled` asks of a text.
class WrittenItems {
 public:
  // Begins an item: append its text to the buffer returned, then call end_item. Nothing else may
  // be added in between.
  std::string& begin_item();
  void end_item();
  // One item written elsewhere.
  void add(std::string_view text);
  // Room for `bytes` more text in the buffer items are being added to.
  void reserve(size_t bytes) { last_chunk().reserve(last_chunk().size() + bytes); }
  // Points item `i` at a new text; the old one stays in its buffer unused.
  void replace(size_t i, std::string_view text);
  // Puts `later`'s items after these without copying their texts.
  void append(WrittenItems&& later);

  size_t size() const { return spans_.size(); }
  std::string_view operator[](size_t i) const {
    const Span& s = spans_[i];
    return std::string_view(chunks_[s.chunk]).substr(s.begin, s.end - s.begin);
  }
  // The node that carries the JSON array of the items (one copy of the texts), as array_value does.
  Value array_value() const;

 private:
  struct Span {
    std::uint32_t chunk;
    size_t begin, end;
  };
  std::string& last_chunk();
  std::vector<std::string> chunks_;
  std::vector<Span> spans_;
  size_t open_at_ = SIZE_MAX;  // where the item begun by begin_item starts in the last buffer
};

// The text a node made by into_value carries; nothing for every other value.
std::optional<std::string_view> written_text(const Value& v);

// `v` with each written node read back into its tree, for callers that look inside an answer.
Value expand_written(const Value& v);

}  // namespace core::json

/*
 * Keeps JSON that is already serialised as text and puts it into a Value as a binary node, so
 * pieces can be joined by copying bytes instead of building trees. WrittenJson holds one text;
 * WrittenItems gathers many in string chunks and marks each by a span. Both can join their pieces
 * into an array node, and expand_written goes the other way, parsing such nodes back into a plain
 * tree. A text that does not parse at that point panics.
 */
#include "core/written_json.h"

#include <cstdint>
#include <vector>

#include "core/panic.h"
#include "written_node.h"

namespace core::detail {

namespace {
const json::ParseOptions kWrittenOptions{.refuse_duplicates = true, .max_depth = 4 * json::kMaxDepth};

[[noreturn]] void unreadable(const Error& e) { core::panic("written JSON text does not read: " + e.message); }
}  // namespace

Value read_written(std::string_view text) {
  auto tree = json::parse(text, kWrittenOptions);
  if (!tree) unreadable(tree.error());
  return std::move(*tree);
}

Ordered read_written_ordered(std::string_view text) {
  auto tree = json::parse_ordered(text, kWrittenOptions);
  if (!tree) unreadable(tree.error());
  return std::move(*tree);
}

}  // namespace core::detail

namespace core::json {

WrittenJson WrittenJson::of(const Value& v) { return WrittenJson(write_compact(v)); }

Result<WrittenJson> WrittenJson::read(std::string text) {
  // Parsed as a check alone: the tree is dropped and the text kept as it came, spacing included.
  TRY(parse(text));
  return WrittenJson(std::move(text));
}

WrittenJson WrittenJson::array(const std::vector<WrittenJson>& items) {
  size_t size = 2;
  for (const WrittenJson& item : items) size += item.text_.size() + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (const WrittenJson& item : items) {
    // A size above 1 means something follows the bracket, which relies on item texts not being
    // empty.
    if (out.size() > 1) out.push_back(',');
    out += item.text_;
  }
  out.push_back(']');
  return WrittenJson(std::move(out));
}

Value WrittenJson::array_value(const std::vector<WrittenJson>& items) {
  size_t size = 2;
  for (const WrittenJson& item : items) size += item.text_.size() + 1;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.push_back('[');
  for (const WrittenJson& item : items) {
    if (out.size() > 1) out.push_back(',');
    out.insert(out.end(), item.text_.begin(), item.text_.end());
  }
  out.push_back(']');
  return Value::binary(std::move(out), detail::kWrittenSubtype);
}

// Debug builds parse the text and panic on a bad one; other builds take it unchecked, so the
// caller has to assemble valid JSON.
WrittenJson WrittenJson::assembled(std::string text) {
#ifndef NDEBUG
  (void)detail::read_written(text);
#endif
  return WrittenJson(std::move(text));
}

Value WrittenJson::into_value() && {
  std::vector<std::uint8_t> bytes(text_.begin(), text_.end());
  // Swapping with a temporary lets the memory go at once; clear would usually keep the capacity.
  std::string().swap(text_);
  return Value::binary(std::move(bytes), detail::kWrittenSubtype);
}

std::string& WrittenItems::last_chunk() {
  if (chunks_.empty()) chunks_.emplace_back();
  return chunks_.back();
}

// The caller appends to the returned chunk and then calls end_item. open_at_ holds the start as an
// offset because the string may move as it grows; SIZE_MAX means that no item is open.
std::string& WrittenItems::begin_item() {
  if (open_at_ != SIZE_MAX) core::panic("WrittenItems: an item is open already");
  std::string& chunk = last_chunk();
  open_at_ = chunk.size();
  return chunk;
}

void WrittenItems::end_item() {
  if (open_at_ == SIZE_MAX) core::panic("WrittenItems: no item is open");
  const std::string& chunk = chunks_.back();
#ifndef NDEBUG
  (void)detail::read_written(std::string_view(chunk).substr(open_at_));
#endif
  spans_.push_back(Span{static_cast<std::uint32_t>(chunks_.size() - 1), open_at_, chunk.size()});
  open_at_ = SIZE_MAX;
}

void WrittenItems::add(std::string_view text) {
  begin_item().append(text);
  end_item();
}

void WrittenItems::replace(size_t i, std::string_view text) {
  if (i >= spans_.size()) core::panic("WrittenItems: no such item");
  add(text);
  // The new text sits at the end of the last chunk and item i now points to it; the old bytes stay
  // unused in their chunk.
  spans_[i] = spans_.back();
  spans_.pop_back();
}

void WrittenItems::append(WrittenItems&& later) {
  if (open_at_ != SIZE_MAX || later.open_at_ != SIZE_MAX) core::panic("WrittenItems: an item is open");
  // Chunks move over whole, so just the chunk index shifts: with 2 chunks here, chunk 0 of later
  // becomes 2.
  const auto base = static_cast<std::uint32_t>(chunks_.size());
  spans_.reserve(spans_.size() + later.spans_.size());
  for (const Span& s : later.spans_) spans_.push_back(Span{base + s.chunk, s.begin, s.end});
  for (std::string& chunk : later.chunks_) chunks_.push_back(std::move(chunk));
  later.chunks_.clear();
  later.spans_.clear();
}

Value WrittenItems::array_value() const {
  size_t size = 2;
  for (const Span& s : spans_) size += s.end - s.begin + 1;
  std::vector<std::uint8_t> out;
  out.reserve(size);
  out.push_back('[');
  for (size_t i = 0; i < spans_.size(); ++i) {
    if (i > 0) out.push_back(',');
    const std::string_view item = (*this)[i];
    out.insert(out.end(), item.begin(), item.end());
  }
  out.push_back(']');
  return Value::binary(std::move(out), detail::kWrittenSubtype);
}

std::optional<std::string_view> written_text(const Value& v) { return detail::written_node_text(v); }

Value expand_written(const Value& v) {
  // The parsed result needs no second pass, since JSON text does not read into a binary node.
  if (auto text = written_text(v)) return detail::read_written(*text);
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = expand_written(it.value());
    return out;
  }
  if (v.is_array()) {
    Value out = Value::array();
    for (const Value& e : v) out.push_back(expand_written(e));
    return out;
  }
  return v;
}

}  // namespace core::json

/*
 * Tracks which characters of a hand-edited block still come from the automatic copy. Both
 * functions compare two texts from their ends: one updates the origins when the person's text
 * changes, the other when the automatic copy beneath changes. Positions count characters of the
 * decoded text, not bytes.
 */
#include "redaction_editor/edit_origins.h"

#include <string>
#include <utility>

#include "redaction/candidates.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

namespace {

// Lengths of the common prefix and of the common suffix of what remains after it.
std::pair<size_t, size_t> common_ends(std::u32string_view a, std::u32string_view b) {
  size_t p = 0;
  while (p < a.size() && p < b.size() && a[p] == b[p]) ++p;
  // The suffix may use only what the prefix left, so the two never overlap: "aa" against "a" gives
  // p = 1 and s = 0.
  size_t s = 0;
  while (s < a.size() - p && s < b.size() - p && a[a.size() - 1 - s] == b[b.size() - 1 - s]) ++s;
  return {p, s};
}

std::u32string chars_or_empty(const Value& text) { return redaction::chars_of(json::text_or_empty(text)); }

}  // namespace

Value rebase_origins_after_edit(const Value& old_text, const Value& old_origins, const Value& new_text) {
  const std::u32string old_chars = chars_or_empty(old_text);
  const std::u32string new_chars = chars_or_empty(new_text);
  Value origins = old_origins;
  if (!origins.is_array()) {
    origins = Value::array();
    for (size_t i = 0; i < old_chars.size(); ++i) origins.push_back(static_cast<uint64_t>(i));
  }
  const auto [p, s] = common_ends(old_chars, new_chars);
  Value out = Value::array();
  // Stored origins may be shorter than the text; only elements that exist are copied.
  for (size_t i = 0; i < p && i < origins.size(); ++i) out.push_back(origins[i]);
  // With "abcd" edited to "abXd", p = 2 and s = 1, so the identity origins become 0, 1, null, 3.
  for (size_t i = p + s; i < new_chars.size(); ++i) out.push_back(nullptr);
  for (size_t i = std::min(s, origins.size()); i > 0; --i) out.push_back(origins[origins.size() - i]);
  return out;
}

Value rebase_origins_to_base(const Value& old_automatic, const Value& new_automatic, const Value& origins) {
  const std::u32string old_chars = chars_or_empty(old_automatic);
  const std::u32string new_chars = chars_or_empty(new_automatic);
  const auto [p, s] = common_ends(old_chars, new_chars);
  Value out = Value::array();
  if (!origins.is_array()) return out;
  // From "abc" to "aXbc", p = 1 and s = 2: origin 0 stays, 1 becomes 1 + 4 - 3 = 2 and 2 becomes
  // 3. Adding before subtracting keeps the unsigned sum from wrapping when the new copy is
  // shorter. A null origin stays null.
  for (const auto& element : origins) {
    const auto o = json::as_unsigned(element);
    if (o && *o < p)
      out.push_back(*o);
    else if (o && *o >= old_chars.size() - s)
      out.push_back(*o + new_chars.size() - old_chars.size());
    else
      out.push_back(nullptr);
  }
  return out;
}

}  // namespace redaction_editor

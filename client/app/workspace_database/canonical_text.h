#pragma once
// Reading a stored JSON object without building its tree, when the text is exactly what our
// compact writer makes of it.
//
// The memo store writes every meta part with `core::json::write_compact`, so a stored text is
// normally canonical: no white space, members in ascending byte order (hence no duplicates),
// numbers and strings in the writer's forms. For such a text, splicing members into it gives the
// same bytes as parsing it, changing the tree and writing it again. Anything else (another
// writer's text, bit rot, nesting near the reader's limit, numbers near the limits of a double)
// is refused, and the caller takes the strict reader's way, so this path never accepts what that
// reader refuses.
#include <optional>
#include <string_view>
#include <vector>

namespace workspace_database {

struct CanonicalMember {
  std::string_view key;    // as stored; canonical keys hold no escapes
  std::string_view value;  // the member's whole value text
};

// The top-level members of `text`, in order, when it is a canonical compact object; nothing
// otherwise (not an object, not canonical, or not valid JSON).
std::optional<std::vector<CanonicalMember>> canonical_object_members(std::string_view text);
// The same into `members`, so that a long walk reuses one vector; false when the text is not a
// canonical compact object (what `members` then holds is of no use).
bool canonical_object_members(std::string_view text, std::vector<CanonicalMember>& members);

// The same for a text that is only taken apart: its numbers may take any form the JSON grammar
// allows (what is canonical about the rest still holds: one member per key, in order).
bool compact_object_members(std::string_view text, std::vector<CanonicalMember>& members);

// Whether `text` is a canonical compact array whose elements are all texts: then it is the bytes
// our writer makes of that array.
bool canonical_text_array(std::string_view text);

}  // namespace workspace_database

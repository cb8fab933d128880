#pragma once
// How a written JSON text sits inside a Value: a binary node of our own subtype, a kind of node
// that no JSON text reads into. Shared by the writers and written_json.cc.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.h"

namespace core::detail {

using json::Ordered;
using json::Value;

inline constexpr std::uint64_t kWrittenSubtype = 0x5754;

template <class J>
std::optional<std::string_view> written_node_text(const J& v) {
  if (!v.is_binary()) return std::nullopt;
  const auto& bytes = v.get_binary();
  if (!bytes.has_subtype() || bytes.subtype() != kWrittenSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The tree of a written text. Its text may nest deeper than the reader's limit by what was
// assembled around texts the reader accepted, hence the allowance. A text that does not read
// breaks the type's promise and is a fault of ours.
Value read_written(std::string_view text);
Ordered read_written_ordered(std::string_view text);

}  // namespace core::detail

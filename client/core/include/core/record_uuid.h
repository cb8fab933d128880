#pragma once
// UUID members of records: read from a text in any form core::Uuid::parse accepts, written in the
// canonical hyphenated lower-case form. Include this header wherever a record holds a core::Uuid.
//
//   not a text:        "invalid type: integer `1`, expected a formatted UUID string"
//   text not a UUID:   "UUID parsing failed: <why>" (uuid_parse_error below)
#include <string>
#include <string_view>

#include "core/record.h"
#include "core/uuid.h"

namespace core::json {

// Why a text is not a UUID, in the parser's words ("invalid length: expected length 32 for simple
// format, found 0", "invalid group count: expected 5, found 3", ...). Only meaningful for texts
// that core::Uuid::parse refuses.
std::string uuid_parse_error(std::string_view text);

template <>
struct Codec<core::Uuid> {
  static std::string expected() { return "a formatted UUID string"; }
  static Result<core::Uuid> read(Reader& r) {
    std::string s = TRY(r.string("a formatted UUID string"));
    if (auto u = core::Uuid::parse(s)) return *u;
    return std::unexpected(r.error("UUID parsing failed: " + uuid_parse_error(s)));
  }
  static Ordered write(const core::Uuid& u) { return Ordered(u.to_string()); }
  static void append(TextOut& out, const core::Uuid& u) { out.string(u.to_string()); }
};

}  // namespace core::json

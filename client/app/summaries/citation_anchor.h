#pragma once
#include <cstdint>
#include <string>

#include "core/json.h"

namespace summaries {

struct CitationAnchor {
  std::string surface;  // the empty text when not a text
  uint64_t start = 0;   // 0 when not a non-negative integer
  uint64_t end = 0;
  auto operator<=>(const CitationAnchor&) const = default;
};

// Reads `surface`, `start` and `end` of a redaction finding; nothing else.
CitationAnchor read_citation_anchor(const core::json::Value& record);

}  // namespace summaries

#pragma once
// The Markdown of a document's sections: each section with content under its heading, then its
// action items as list lines. An item repeated across or within sections is written once per
// section, with the checkbox only at its last occurrence and the citations of all occurrences.
#include <string>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

inline constexpr std::string_view kSectionActionsMissing = "Section actions are missing";

struct SectionsMarkdown {
  std::string markdown;
  uint64_t restated = 0;  // occurrences not written as checkbox items
};

core::Result<SectionsMarkdown> render_sections_markdown(const core::json::Value& sections);

// Identity of an action: its text with white space collapsed and its sorted distinct source ids.
std::string action_identity_key(const core::json::Value& action);

// A backslash before each of \ [ ] * _ ` < > ~ |.
std::string escape_markdown(std::string_view text);

}  // namespace summary_generation

#pragma once
// Visual aids of a summary (cards, tables, graphs, timelines) as Markdown blocks, for every place
// the notes leave the application as text. Never fails; members of another type count as empty.
#include <string>
#include <string_view>

#include "core/json.h"

namespace summaries {

// With `item_sources`, every card, row, step and entry is followed by its own citation markers;
// the visual's own markers are written in any case.
std::string render_visual_markdown(const core::json::Value& visual, std::string_view locale, bool item_sources);

}  // namespace summaries

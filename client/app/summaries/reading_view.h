#pragma once
// The reading view of a stored summary: the paragraphs of its Markdown that render section items,
// and copies of its visual aids bound to sections (step graphs rebuilt, cards and table rows
// matched with those paragraphs). Derived on every load; the stored document is never changed.
#include "core/json.h"

namespace summaries {

core::json::Value build_reading_view(const core::json::Value& document);

}  // namespace summaries

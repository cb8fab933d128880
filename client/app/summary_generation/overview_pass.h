#pragma once
// The overview of the whole meeting: one plain call for two or three themes, read from the
// Markdown answer (a table alone, or headings, bold titles, list items and paragraphs) into at
// most four overview cards. A failed call leaves the summary without cards.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "summary_generation/local_completion.h"

namespace summary_generation {

inline constexpr std::string_view kOverviewInstruction =
    "Give a short overview of this whole meeting in Markdown: two or three key themes, each with a short title and one or "
    "two sentences.";
inline constexpr size_t kMaxOverviewCards = 4;

struct Overview {
  std::vector<core::json::Value> cards;
  std::string raw_answer;
};

core::Result<Overview> write_overview(const std::string& base_url, const core::json::Value& request, size_t part_count,
                                      const std::string& part_text, const core::json::Value& sections,
                                      const std::atomic<int>& cancel, const SummaryStatusSink& status,
                                      const core::Clock& clock = core::real_clock());

// The cards of an overview answer (the reading steps alone). `dropped_rows` is set whenever the
// cards come from the lines rather than a table: the table rows dropped for it, 0 when none.
std::vector<core::json::Value> read_overview_cards(std::string_view content,
                                                   std::optional<size_t>* dropped_rows = nullptr);

// "{label}: {statement}" (trimmed), the statement alone, or nothing.
std::optional<std::string> format_item_line(const core::json::Value& item);
// A card from a table row: the first cell as the title, the other non-empty cells as the body.
std::optional<core::json::Value> table_row_card(const std::vector<std::string>& cells);

}  // namespace summary_generation

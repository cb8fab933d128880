#pragma once
// A turn refers to its material items by index; these keep the references consistent: the
// identities every item gets, hits back to indices, titles and counts for the stage records, the
// focus checks of a summary hand-off and the citations resolved to the passages they name.
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace ask_ai {

inline constexpr std::string_view kUnknownSourceId = "Retrieval returned an unknown source ID";

// `canonical_id` = `memo_id`, `view_id` = "<memo_id>:<kind>:<id>".
void assign_source_identities(std::vector<core::json::Value>& items);
// Items of a recording whose content another recording of the turn holds join that one's family.
void apply_aliases(std::vector<core::json::Value>& items, const std::map<std::string, std::string>& aliases);
// Removes the media passages whose view was not admitted to the answer; other passages stay.
void retain_admitted_passages(std::vector<size_t>& passages, const std::vector<core::json::Value>& items,
                              const std::set<std::string>& admitted_ids);

core::Result<std::vector<size_t>> hits_to_item_indices(const std::vector<std::string>& hits,
                                                       const std::vector<core::json::Value>& items);

// Distinct non-empty titles in item order.
std::vector<std::string> item_titles(const std::vector<core::json::Value>& items);
std::vector<std::string> first_titles(const std::vector<std::string>& titles, size_t n = 50);
size_t available_memos(const std::vector<core::json::Value>& items);
std::vector<std::string> selected_titles(const std::vector<std::string>& memo_ids,
                                         const std::vector<core::json::Value>& items);

core::json::Value passage_source_ids(const std::vector<size_t>& passages, const std::vector<core::json::Value>& items);
size_t count_passages_of_kind(const std::vector<size_t>& passages, const std::vector<core::json::Value>& items,
                              std::string_view kind);
bool has_focused_summary(const std::vector<size_t>& passages, const std::vector<core::json::Value>& items);
bool has_focused_transcript(const std::vector<size_t>& passages, const std::vector<core::json::Value>& items,
                            std::string_view focus_memo_id);
bool required_focus_present(const std::vector<size_t>& required, const std::vector<size_t>& passages);
std::set<std::string> allowed_citation_ids(const std::vector<size_t>& passages, const std::vector<core::json::Value>& items);

// A copy of the first passage item that each citation names; citations naming none are dropped.
std::vector<core::json::Value> resolve_citations(const std::vector<std::string>& citations,
                                                 const std::vector<size_t>& passages,
                                                 const std::vector<core::json::Value>& items);
size_t count_sources_of_kind(const std::vector<core::json::Value>& resolved, std::string_view kind);

}  // namespace ask_ai

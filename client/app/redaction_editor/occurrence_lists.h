#pragma once
// List rules of the export-copy redaction editor over its JSON records: occurrences, drafts,
// edits and redaction objects. None of them fails; elements of the wrong shape are passed over.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json.h"

namespace redaction_editor {

// Adds the `id` text of every object item to `target`; other items, and ids that are no text, add
// nothing.
void collect_item_ids(std::span<const core::json::Value> items, std::unordered_set<std::string>& target);

// (id, copy of the draft's `explicit_choices`[id], null when absent) for every id, in id order.
std::vector<std::pair<std::string, core::json::Value>> explicit_choice_pairs(const std::set<std::string>& ids,
                                                                            const core::json::Value& draft);

// {`id`: key, `text`: copy of the edit's `text`} for every member of `edits` (in key order) whose
// key is not the `id` string of any block.
std::vector<core::json::Value> orphan_edits(const core::json::Value& edits,
                                            std::span<const core::json::Value> blocks);

// Copies of the redaction objects with `occurrence_ids` and then `excluded_occurrence_ids`
// remapped through `remap` (string elements that are keys are replaced) and de-duplicated by JSON
// text, keeping the first. A missing member is added as null; a member that is not an array is
// left as it is. An element that is neither an object nor null is copied unchanged.
std::vector<core::json::Value> remap_occurrence_ids(std::span<const core::json::Value> redactions,
                                                    const std::map<std::string, std::string>& remap);

}  // namespace redaction_editor

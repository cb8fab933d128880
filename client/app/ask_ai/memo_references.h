#pragma once
// Recording references inside the assistant's JSON records.
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "shared/chained_lists.h"

namespace ask_ai {

// Adds every text of the members memo_id, canonical_id, source_memo_id and every text element of
// memo_ids, source_memo_ids, merge_source_ids found anywhere in `value`. The values of those six
// members are not searched further.
void collect_memo_ids(const core::json::Value& value, std::set<std::string>& ids);

// True when `value` cites at least one identifier of `ids` (false for an empty set).
bool references_purged_memo(const std::set<std::string>& ids, const core::json::Value& value);

// True when every identifier of `ids` that parses as a UUID, and every recording reached from it
// through merge links, exists and is not being purged (the trash counts as present). Without any
// UUID among them the database is not asked.
core::Result<bool> expand_source_memo_ids(storage::Connection& conn, const std::set<std::string>& ids);

// The same check for the identifiers cited by the `merge_sources` member of `value`.
core::Result<bool> memo_ids_with_merge_sources(storage::Connection& conn, const core::json::Value& value);

// Several lists walked one after the other; a null pointer is an absent list.
using ChainedLists = shared::ChainedLists;

// True when an object with a text `id` in `item_ids` refers to a recording in `memo_ids`.
bool any_item_refers_to(const ChainedLists& lists, const std::set<std::string>& item_ids,
                        const std::set<std::string>& memo_ids);

}  // namespace ask_ai

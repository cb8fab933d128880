#pragma once
// The read-only side of a merged recording's link to its sources: whether it is still the
// unedited merge, which recording owns each evidence key, which recordings another covers, and
// the annotation of each source's current state applied at every load.
#include <map>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace/workspace.h"

namespace recording_merge {

using core::json::Value;

inline constexpr std::string_view kNotMerged = "This recording is not a merged recording";

bool merged_copy_is_current(const Value& memo);
std::map<std::string, std::string> map_merge_source_memos(const std::vector<Value>& memos);
std::map<std::string, std::string> collect_merge_evidence(const std::vector<Value>& memos);
void annotate_merge_sources(storage::Connection& conn, Value& memo, const core::Clock& clock = core::real_clock());
core::Result<Value> merge_source_status(workspace::Workspace& ws, std::string_view memo_id);

}  // namespace recording_merge

#pragma once
// What a question may draw on: the whole workspace, one space (folder) of it, optionally only its
// starred recordings, or exactly the one recording whose saved summary the user had open. Read
// from the scope members of an accepted request; a missing or mistyped member reads as its
// default, so none of these fails.
#include <string>
#include <string_view>

#include "core/json.h"

namespace ask_ai_workflow {

// {"kind":"recording", memo_id, summary_id, summary_revision} for a summary hand-off; else
// {"kind":"global"|"workspace"} with "filter":"starred" for starred-only requests.
core::json::Value resolve_scope(const core::json::Value& request);

// The directive that confines a one-recording question, ending with a line feed; empty otherwise.
std::string scope_instruction(const core::json::Value& request);

// "recording:<memo id>" or "scope:<kind>:<filter>:<space>": what the embeddings of a scope are
// tagged with.
std::string scope_key(const core::json::Value& request);

// Whether the recording is in the scope. `focus` is the request's focus (null when absent);
// `scope_filter` is empty when there is no filter.
bool memo_in_scope(const core::json::Value& memo, std::string_view space, const core::json::Value& focus,
                   std::string_view scope_kind, std::string_view scope_filter);

}  // namespace ask_ai_workflow

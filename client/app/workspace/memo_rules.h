#pragma once
// Small rules other subsystems call directly: naming a new recording, the revision step when
// speaker names change, whether a memo still waits for automatic work, and the user's text for a
// refusal of the read pool.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace workspace {

// The base name, else "base (2)", "base (3)", ... : the first whose ".wav" source name is unused.
core::Result<std::string> unique_recording_source_name(storage::Connection& conn, std::string_view base_name);

// Advances `revision` (and `diarization_revision` when the two were equal) unless the memo's
// `speaker_names` equals `previous_names`.
void bump_revision_for_speaker_names(core::json::Value& memo, const core::json::Value& previous_names);

bool awaits_automatic_work(const core::json::Value& memo);

// "read_pool_saturated", "read_pool_open_failed" and "read_pool_backoff" become the interface
// language's "native.error.busy" text; every other message is returned unchanged.
std::string read_pool_error(std::string_view message);
// The text of a catalogue key in the interface language (the translation retry_snapshot takes).
std::string interface_text(std::string_view key);

// Revision after `old`: old + 1 for a non-negative JSON integer, else 1.
int64_t next_revision(const core::json::Value& old);

}  // namespace workspace

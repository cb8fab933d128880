#pragma once
// A spawned model server is recorded for the orphan reaper, so that a later run can end it if a
// crash of ours leaves it behind. A record that cannot be written is journalled by the kind of its
// failure and the start goes on.
#include <sys/types.h>

#include <string_view>

#include "core/error.h"

namespace local_ai_runtime {

// "not_found", "permission", "malformed", "disk_full", "unsupported" or "other".
std::string_view orphan_record_reason(const core::Error& error);
// Journals "orphan_record_failed" (module "local-ai", warn) for that failure.
void journal_orphan_record_failure(const core::Error& error);
// Writes the record of `pid`; a failure is journalled, never returned.
void record_child_for_reaping(pid_t pid);

}  // namespace local_ai_runtime

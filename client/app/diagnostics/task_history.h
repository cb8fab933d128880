#pragma once
// The task history that processing leaves behind: one small metadata-only JSON file per event in
// <data>/task-diagnostics-metadata, written by the one "task-diagnostics" writer under the lock the
// export only tries. The record is built from the journal-checked fields with credentials removed
// and bounded to 64 KiB; what cannot be kept is counted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "diagnostics/zip_export.h"

namespace diagnostics {

inline constexpr size_t kTaskEventLimit = 65536;

struct TaskRecord {
  core::json::Value record;
  uint64_t dropped_fields = 0;
};

// Nothing when the task id is no UUID text; otherwise the record to write (an oversized event
// becomes the omitted form).
std::optional<TaskRecord> build_task_record(std::string_view task_id, std::string_view event_type,
                                            const core::json::Value& fields, const FieldCheck& field_ok,
                                            const core::Clock& clock = core::real_clock());

// Writes one record as a new 0600 file named by a fresh UUID, pruning the folder before and after,
// all under the task diagnostics lock.
core::Status write_task_record(const std::filesystem::path& data_dir, const core::json::Value& record,
                               int64_t now);

// Counts a write that failed (read by the export).
void note_task_write_failure();

}  // namespace diagnostics

#include "diagnostics/task_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/fs.h"
#include "core/time.h"
#include "core/uuid.h"
#include "diagnostics/diagnostic_paths.h"
#include "diagnostics/evidence.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

std::atomic<uint64_t>& write_failures() {
  static std::atomic<uint64_t> count{0};
  return count;
}

Value capture(uint64_t dropped) { return Value{{"metadata_only", true}, {"dropped_fields", dropped}}; }

}  // namespace

void note_task_write_failure() { write_failures().fetch_add(1, std::memory_order_relaxed); }
uint64_t task_write_failures() { return write_failures().load(std::memory_order_relaxed); }

std::optional<TaskRecord> build_task_record(std::string_view task_id, std::string_view event_type, const Value& fields,
                                            const FieldCheck& field_ok, const core::Clock& clock) {
  if (!core::canonical_uuid(task_id)) return std::nullopt;
  TaskRecord out;
  Value kept = Value::object();
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items())
      if (field_ok && field_ok(key, value)) kept[key] = value;
    out.dropped_fields = fields.size() - kept.size();
  }
  out.record = Value{{"version", 1},
                     {"task_id", task_id},
                     {"captured_at", core::now_rfc3339(clock)},
                     {"event_type", event_type},
                     {"data", redact_document(kept, false)},
                     {"capture", capture(out.dropped_fields)}};
  size_t size = kTaskEventLimit + 1;
  try {
    size = core::json::write_compact(out.record).size();
  } catch (const std::exception&) {
  }
  if (size > kTaskEventLimit)
    out.record = Value{{"version", 1},
                       {"task_id", task_id},
                       {"captured_at", core::now_rfc3339(clock)},
                       {"event_type", event_type},
                       {"data", {{"omitted", true}, {"reason_code", "metadata_write_limit_exceeded"}, {"original_bytes", size}}},
                       {"capture", capture(out.dropped_fields)}};
  return out;
}

core::Status write_task_record(const fs::path& data_dir, const Value& record, int64_t now) {
  std::lock_guard lock(task_diagnostics_lock());
  const fs::path folder = data_dir / "task-diagnostics-metadata";
  TRY(check_diagnostic_path(folder));
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  TRY(prune_task_history(folder, now));
  std::string bytes;
  try {
    bytes = core::json::write_compact(record);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  const fs::path file = folder / (core::new_uuid_v4() + ".json");
  core::fs::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return core::fail(core::os_error_text(errno));
  if (auto w = core::fs::write_all(fd.get(), bytes); !w) return std::unexpected(w.error());
  fd.reset();
  return prune_task_history(folder, now);
}

}  // namespace diagnostics

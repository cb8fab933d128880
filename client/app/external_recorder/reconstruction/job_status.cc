/*
 * Stamps a new status on a job and hands a copy to the store callback, and counts the merged
 * entries of a list.
 */
#include "external_recorder/reconstruction/job_status.h"

#include "core/time.h"

namespace external_recorder::reconstruction {

using core::json::Value;

core::Result<Value> set_job_status(const StoreJob& store, Value job, std::string_view status,
                                   std::optional<std::string> error, const core::Clock& clock) {
  // Anything but an object is replaced by an empty one, so the store is then called with an empty
  // run key.
  if (!job.is_object()) job = Value::object();
  job["status"] = std::string(status);
  job["error"] = error ? Value(*error) : Value(nullptr);
  job["updated_at"] = core::now_rfc3339(clock);
  const Value& key = core::json::member(job, "run_key");
  const std::string run_key = key.is_string() ? key.get<std::string>() : std::string();
  // The store may turn its copy into a cancellation that won meanwhile; the run gets what it set.
  Value stored = job;
  TRY(store(run_key, stored));
  return job;
}

// A value that isn't an array counts as 0, and elements whose status isn't text are passed over.
size_t count_merged(const Value& entries) {
  size_t n = 0;
  if (!entries.is_array()) return 0;
  for (const Value& e : entries) {
    const Value& s = core::json::member(e, "status");
    if (s.is_string() && s.get_ref<const std::string&>() == "merged") ++n;
  }
  return n;
}

}  // namespace external_recorder::reconstruction

#include "diagnostics/field_keys.h"

#include <algorithm>

#include "core/digest.h"

namespace diagnostics {

using core::json::Value;

const std::array<std::string_view, 75> redacted_field_keys = {
    "id",           "task_id",           "memo_id",        "run_id",          "session_id",
    "version",      "data",              "event_type",     "captured_at",     "at",
    "created_at",   "updated_at",        "started_at",     "finished_at",     "status",
    "phase",        "stage",             "kind",           "source_kind",     "model",
    "model_id",     "runtime",           "backend",        "profile",         "language",
    "summary_language", "mode",          "workflow_version", "finish_reason", "os",
    "arch",         "level",             "duration",       "elapsed_ms",      "usage",
    "total_tokens", "prompt_tokens",     "completion_tokens", "progress",     "revision",
    "received_bytes", "total_bytes",     "duration_sec",   "logical_cpu_count", "app_version",
    "build_id",     "source_commit",     "source_dirty",   "binary_sha256",   "journal",
    "journal_health", "os_crash",        "capture",        "error",           "warning",
    "warnings",     "omitted",           "reason",         "original_bytes",  "title",
    "source_name",  "source_path",       "segments",       "summaries",       "raw_answers",
    "result",       "input",             "output",         "request",         "response",
    "answer",       "history",           "calls",          "steps",           "speaker_names",
};

bool is_redacted_field_key(std::string_view key) {
  return std::find(redacted_field_keys.begin(), redacted_field_keys.end(), key) != redacted_field_keys.end();
}

std::string redact_field_key(std::string_view key, bool redact_personal, const TextSanitizer& sanitize_text) {
  if (redact_personal && !is_redacted_field_key(key)) return "field-" + core::sha256_hex(key).substr(0, 12);
  return sanitize_text(key);
}

Value sanitize_object_members(const Value& object, bool redact_personal, const TextSanitizer& sanitize_text,
                              const ValueSanitizer& sanitize_value) {
  Value out = Value::object();
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    out[redact_field_key(key, redact_personal, sanitize_text)] = sanitize_value(value, redact_personal, key);
  }
  return out;
}

std::vector<Value> task_option(std::span<const std::string> task_ids, size_t limit) {
  std::vector<Value> options;
  for (const auto& id : task_ids.first(std::min(limit, task_ids.size()))) {
    Value option = Value::object();
    option["id"] = id;
    option["label"] = id;
    options.push_back(std::move(option));
  }
  return options;
}

}  // namespace diagnostics

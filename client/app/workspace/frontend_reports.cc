/*
 * Turns page-side failures into diagnostics. A mind map report goes through
 * normalize_mindmap_render_error, which builds a fresh object, and report_mindmap_render_error
 * then adds the ids, kind and time and hands it to the task event recorder. A library report
 * carries no body, just an operation id that must parse as a UUID before anything is logged.
 */
#include "workspace/frontend_reports.h"

#include "core/journal.h"
#include "core/time.h"
#include "core/uuid.h"
#include "processing_progress/log_event.h"
#include "shared_objects/diagnostics_writers.h"

namespace workspace {

namespace {

using core::json::Value;

bool is_one_of(const Value& v, std::initializer_list<std::string_view> allowed) {
  auto s = core::json::as_string(v);
  if (!s) return false;
  for (auto a : allowed)
    if (*s == a) return true;
  return false;
}

// Accepts up to 64 ASCII letters, digits, underscores and hyphens: "decode_failed-2" passes, while
// "bad file.m4a" fails at the space.
bool is_classification(const Value& v) {
  auto s = core::json::as_string(v);
  if (!s || s->size() > 64) return false;
  for (char c : *s) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

Value normalize_mindmap_render_error(const Value& body) {
  using core::json::member;
  // Starting from an empty object means extra keys in the body are dropped, not copied along.
  Value out = Value::object();
  const Value& stage = member(body, "stage");
  out["stage"] = is_one_of(stage, {"render", "decode", "validate"}) ? stage : Value("unknown");
  const Value& cls = member(body, "classification");
  out["error"] = is_classification(cls) ? cls : Value("unknown");
  const Value& state = member(body, "mindmap_state");
  out["mindmap_state"] =
      is_one_of(state, {"stale", "render-error", "missing", "invalid", "current"}) ? state : Value("unknown");
  const Value& summary = member(body, "summary_id");
  auto summary_text = core::json::as_string(summary);
  // An overlong id becomes null instead of being cut, since a shortened id could point at another
  // summary.
  out["summary_id"] = summary_text && summary_text->size() <= 128 ? summary : Value();
  const Value& tree = member(body, "tree_present");
  out["tree_present"] = tree.is_boolean() ? tree : Value();
  const Value& revision = member(body, "revision");
  out["revision"] = core::json::is_non_negative_integer(revision) ? revision : Value();
  return out;
}

Value report_mindmap_render_error(std::string_view memo_id, const Value& body) {
  // Normalizing comes first, so the fields set below cannot be replaced by the page's own values.
  Value event = normalize_mindmap_render_error(body);
  const std::string task_id = core::new_uuid_v4();
  event["task_id"] = task_id;
  event["memo_id"] = std::string(memo_id);
  event["kind"] = "mindmap";
  event["phase"] = "render";
  event["event_type"] = "mindmap_render_error";
  event["at"] = core::now_rfc3339();
  shared_objects::record_task_event(task_id, "task", std::move(event));
  return Value{{"ok", true}};
}

core::Status report_library_response_invalid(std::string_view operation_id) {
  // The canonical form is what gets logged, never the caller's spelling.
  auto canonical = core::canonical_uuid(operation_id);
  if (!canonical) return core::fail(std::string(kInvalidOperationId));
  processing_progress::emit_log_event("warn", "workspace", "library_response_invalid",
                                      {{"operation_id", *canonical}, {"outcome", "failed"}});
  return {};
}

}  // namespace workspace

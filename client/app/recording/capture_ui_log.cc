/*
 * Checks one event report from the front end against a fixed table and writes it to the runtime
 * journal. The event name picks a rule, and the rule's kind decides which checks run. Those checks
 * copy each accepted field into a fresh object, so unlisted fields are dropped. The first check
 * that fails ends the call with its text and nothing is journaled. Pass-through events skip the
 * checks and hand their fields to the journal as received.
 */
#include "recording/capture_ui_log.h"

#include <array>

#include "core/journal.h"
#include "core/uuid.h"
#include "runtime_journal/field_rules.h"

namespace recording {

namespace cj = core::json;

namespace {

enum class Kind { NoticeStart, NoticeDismissed, Handoff, NoticeVisibility, LiveVisibility, CardAction, EntryNavigation, PassThrough };

// `missing` is null for the pass-through events, which return before it could be used. An event of
// another kind needs a text here.
struct EventRule {
  std::string_view name;
  Kind kind;
  const char* missing;  // the refusal when no metadata is given
};

// Names must be unique, because the lookup runs through the whole table and would keep the last
// match.
constexpr std::array kEvents = {
    EventRule{"meeting_notice_start_requested", Kind::NoticeStart, "Missing notice metadata"},
    EventRule{"meeting_notice_dismissed", Kind::NoticeDismissed, "Missing notice metadata"},
    EventRule{"meeting_notice_handoff", Kind::Handoff, "Missing handoff metadata"},
    EventRule{"meeting_notice_visibility_changed", Kind::NoticeVisibility, "Missing visibility metadata"},
    EventRule{"live_transcript_visibility_changed", Kind::LiveVisibility, "Missing visibility metadata"},
    EventRule{"current_card_action", Kind::CardAction, "Missing card action metadata"},
    EventRule{"entry_navigation", Kind::EntryNavigation, "Missing navigation metadata"},
    EventRule{"completion_state_entered", Kind::PassThrough, nullptr},
    EventRule{"completion_state_expired", Kind::PassThrough, nullptr},
    EventRule{"completion_navigation", Kind::PassThrough, nullptr},
    EventRule{"completion_confirmation_shown", Kind::PassThrough, nullptr},
};

// Only tests the text: callers journal the value as it was received, not the canonical form.
bool is_uuid_text(const cj::Value& v) { return v.is_string() && core::canonical_uuid(v.get<std::string>()).has_value(); }

bool one_of(const cj::Value& v, std::initializer_list<std::string_view> allowed) {
  auto s = cj::as_string(v);
  if (!s) return false;
  for (auto a : allowed) {
    if (*s == a) return true;
  }
  return false;
}

// Tests for the key, not its value, so an optional field that is present but null still goes
// through its check and is refused.
bool has(const cj::Value& object, std::string_view key) { return object.is_object() && object.contains(key); }

}  // namespace

core::Status log_capture_ui_event(std::string_view event, const std::optional<cj::Value>& fields) {
  const EventRule* rule = nullptr;
  for (const auto& r : kEvents) {
    if (r.name == event) rule = &r;
  }
  if (rule == nullptr) {
    // The record leaves out the unknown name, so text from the caller does not reach the journal
    // this way.
    runtime_journal::record("recording.capture", "capture_ui_log_rejected", {{"outcome", "failed"}});
    return core::fail("Unsupported capture UI event");
  }
  // Must stay ahead of the missing-fields check: these events may come without fields and have no
  // refusal text.
  if (rule->kind == Kind::PassThrough) {
    runtime_journal::record("recording.capture", event, fields ? *fields : cj::Value::object());
    return {};
  }
  if (!fields) return core::fail(rule->missing);
  const cj::Value& m = *fields;
  cj::Value out = cj::Value::object();
  const Kind kind = rule->kind;

  if (kind == Kind::NoticeStart || kind == Kind::NoticeDismissed || kind == Kind::Handoff || kind == Kind::NoticeVisibility) {
    if (!is_uuid_text(cj::member(m, "operation_id"))) return core::fail("Invalid operation identity");
    out["operation_id"] = cj::member(m, "operation_id");
  }
  // Both kinds share the field names but not the allowed words: the outcome "cancelled" passes for
  // a handoff and is refused for a card action.
  if (kind == Kind::Handoff || kind == Kind::CardAction) {
    const bool handoff = kind == Kind::Handoff;
    const auto& stage = cj::member(m, "stage");
    if (handoff ? !one_of(stage, {"prepare", "navigation", "save"})
                : !one_of(stage, {"pause", "resume", "navigation", "list_navigation"})) {
      return core::fail(handoff ? "Invalid handoff stage" : "Invalid card action");
    }
    const auto& outcome = cj::member(m, "outcome");
    if (handoff ? !one_of(outcome, {"pending", "failed", "cancelled", "complete", "deferred"})
                : !one_of(outcome, {"failed", "complete", "pending"})) {
      return core::fail(handoff ? "Invalid handoff outcome" : "Invalid card outcome");
    }
    out["stage"] = stage;
    out["outcome"] = outcome;
    // The session is optional here: absent is accepted, present but malformed refuses the whole
    // event.
    if (has(m, "session_id")) {
      if (!is_uuid_text(m["session_id"])) return core::fail("Invalid session identity");
      out["session_id"] = m["session_id"];
    }
  }
  if (kind == Kind::LiveVisibility) {
    if (!is_uuid_text(cj::member(m, "session_id"))) return core::fail("Invalid session identity");
    out["session_id"] = m["session_id"];
  }
  if (kind == Kind::NoticeVisibility || kind == Kind::LiveVisibility) {
    if (!cj::member(m, "visible").is_boolean()) return core::fail("Invalid visibility");
    out["visible"] = m["visible"];
  }
  if (kind == Kind::EntryNavigation) {
    // All three keys are required. The journal's own field rules judge each value, so the accepted
    // values are not repeated here.
    for (const char* key : {"entry_source", "session_active", "resulting_page"}) {
      const auto& v = cj::member(m, key);
      if (v.is_null() || !runtime_journal::field_value_valid(key, v)) return core::fail("Invalid navigation metadata");
      out[key] = v;
    }
  }
  runtime_journal::record("recording.capture", event, std::move(out));
  return {};
}

}  // namespace recording

/*
 * Turns failures and small JSON facts into the fixed answers that callers show or branch on. The
 * functions keep no state and don't call one another, so they can be used in any order and from
 * any thread.
 */
#include "shared_rules/error_texts.h"

namespace shared_rules {

// The new error is built from text alone, so the reason code of `failure` is not carried over.
// PermanentDelete also drops the message, while Other returns it without a prefix.
core::Error router_job_failure(RouterJob job, const core::Error& failure) {
  const std::string& e = failure.message;
  switch (job) {
    case RouterJob::PermanentDelete: return core::Error("Could not complete permanent deletion");
    case RouterJob::Speaker: return core::Error("Speaker operation failed: " + e);
    case RouterJob::MergedTranscript: return core::Error("Could not update the merged transcript: " + e);
    case RouterJob::Merge: return core::Error("Could not merge recordings: " + e);
    case RouterJob::MergeStatus: return core::Error("Could not read merge status: " + e);
    case RouterJob::RedactionScan: return core::Error("Redaction scan failed: " + e);
    case RouterJob::ShowRecording: return core::Error("Could not show the recording: " + e);
    case RouterJob::Other: break;
  }
  return core::Error(e);
}

// A body without the member never differs. A member that is not a string differs only when an id
// is held; a string also differs when none is held.
bool operation_id_differs(const Json& body, const std::optional<std::string>& held) {
  if (!body.is_object()) return false;
  auto it = body.find("operation_id");
  if (it == body.end()) return false;
  if (!it->is_string()) return held.has_value();
  return !(held && *held == it->get_ref<const std::string&>());
}

bool any_running(const std::optional<std::vector<Json>>& items) {
  if (!items) return false;
  for (const auto& i : *items)
    if (core::json::as_string(core::json::member(i, "status")) == "running") return true;
  return false;
}

core::Result<Json> ok_object(const core::Status& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  return Json{{"ok", true}};
}

// Empty text fails because it has no letter, and so does "12-3", while "usb_2" passes. An empty
// callback skips the credential test.
bool is_code_token(std::string_view text, const std::function<bool(std::string_view)>& looks_like_credential) {
  if (text.size() > 128) return false;
  if (looks_like_credential && looks_like_credential(text)) return false;
  bool letter = false;
  for (char c : text) {
    const bool lower = c >= 'a' && c <= 'z';
    letter = letter || lower;
    if (!lower && !(c >= '0' && c <= '9') && c != '.' && c != '_' && c != '-') return false;
  }
  return letter;
}

}  // namespace shared_rules

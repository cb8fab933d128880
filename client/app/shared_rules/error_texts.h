#pragma once
// Fixed error texts and small JSON checks used inside other modules' operations. Pure functions.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace shared_rules {

using Json = core::json::Value;

inline constexpr std::string_view kReceiverProfileRequired = "firmware_upgrade_receiver_profile_required";
inline constexpr std::string_view kTargetRequired = "firmware_upgrade_target_required";
inline constexpr std::string_view kPackageTooLarge = "package_too_large";
inline constexpr std::string_view kUsbRecoveryRequired = "usb_recovery_required";
inline constexpr std::string_view kRecorderListUnavailable = "Recorder list unavailable";
inline constexpr std::string_view kRecorderListIsUnavailable = "Recorder list is unavailable";

// A failure replaced by a fixed text (the detail is dropped); a success passes through.
template <class T>
core::Result<T> replace_failure(core::Result<T> r, std::string_view text) {
  if (r) return r;
  return core::fail(std::string(text), r.error().reason_code);
}

// The background jobs of the `voice_api` request router.
enum class RouterJob { PermanentDelete, Speaker, MergedTranscript, Merge, MergeStatus, RedactionScan, ShowRecording, Other };
// The router's text for a job that could not deliver a result at all (it failed abnormally or was
// cancelled); the job's own results, errors included, are not passed through here.
core::Error router_job_failure(RouterJob job, const core::Error& failure);

// Whether the request's "operation_id" differs from the one the updates service holds.
bool operation_id_differs(const Json& body, const std::optional<std::string>& held);
// True when an element has "status" equal to the string "running".
bool any_running(const std::optional<std::vector<Json>>& items);
// {"ok": true}, or the error text.
core::Result<Json> ok_object(const core::Status& outcome);

// At most 128 bytes, not credential-like, only [a-z0-9._-], and at least one lower-case letter.
bool is_code_token(std::string_view text, const std::function<bool(std::string_view)>& looks_like_credential);

}  // namespace shared_rules

#pragma once
// The sweep that turns deferred automatic processing (a memo waiting for a model, for speakers or
// for a cloud authorisation) back into processing requests once readiness allows it. Every
// resubmission goes through the ordinary admission, so duplicates are refused there.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace pipeline {

inline constexpr std::string_view kSpeakersNoLongerPending = "Automatic speaker identification is no longer pending";
inline constexpr std::string_view kAlreadyProcessing = "This recording is already being processed";

// What one sweep reads and calls; the processing service fills it.
struct ResumptionEnvironment {
  core::json::Value preferences = core::json::Value::object();
  std::optional<bool> auto_summarize_preference;
  core::json::Value status = core::json::Value::object();  // the readiness status document
  std::vector<core::json::Value> memos;                   // not being purged, newest first
  std::function<bool(const core::json::Value& memo)> auto_retry_due;
  // The memo's cloud audio connection: an error, none, or {mode, role, auto_authorized}.
  std::function<core::Result<std::optional<core::json::Value>>(const core::json::Value& memo)> cloud_connection;
  // Whether the memo's notes may now go to their cloud model by themselves.
  std::function<core::Result<bool>(const core::json::Value& memo)> cloud_summary_authorized;
  std::function<core::Result<core::json::Value>()> catalog_view;
  std::function<core::Status(std::string_view memo_id, std::string_view mode, const core::json::Value& options)> submit;
  std::function<void(std::string_view memo_id, std::string_view reason_code)> record_failure;
};

// One sweep over the listed memos; returns the (memo id, mode) pairs submitted, in order.
std::vector<std::pair<std::string, std::string>> resume_deferred_processing(const ResumptionEnvironment& env);

}  // namespace pipeline

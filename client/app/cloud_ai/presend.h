#pragma once
// The gate between cloud requests and redaction: every outbound field {key, kind, text} of a
// request passes redaction's pre-send protection when the user switched it on, every field must
// come back protected, and what redaction did becomes a report that the run's redaction record
// accumulates. A failure sends nothing.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_ai/app_ports.h"
#include "core/error.h"
#include "core/json.h"

namespace cloud_ai {

using core::json::Value;

inline constexpr std::string_view kMissingProtectedField = "Pre-send text processing did not return every outbound field";

struct PreSendResult {
  std::map<std::string, std::string> texts;  // field key to protected text
  Value report;                              // enabled, beta, status, replaced, categories, coverage, policy_hash, privacy_model
};

// `scope`: {id, speaker_names, source_segments} of the recording; `in_job`: the caller holds the
// local inference queue already (summary jobs).
core::Result<PreSendResult> pre_send_process(const CloudApp& app, const Value& scope, const std::vector<Value>& fields,
                                             const Value& policy, bool in_job);
core::Result<std::string> protected_text_for_key(const std::map<std::string, std::string>& texts, std::string_view key);
// A field whose key is not text is looked up under the empty key.
core::Result<std::vector<std::string>> protected_texts_in_order(const std::vector<Value>& fields,
                                                                const std::map<std::string, std::string>& texts);
// A "partial" report makes the record "partial" for good; counts add, lists keep first-seen order.
void merge_redaction_report(Value& record, const Value& report);
// The neutral record of a run with redaction on, and the record of one with it off; both carry
// the policy's hash and privacy model.
Value neutral_redaction_record(const Value& policy);
Value disabled_redaction_record(const Value& policy);

Value outbound_field(std::string_view key, std::string_view kind, std::string_view text);

}  // namespace cloud_ai

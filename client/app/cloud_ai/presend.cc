/*
 * Hands a request's outbound fields to redaction and folds the resulting reports into the run's
 * record. pre_send_process returns the protected texts by field key, and protected_texts_in_order
 * puts them back into request order. A key without a protected text is an error, so the original
 * text never stands in for it. merge_redaction_report then adds a report to a record that began as
 * neutral_redaction_record.
 */
#include "cloud_ai/presend.h"

#include "redaction/presend.h"

namespace cloud_ai {

using core::json::member;

namespace {

// The record's list followed by the report's text entries it does not hold yet.
Value merged_text_list(const Value& mine, const Value& theirs) {
  // ["name","email"] with ["email","phone",3] gives ["name","email","phone"]: repeats and non-text
  // entries are dropped, and a side that is not an array adds nothing.
  Value out = Value::array();
  auto add = [&out](const Value& v) {
    if (!v.is_string()) return;
    for (const Value& e : out)
      if (e == v) return;
    out.push_back(v);
  };
  if (mine.is_array())
    for (const Value& v : mine) add(v);
  if (theirs.is_array())
    for (const Value& v : theirs) add(v);
  return out;
}

// A missing or unusable count reads as 0, so the sum still works.
uint64_t presend_count(const Value& v) { return core::json::as_unsigned(v).value_or(0); }

}  // namespace

Value outbound_field(std::string_view key, std::string_view kind, std::string_view text) {
  return Value{{"key", key}, {"kind", kind}, {"text", text}};
}

core::Result<PreSendResult> pre_send_process(const CloudApp& app, const Value& scope, const std::vector<Value>& fields,
                                             const Value& policy, bool in_job) {
  redaction::PresendInput input;
  // Recording and policy go in as pointers to the caller's values, which must stay alive during
  // the call.
  input.recording = &scope;
  input.surfaces = fields;
  input.policy = &policy;
  input.no_queue = in_job;
  redaction::ProtectedSend sent = TRY(redaction::protect_memo_for_cloud(app.ports.privacy.get(), app.writer, input));
  return PreSendResult{std::move(sent.texts), std::move(sent.metadata)};
}

core::Result<std::string> protected_text_for_key(const std::map<std::string, std::string>& texts, std::string_view key) {
  auto it = texts.find(std::string(key));
  if (it == texts.end()) return core::fail(std::string(kMissingProtectedField));
  return it->second;
}

core::Result<std::vector<std::string>> protected_texts_in_order(const std::vector<Value>& fields,
                                                                const std::map<std::string, std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(fields.size());
  // Stops at the first missing key, so a list that is returned has one text per field at the same
  // index.
  for (const Value& f : fields) out.push_back(TRY(protected_text_for_key(texts, core::json::member_text(f, "key"))));
  return out;
}

void merge_redaction_report(Value& record, const Value& report) {
  // A report without a status counts as partial too.
  if (!core::json::text_is(member(report, "status"), "complete")) record["status"] = "partial";
  record["replaced"] = presend_count(member(record, "replaced")) + presend_count(member(report, "replaced"));
  record["categories"] = merged_text_list(member(record, "categories"), member(report, "categories"));
  const Value& theirs = member(report, "coverage");
  Value coverage = member(record, "coverage").is_object() ? record["coverage"] : Value::object();
  coverage["languages"] = merged_text_list(member(coverage, "languages"), member(theirs, "languages"));
  // One true on either side is enough for these two flags.
  for (const char* flag : {"undetermined_language", "model_checked"})
    coverage[flag] = core::json::is_true(member(coverage, flag)) || core::json::is_true(member(theirs, flag));
  const Value& verified = member(theirs, "model_coverage_verified");
  // Both sides must agree here. A report that leaves the flag out keeps the record's value, but an
  // explicit false turns it false and later reports cannot raise it again.
  coverage["model_coverage_verified"] =
      core::json::is_true(member(coverage, "model_coverage_verified")) && (verified.is_null() || core::json::is_true(verified));
  coverage["notes"] = merged_text_list(member(coverage, "notes"), member(theirs, "notes"));
  record["coverage"] = std::move(coverage);
}

// The values leave the first merge unchanged: 0 for the sum, empty lists for the unions, false for
// the flags joined by "or", and true for model_coverage_verified, which is joined by "and".
Value neutral_redaction_record(const Value& policy) {
  return Value{{"enabled", true},
               {"beta", true},
               {"status", "complete"},
               {"replaced", 0},
               {"categories", Value::array()},
               {"coverage", Value{{"languages", Value::array()},
                                  {"undetermined_language", false},
                                  {"model_checked", false},
                                  {"model_coverage_verified", true},
                                  {"notes", Value::array()}}},
               {"policy_hash", member(policy, "hash")},
               {"privacy_model", member(member(policy, "preferences"), "redaction_model")}};
}

Value disabled_redaction_record(const Value& policy) {
  return Value{{"enabled", false},
               {"status", "not-enabled"},
               {"policy_hash", member(policy, "hash")},
               {"privacy_model", member(member(policy, "preferences"), "redaction_model")}};
}

}  // namespace cloud_ai

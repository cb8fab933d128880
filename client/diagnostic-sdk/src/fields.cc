// The field-value rule table and the stored-event check.
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "diagnostic_sdk/contract.h"
#include "diagnostic_sdk/model.h"
#include "text_forms.h"

namespace diagnostic_sdk::model {
namespace {

using Keys = std::unordered_set<std::string_view>;

// Resource figures: integers, and null is not accepted.
const Keys kResourceFigures = {
    "rss_mb", "open_fds", "webview_mb", "ai_child_mb", "open_handles", "swap_used_mb", "compressed_mb",
    "webkit_gpu_mb", "db_lock_waiters", "db_lock_held_ms", "phys_footprint_mb", "system_error_code",
    "projection_db_opens", "webkit_webcontent_mb", "async_runtime_lag_ms", "webview_terminations",
    "webview_process_count", "memory_pressure_level", "phys_footprint_peak_mb", "system_memory_load_pct",
    "recorder_ticks_skipped", "coalition_phys_footprint_mb", "recording_publishes_emitted",
    "recording_publishes_suppressed"};
// Boolean only. Unlike the flags below, null is refused.
const Keys kStrictFlags = {"open_fds_saturated", "coalition_isolated", "async_runtime_stalled"};
// Boolean or null.
const Keys kFlags = {
    "helper_active", "install_approved", "forced", "install_ready", "receipt_present", "receipt_matches",
    "metadata_only", "summary_in_job", "todo_budget_clamped", "worker_complete", "run_returned", "lease_released",
    "checkpoint_persisted", "child_spawned", "child_exited", "timed_out", "cancelled", "cleanup_ok", "committed",
    "available", "detected", "matched", "writable", "flush_ok", "panic", "decoder_ready", "cleanup_requested",
    "cleanup_complete", "worker_completion_observed", "recovery_attempted", "descendant_cleanup_verified",
    "reader_cleanup_verified", "installed", "verified", "audio_uploaded", "audio_reused", "uploaded",
    "local_exported", "recording_active", "allowed", "quiet_admitted"};
// Non-negative integers or null. A key that can be negative belongs under the signed rule instead,
// as signal and exit_code do.
const Keys kCounters = {
    "network_bytes", "maltorin_bps", "modelscope_bps", "hf_mirror_bps", "huggingface_bps", "receipt_bytes",
    "receipt_entries", "receipt_media", "receipt_environment_entries", "receipt_task_health_entries",
    "receipt_os_entries", "receipt_pending", "receipt_dropped", "receipt_write_failed", "source_revision",
    "previous_revision", "chunk_index", "chunk_count", "part_index", "part_count", "seed", "window_tokens",
    "split_turn_count", "min_items", "todo_max_tokens", "dropped_lines", "kept_lines", "dropped_fields",
    "sample_count", "speaker_count", "turn_count", "embedding_count", "max_text_context_tokens",
    "speech_range_count", "input_start_ms", "input_end_ms", "vad_floor_skipped_count", "vad_floor_skipped_samples",
    "quiet_run_ms", "accepted_samples", "before_samples", "after_samples", "queued_samples", "processed_samples",
    "sample_rate", "segment_count", "elapsed_ms", "found", "terminated", "killed", "skipped_mismatch", "errors",
    "duration_ms", "revision", "pause_count", "child_pid", "count", "bytes", "samples", "submitted_samples",
    "dropped_samples", "window_index", "window_count", "previous_pid", "line", "faulting_thread", "schema",
    "event_count", "source_count", "malformed", "unreadable", "rotated", "rotation", "queue_capacity",
    "manifest_version", "rejected_fields", "queue_depth", "oldest_queued_ms", "http_status", "expected_size_bytes",
    "downloaded_bytes", "queue_pending", "queue_failed", "attempts", "next_retry_s", "level_debug", "level_info",
    "level_warn", "level_error", "recovered_sessions", "original_bytes", "reports_dropped", "events_invalid",
    "fields_dropped", "quit_generation", "waited_ms"};
// Each value is 64 lower-case hex digits, or null.
const Keys kDigests = {
    "receipt_provided_digest", "receipt_expected_digest", "receipt_environment_digest",
    "receipt_task_health_digest", "receipt_os_digest", "receipt_env_app_version_digest",
    "receipt_env_build_id_digest", "receipt_env_source_commit_digest", "receipt_env_source_dirty_digest",
    "receipt_env_binary_sha256_digest", "receipt_env_os_digest", "receipt_env_arch_digest",
    "receipt_env_logical_cpu_count_digest", "receipt_os_source_digest", "receipt_os_available_digest",
    "receipt_os_matched_digest", "receipt_os_report_digest", "receipt_os_candidates_digest",
    "receipt_os_unreadable_digest", "receipt_os_mismatched_digest", "receipt_os_mismatch_reasons_digest",
    "receipt_os_outside_scope_digest", "receipt_os_limited_digest", "receipt_os_bytes_read_digest",
    "receipt_os_previous_run_id_digest", "receipt_os_previous_pid_digest", "receipt_os_gap_digest",
    "receipt_os_rescan_digest", "receipt_os_association_digest", "receipt_os_termination_time_digest",
    "receipt_os_boundary_digest", "receipt_os_pid_match_digest", "receipt_os_time_match_digest",
    "receipt_os_build_match_digest", "receipt_os_launch_match_digest"};
const Keys kIdentifiers = {"task_id", "memo_id", "span_id", "call_id", "report_id", "attempt_id", "session_id",
                           "summary_id", "document_id", "operation_id", "generation_id", "parent_span_id",
                           "parent_call_id", "previous_task_id", "previous_attempt_id"};
const Keys kTimes = {"last_at", "first_at", "started_at", "capture_time", "process_launch_at"};
// Accepts 16 or 64 hex digits and, unlike the digests above, doesn't insist on lower case.
const Keys kReferences = {"digest", "model_ref", "runtime_ref", "provider_ref"};
// These accept a model id listed in the contract, or a clean id behind the prefix "model-".
const Keys kModelNames = {"model", "model_id", "live_model", "batch_model", "default_ai_model"};

// The extension of our own source files, which `file` fields name.
constexpr std::string_view kSourceExtension = ".cc";

// Compares exactly, including letter case.
bool one_of(std::string_view s, std::initializer_list<std::string_view> words) {
  for (auto w : words)
    if (s == w) return true;
  return false;
}
using detail::ascii_lower;
using detail::is_digit;
bool hex_of(std::string_view s, bool lower_only) { return detail::hex_text(s, lower_only); }

// The JSON type keeps signed and unsigned integers apart, so a non-negative number may arrive in
// either form. The unsigned test comes first, so a value above the int64_t range is never
// converted. A float such as 5.0 is refused.
bool unsigned_integer(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }

// 1 to 256 bytes, not credential-like, no slash or backslash, no C0 or C1 control character.
bool text_screen(std::string_view s) {
  if (s.empty() || s.size() > 256 || credential_like(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // Without the cast, bytes from 0x80 up could be negative where char is signed, and would then
    // be refused as less than 0x20.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F || b == '/' || b == '\\') return false;
    // UTF-8 writes the C1 controls as C2 80 to C2 9F, so the lead byte alone decides nothing: C2
    // 85 is refused, while C2 B0, the degree sign, passes.
    if (b == 0xC2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

// Needs a leading digit and allows no letters: "1.2.3+4" passes, "v1.2" and "1.2.3-beta" don't.
bool version_text(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max || !is_digit(s[0])) return false;
  for (char c : s)
    if (!is_digit(c) && c != '.' && c != '-' && c != '+') return false;
  return true;
}

// ResourceFigure and StrictFlag refuse null; every other rule accepts it. Categorical is also the
// fallback for keys without a row. A new text rule needs a case in text_rule, or it is checked as
// Categorical; a new non-text rule needs one in field_value_valid, or its values are refused for
// not being strings.
enum class Rule : uint8_t {
  Categorical, ResourceFigure, StrictFlag, Flag, Counter, SignedRange, QuietGain, Truncated, ReasonCode, ErrorClass,
  FieldValues, Digest, Identifier, Time, Reference, ModelName, ImageUuid, BuildId, BinarySha, SourceCommit,
  AppVersion, TargetVersion, MessageDigest, File, SourceDirty, HelperState, HelperError, InitializedBefore,
  TodoBudget, Kind,
};

// Every key's rule, made once. Later assignments win, so the rows are laid down from the lowest
// precedence to the highest.
const std::unordered_map<std::string_view, Rule>& rule_table() {
  // A function-local static, so the first call builds the table and concurrent first calls wait
  // for it. The keys are views, so whatever they point to must live as long as the table; string
  // literals do.
  static const std::unordered_map<std::string_view, Rule> table = [] {
    std::unordered_map<std::string_view, Rule> t;
    auto all = [&](const Keys& keys, Rule r) {
      for (auto k : keys) t[k] = r;
    };
    t["kind"] = Rule::Kind;
    t["todo_budget_reason"] = Rule::TodoBudget;
    t["initialized_before"] = Rule::InitializedBefore;
    t["helper_error"] = Rule::HelperError;
    t["helper_state"] = Rule::HelperState;
    t["source_dirty"] = Rule::SourceDirty;
    t["file"] = Rule::File;
    t["message_digest"] = Rule::MessageDigest;
    t["target_version"] = Rule::TargetVersion;
    t["app_version"] = Rule::AppVersion;
    t["source_commit"] = Rule::SourceCommit;
    t["binary_sha256"] = Rule::BinarySha;
    t["build_id"] = Rule::BuildId;
    t["image_uuid"] = Rule::ImageUuid;
    t["app_binary_uuid"] = Rule::ImageUuid;
    all(kModelNames, Rule::ModelName);
    all(kReferences, Rule::Reference);
    all(kTimes, Rule::Time);
    all(kIdentifiers, Rule::Identifier);
    all(kDigests, Rule::Digest);
    // The position of this block matters. A contract entry replaces a rule set above it but not
    // one set below: listing "model" would switch it from ModelName to FieldValues, while listing
    // "attempts" would leave it a Counter.
    const Json& fv = core::json::member(contract_document(), "field_values");
    if (fv.is_object())
      for (const auto& [name, list] : fv.items()) {
        (void)list;
        // Views into the document, which lives for the whole process.
        t[std::string_view(fv.find(name).key())] = Rule::FieldValues;
      }
    // Set after the contract's names, so error_class and reason_code keep their own rules even
    // when field_values lists them.
    t["error_class"] = Rule::ErrorClass;
    t["reason_code"] = Rule::ReasonCode;
    t["truncated"] = Rule::Truncated;
    t["quiet_gain_db"] = Rule::QuietGain;
    t["signal"] = Rule::SignedRange;
    t["exit_code"] = Rule::SignedRange;
    all(kCounters, Rule::Counter);
    all(kFlags, Rule::Flag);
    all(kStrictFlags, Rule::StrictFlag);
    all(kResourceFigures, Rule::ResourceFigure);
    return t;
  }();
  return table;
}

// Expects text that has passed text_screen. TargetVersion reads the first character without a
// length check and relies on the text not being empty.
bool text_rule(Rule rule, std::string_view key, std::string_view s) {
  switch (rule) {
    case Rule::ReasonCode:
      // Either source is enough: the contract's general list of reason codes or its values for
      // this particular field.
      return contract_list_has("reason_codes", s) || contract_field_values_has("reason_code", s);
    case Rule::ErrorClass:
      return contract_list_has("reason_codes", s) || contract_list_has("categorical_values", s);
    case Rule::FieldValues:
      // Only runtime_version may go beyond the contract's listed values, with a numeric version of
      // up to 32 bytes.
      return contract_field_values_has(key, s) || (key == "runtime_version" && version_text(s, 32));
    case Rule::Digest: return s.size() == 64 && hex_of(s, true);
    case Rule::Identifier: return is_clean_id(s);
    case Rule::Time: return s.size() <= 40 && is_rfc3339(s);
    case Rule::Reference: return (s.size() == 16 || s.size() == 64) && hex_of(s, false);
    case Rule::ModelName:
      // The 6 is the length of "model-". The rest must pass as a clean id by itself, so the bare
      // prefix is not enough unless clean_id accepts empty text.
      return contract_list_has("model_ids", s) || (s.starts_with("model-") && clean_id(s.substr(6)).has_value());
    // Lower-cased for the check only, so an upper-case UUID is judged like its lower-case form.
    // The stored value keeps its original case.
    case Rule::ImageUuid: return s == "unavailable" || clean_id(ascii_lower(s)).has_value();
    case Rule::BuildId: return clean_id(s).has_value() || (s.size() == 64 && hex_of(s, true)) || s == "unavailable";
    case Rule::BinarySha: return s == "pending" || s == "unavailable" || (s.size() == 64 && hex_of(s, true));
    case Rule::SourceCommit: return s == "unavailable" || (s.size() >= 7 && s.size() <= 40 && hex_of(s, false));
    case Rule::AppVersion: {
      if (s == "unavailable") return true;
      if (s.size() > 32) return false;
      for (char c : s)
        if (!is_digit(c) && c != '.' && c != '-' && c != '+') return false;
      return true;
    }
    // Letters are allowed after the leading digit, so "1.4.0-rc1" passes here, though version_text
    // would refuse it.
    case Rule::TargetVersion: {
      if (s.size() > 64 || !is_digit(s[0])) return false;
      for (char c : s) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !is_digit(c) && c != '.' && c != '-' && c != '+') return false;
      }
      return true;
    }
    case Rule::MessageDigest: return s.size() == 16 && hex_of(s, false);
    // A bare lower-case file name: "fields.cc" passes, "Fields.cc" doesn't, and neither does
    // "a..cc" because of the double dot. Slashes and backslashes were already refused by
    // text_screen.
    case Rule::File: {
      if (s.size() < 3 || s.size() > 64 || !s.ends_with(kSourceExtension) || s.find("..") != std::string_view::npos)
        return false;
      for (char c : s)
        if (!((c >= 'a' && c <= 'z') || is_digit(c) || c == '.' || c == '-' || c == '_')) return false;
      return true;
    }
    case Rule::SourceDirty: return one_of(s, {"true", "false", "dirty", "clean", "unavailable"});
    case Rule::HelperState:
      return one_of(s, {"ready", "failed", "rollback", "verifying", "succeeded", "installing", "downloading",
                        "relaunching", "helper_ready", "waiting_for_main_exit"});
    case Rule::HelperError: return one_of(s, {"update_failed", "update_install_failed", "update_relaunch_failed"});
    case Rule::InitializedBefore: return one_of(s, {"normal", "evaluation", "evaluation_install"});
    case Rule::TodoBudget:
      return one_of(s, {"none", "prompt_room", "byte_fallback", "window_tokens", "no_prompt_estimate"});
    // The two literal words are accepted in addition to the contract's categorical values.
    case Rule::Kind: return s == "preview" || s == "exported" || contract_list_has("categorical_values", s);
    // In practice this is the Categorical case: the number and flag rules have returned in
    // field_value_valid before any text is looked at.
    default: return contract_list_has("categorical_values", s);
  }
}

}  // namespace

// Works in three steps whose order matters: rules that refuse null, then null itself, then the
// remaining rules. Moving the null test to the top would let null through for resource figures and
// strict flags.
bool field_value_valid(std::string_view key, const Json& value) {
  const auto& table = rule_table();
  const auto it = table.find(key);
  // A key without a row is not refused here but held to the contract's categorical values. Whether
  // the key itself is allowed is a separate test, made by sanitize_fields.
  const Rule rule = it == table.end() ? Rule::Categorical : it->second;
  switch (rule) {
    case Rule::ResourceFigure: return unsigned_integer(value);
    case Rule::StrictFlag: return value.is_boolean();
    default: break;
  }
  if (value.is_null()) return true;
  switch (rule) {
    case Rule::Flag: return value.is_boolean();
    case Rule::Counter: return unsigned_integer(value);
    case Rule::SignedRange:
      // The unsigned form is tested first because conversion to int64_t could wrap:
      // 18446744073709551615 would turn into -1 and pass the range below. Both forms share the
      // upper limit 4294967295, and negative values go down to -65536.
      if (value.is_number_unsigned()) return value.get<uint64_t>() <= 4294967295ULL;
      if (value.is_number_integer()) return value.get<int64_t>() >= -65536 && value.get<int64_t>() <= 4294967295LL;
      return false;
    case Rule::QuietGain: {
      if (!value.is_number()) return false;
      const double d = value.get<double>();
      // Integers are accepted as well as floats, and both ends count: 0 and 30 pass, 30.1 doesn't.
      return std::isfinite(d) && d >= 0.0 && d <= 30.0;
    }
    // Takes either form, a plain yes or no or a non-negative count.
    case Rule::Truncated: return value.is_boolean() || unsigned_integer(value);
    default: break;
  }
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  // The screen runs first and applies to every text rule, so even a value listed in the contract
  // is refused if it holds a slash or is longer than 256 bytes.
  return text_screen(s) && text_rule(rule, key, s);
}

// Builds a new object and leaves the input unchanged. Null counts as no fields and drops nothing;
// any other non-object counts as one dropped field, whatever its size. The count is added to the
// caller's total, not reset.
Json sanitize_fields(const Json& fields, uint64_t& dropped) {
  if (fields.is_null()) return Json::object();
  if (!fields.is_object()) {
    ++dropped;
    return Json::object();
  }
  const auto& contract = shared_contract();
  Json out = Json::object();
  for (const auto& [key, value] : fields.items()) {
    // With no contract loaded no field passes, so each one is counted as dropped and the result is
    // an empty object.
    if (contract && contract->valid_field_key(key) && field_value_valid(key, value))
      core::json::append_in_order(out.get_ref<Json::object_t&>(), key, value);
    else
      ++dropped;
  }
  return out;
}

// Filters in place with the same tests as the copying overload. Input that isn't an object is
// handed to that overload, so both count null and wrong types alike.
Json sanitize_fields(Json&& fields, uint64_t& dropped) {
  if (!fields.is_object()) return sanitize_fields(static_cast<const Json&>(fields), dropped);
  // The kept members stay where they are: no copy of a key or value.
  const auto& contract = shared_contract();
  // From here on the caller's object has been moved from, and only out may be read.
  Json out = std::move(fields);
  auto& members = out.get_ref<Json::object_t&>();
  for (auto it = members.begin(); it != members.end();) {
    if (contract && contract->valid_field_key(it->first) && field_value_valid(it->first, it->second)) {
      ++it;
    } else {
      // erase returns the position after the removed member, so the iterator is advanced by hand
      // only for a kept one. Advancing in both cases would leave the next member unchecked.
      it = members.erase(it);
      ++dropped;
    }
  }
  return out;
}

namespace {
// Must stay in step with the members sanitize_event writes. A name it copies but that is absent
// here would be counted as dropped although it was kept.
constexpr std::string_view kKnownMembers[] = {
    "contract", "session_id", "seq", "at", "timezone", "level", "action", "stage", "outcome", "reason_code",
    "operation_id", "task_id", "attempt_id", "memo_id", "generation_id", "fields"};
}  // namespace

// Separates two kinds of bad input. A wrong required member rejects the whole event and leaves
// dropped unchanged, since those tests come before any counting. A wrong optional member becomes
// null and adds one to dropped.
std::optional<Json> sanitize_event(const Json& record, std::string_view session_id, uint64_t& dropped) {
  const auto& contract = shared_contract();
  if (!contract || !record.is_object()) return std::nullopt;
  const auto level = core::json::as_string(core::json::member(record, "level"));
  const auto action = core::json::as_string(core::json::member(record, "action"));
  const auto stage = core::json::as_string(core::json::member(record, "stage"));
  const auto at = core::json::as_string(core::json::member(record, "at"));
  const auto session = core::json::as_string(core::json::member(record, "session_id"));
  const Json& contract_v = core::json::member(record, "contract");
  const Json& seq_v = core::json::member(record, "seq");
  // An event from another session is rejected even when it is otherwise well formed.
  if (!level || !action || !stage || !at || !session || *session != session_id) return std::nullopt;
  // The number must be stored as an integer: 1 passes, 1.0 and "1" don't.
  if (!contract_v.is_number_integer() || contract_v.get<int64_t>() != 1) return std::nullopt;
  if (!contract->valid_level(*level) || !contract->valid_action_stage(*action, *stage)) return std::nullopt;
  // Each form is read in its own type, so an unsigned value too large for int64_t is not mistaken
  // for a negative one. Numbering starts at 1, so 0 is rejected.
  if (!seq_v.is_number_integer() || (seq_v.is_number_unsigned() ? seq_v.get<uint64_t>() < 1 : seq_v.get<int64_t>() < 1))
    return std::nullopt;
  if (!is_rfc3339(*at)) return std::nullopt;

  Json out = Json::object();
  out["contract"] = 1;
  out["session_id"] = std::string(session_id);
  out["seq"] = seq_v;
  out["at"] = std::string(*at);
  // Written as a constant. The record's own timezone value is neither read nor counted as dropped.
  out["timezone"] = "UTC";
  out["level"] = std::string(*level);
  out["action"] = std::string(*action);
  out["stage"] = std::string(*stage);
  // Writes the name in every case, so the output has the same members whatever the input held. A
  // null stays null without being counted; a wrong type or a refused value becomes null and is
  // counted.
  auto checked = [&](const char* name, auto accepts) {
    const Json& v = core::json::member(record, name);
    if (v.is_null()) {
      out[name] = nullptr;
    } else if (v.is_string() && accepts(v.get_ref<const std::string&>())) {
      out[name] = v;
    } else {
      out[name] = nullptr;
      ++dropped;
    }
  };
  checked("outcome", [&](const std::string& s) { return contract->valid_outcome(s); });
  checked("reason_code", [&](const std::string& s) { return contract->valid_reason(s); });
  for (const char* id : {"operation_id", "task_id", "attempt_id", "memo_id", "generation_id"})
    checked(id, [](const std::string& s) { return clean_id(s).has_value(); });
  // Unknown members can't reach the output, which is built name by name. This loop only counts
  // them, one each, however much they contain.
  for (const auto& [name, v] : record.items()) {
    (void)v;
    bool known = false;
    for (auto k : kKnownMembers) known = known || name == k;
    if (!known) ++dropped;
  }
  // Fields are filtered one at a time, so a bad field costs only itself and not the event.
  out["fields"] = sanitize_fields(core::json::member(record, "fields"), dropped);
  return out;
}

}  // namespace diagnostic_sdk::model

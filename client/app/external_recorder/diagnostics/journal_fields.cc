/*
 * Reduces an arbitrary JSON object to the members a journal line may carry. sanitize_fields walks
 * the object once, journal_member_kind sorts each name into a kind by the constant lists, and the
 * kind decides which form the value must have to be kept. Identifiers leave through
 * pseudonymize_id, error and warning texts leave as a code from classify_error, and a value of the
 * wrong form is dropped without a report. Nothing here holds state of its own, but a pseudonym
 * depends on whether a salt was installed before the call.
 */
#include "external_recorder/diagnostics/journal_fields.h"

#include <array>
#include <cstdint>

#include "core/digest.h"
#include "external_recorder/diagnostics/pseudonym_salt.h"

namespace external_recorder::diagnostics {

using core::json::Value;

namespace {

constexpr std::array<std::string_view, 9> kIdentifierMembers = {
    "request_id", "scan_id", "session_id", "batch_id", "item_id", "job_id", "memo_id", "device_id", "owner_id"};

constexpr std::array<std::string_view, 10> kStatusMembers = {
    "phase",         "wifi_phase",     "download_status", "import_status", "transcription_status",
    "summary_status", "cleanup_status", "transport",      "failure_scope", "bluetooth"};

// Not all of these are amounts: radio_state and authorization are kept only as non-negative
// integers, so a text under either name is dropped.
constexpr std::array<std::string_view, 13> kCountMembers = {
    "verified_sectors", "total_sectors",      "received_bytes",          "total_bytes",     "item_count",
    "attempt",          "wait_ms",            "raw_callback_count",      "rejected_callback_count",
    "candidate_count",  "radio_state",        "authorization",           "operation_generation"};

constexpr std::array<std::string_view, 27> kFlagMembers = {
    "usb_no_array_write_verified", "image_readback_verified", "protected_ranges_verified", "normal_return_verified",
    "array_mutation_started",      "recording",               "operation_busy",            "native_scanning",
    "stopped",                     "batch_active",            "background_active",         "owned",
    "automatic",                   "manual_continue",         "cleanup_recovery_blocked",  "auto_sync",
    "auto_transcribe",             "auto_summarize",          "delete_after_import",       "connection_paused",
    "ok",                          "trailer",                 "ble_off",                   "settled",
    "complete",                    "retained",                "canceled"};

constexpr std::array<std::string_view, 13> kOperationWords = {
    "idle",      "connect",     "storage",        "download",          "deletion",            "shutdown", "auto_poll",
    "device_info", "owner_handoff", "user_or_policy", "recovery_optional", "source_verification",
    "cleanup_verification"};

// One vocabulary serves all status members, matched exactly and with case. A new state has to be
// added here before it shows in the journal: "queued" and "RUNNING" are both dropped.
constexpr std::array<std::string_view, 69> kStatusWords = {
    "on", "ble", "off", "wifi", "file", "open", "ready", "saved", "draft", "paused", "closed", "saving", "failed",
    "opening", "pending", "running", "waiting", "unknown", "deleted", "storage", "erasing", "skipped", "scanning",
    "canceled", "imported", "usb_adfu", "complete", "attached", "checking", "preparing", "verifying", "canceling",
    "completed", "transport", "succeeded", "uncertain", "releasing", "diarizing", "connected", "connecting",
    "needs_auth", "inspecting", "backing_up", "restarting", "downloading", "not_checked", "unavailable",
    "programming", "registering", "summarizing", "disconnected", "transcribing", "not_attempted", "not_requested",
    "auth_required", "closure_unknown", "verifying_image", "waiting_release", "uploading_loader",
    "waiting_for_model", "waiting_attachment", "waiting_for_network", "entering_bootloader", "awaiting_attachment",
    "recovered_unverified", "completed_with_errors", "awaiting_verification", "waiting_authorization",
    "provisioning_required"};

// Compared with the whole text before the rules run. Without this step "usb_authorization_failed"
// would match the part "auth" and come out as "authentication".
constexpr std::array<std::string_view, 22> kPassThroughCodes = {
    "usb_platform_unsupported",   "usb_os_version_unsupported", "usb_provisioning_required",
    "usb_authorization_required", "usb_authorization_failed",   "usb_device_required",
    "usb_device_changed",         "usb_device_ambiguous",       "usb_attachment_required",
    "usb_release_required",       "usb_idle_confirmation_required", "usb_power_confirmation_required",
    "usb_recovery_required",      "usb_package_unsupported",    "usb_same_image_required",
    "usb_layout_mismatch",        "usb_transport_failed",       "usb_backup_failed",
    "usb_readback_failed",        "usb_protected_range_changed", "firmware_recovery_record_invalid",
    "firmware_recovery_record_unavailable"};

struct ErrorRule {
  // A rule with fewer than four parts leaves the rest as empty views. classify_error must skip
  // those, because an empty part is found in every text and the rule would match everything.
  std::array<std::string_view, 4> parts;
  std::string_view code;
};

// In order: the first rule with a part found anywhere in the lowered text wins.
constexpr std::array<ErrorRule, 16> kErrorRules = {{
    {{"did not stop in time"}, "drain_timeout"},
    {{"cancel"}, "canceled"},
    {{"no space", "disk full"}, "disk_full"},
    {{"permission", "access denied"}, "permission"},
    {{"unreachable"}, "network_unreachable"},
    {{"refused"}, "connection_refused"},
    {{"model"}, "model_unavailable"},
    {{"auth", "key"}, "authentication"},
    {{"recording", "capture"}, "capture_or_source"},
    {{"trailer", "trailing", "extra", "unexpected"}, "framing"},
    {{"size", "byte", "complete"}, "completeness"},
    {{"hotspot"}, "hotspot"},
    {{"timed out", "timeout", "stalled"}, "timeout"},
    {{"connect", "bluetooth", "wi-fi"}, "connection"},
    {{"decode", "audio", "validation"}, "validation"},
    {{"deleted", "tombstone"}, "deleted_generation"},
}};

template <size_t N>
bool journal_listed(const std::array<std::string_view, N>& list, std::string_view word) {
  for (std::string_view w : list)
    if (w == word) return true;
  return false;
}

// A non-negative integer that fits in 64 bits; fractions and negatives are not counts.
bool journal_is_count(const Value& v) {
  // Tested before the signed case: a value above the int64_t maximum, such as
  // 18446744073709551615, would turn negative when read as int64_t and be refused.
  if (v.is_number_unsigned()) return true;
  if (v.is_number_integer()) return v.get<int64_t>() >= 0;
  return false;
}

}  // namespace

std::string pseudonymize_id(std::string_view id) { return installed_pseudonym(id); }

bool is_journal_status_word(std::string_view word) { return journal_listed(kStatusWords, word); }

// The result views one of the constants, never the caller's text or the lowered copy, so it
// outlives both. "Connection refused" holds both "refused" and "connect"; it gives
// "connection_refused" because that rule stands earlier, so moving a rule can change the codes of
// existing texts.
std::string_view classify_error(std::string_view text) {
  for (std::string_view code : kPassThroughCodes)
    if (code == text) return code;
  std::string lowered(text);
  // Only ASCII letters are lowered and other bytes stay as they are, so rule parts have to be
  // written in lower case to match at all.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const ErrorRule& rule : kErrorRules)
    for (std::string_view part : rule.parts)
      if (!part.empty() && lowered.find(part) != std::string::npos) return rule.code;
  return "operation_failed";
}

namespace {

// Each kind stands for one form check in sanitize_fields; a new kind needs a case there and a name
// in journal_member_kind.
enum class MemberKind : uint8_t { None, Identifier, Status, Count, Flag, Operation, Verification, Error, Warning };

// What an allow-listed member name is; one pass over the line's own members then keeps them, so a
// line costs as many look-ups as it has members, not as many as the lists hold.
MemberKind journal_member_kind(std::string_view name) {
  // No name stands in two lists, so the order of these tests does not change the result. A name
  // added to a second list would take the kind tested first.
  if (journal_listed(kIdentifierMembers, name)) return MemberKind::Identifier;
  if (journal_listed(kStatusMembers, name)) return MemberKind::Status;
  if (journal_listed(kCountMembers, name)) return MemberKind::Count;
  if (journal_listed(kFlagMembers, name)) return MemberKind::Flag;
  if (name == "operation" || name == "cancel_reason") return MemberKind::Operation;
  if (name == "verification") return MemberKind::Verification;
  if (name == "error") return MemberKind::Error;
  if (name == "warning") return MemberKind::Warning;
  return MemberKind::None;
}

// The type is tested first because get_ref throws on a value that is not a string.
bool journal_non_empty_text(const Value& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

}  // namespace

// The input is never changed, and kept members are copied under their own names, except for errors
// and warnings.
Value sanitize_fields(const Value& fields) {
  Value out = Value::object();
  if (!fields.is_object()) return out;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    const std::string& name = it.key();
    const Value& v = it.value();
    switch (journal_member_kind(name)) {
      case MemberKind::None:
        break;
      case MemberKind::Identifier:
        // An empty identifier is dropped; otherwise all missing ids would share the one pseudonym
        // of the empty text and look like the same thing.
        if (journal_non_empty_text(v)) out[name] = pseudonymize_id(v.get_ref<const std::string&>());
        break;
      case MemberKind::Status:
        if (v.is_string() && is_journal_status_word(v.get_ref<const std::string&>())) out[name] = v;
        break;
      case MemberKind::Count:
        if (journal_is_count(v)) out[name] = v;
        break;
      case MemberKind::Flag:
        // Numbers do not stand in for flags: {"owned", 1} is dropped, {"canceled", true} is kept.
        if (v.is_boolean()) out[name] = v;
        break;
      case MemberKind::Operation:
        if (v.is_string() && journal_listed(kOperationWords, v.get_ref<const std::string&>())) out[name] = v;
        break;
      case MemberKind::Verification:
        if (v.is_string() && (v == "usb_operational_recovery" || v == "usb_readback_verified")) out[name] = v;
        break;
      case MemberKind::Error:
        // The code goes out under another name, so a reader cannot take it for the text. An
        // "error_code" member in the input is not on the list and cannot overwrite it.
        if (journal_non_empty_text(v)) out["error_code"] = std::string(classify_error(v.get_ref<const std::string&>()));
        break;
      case MemberKind::Warning:
        if (journal_non_empty_text(v)) out["warning_code"] = std::string(classify_error(v.get_ref<const std::string&>()));
        break;
    }
  }
  return out;
}

}  // namespace external_recorder::diagnostics

// Verification of a queued report before any sink sees it: the directory and manifest rules,
// then the files against the manifest. Every failure is final (retryable false).
#include <algorithm>

#include "core/fs.h"
#include "core/unicode.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {
namespace {

namespace fs = std::filesystem;
using core::json::member;

// Turns a report directory and its manifest into a VerifiedReport, or into the first DeliveryError
// met. verify_report drives it: manifest_rules judges the manifest in memory, file_matches ties
// the files to the manifest's sizes and digests, check_event_file reads the event lines, and the
// attachments and optional audio come last. The order matters, because later steps read fields
// without type checks that manifest_rules has already made. Stored content is tested by cleaning
// it again and requiring that nothing changes. Most refusals share one general code, while
// check_event_file returns its own.
DeliveryError integrity() { return DeliveryError{"report_integrity_invalid", false}; }

// Needs an integer type as well as an unsigned value, so 1.0 fails because it is stored as a
// float. Callers rely on this before calling get<uint64_t>().
bool is_unsigned(const Json& v) { return v.is_number_integer() && core::json::as_unsigned(v).has_value(); }
bool absent(const Json& v) { return v.is_null(); }
// The length is tested before the string is copied for the format check, so an overlong value is
// refused cheaply.
bool rfc3339_text(const Json& v, size_t max = 40) {
  return v.is_string() && v.get_ref<const std::string&>().size() <= max && model::is_rfc3339(v.get<std::string>());
}
// Exactly 64 digits, the text form of a 32-byte SHA-256. Upper-case A to F fails, which leaves one
// accepted spelling per digest.
bool hex64(const Json& v) {
  if (!v.is_string() || v.get_ref<const std::string&>().size() != 64) return false;
  for (char c : v.get_ref<const std::string&>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
bool clean_text(const Json& v) { return v.is_string() && model::clean_id(v.get<std::string>()).has_value(); }
bool session_text(const Json& v) { return v.is_string() && store::valid_session_id(v.get<std::string>()); }

// Each entry is an inclusive pair [a, b] with 1 <= a <= b. [3, 3] names one number and passes; [0,
// 4] fails because a is below 1, and [5, 4] because it runs backwards. An empty array passes.
bool ranges_ok(const Json& v) {
  if (!v.is_array() || v.size() > 40000) return false;
  for (const auto& r : v) {
    if (!r.is_array() || r.size() != 2 || !is_unsigned(r[0]) || !is_unsigned(r[1])) return false;
    const uint64_t a = r[0].get<uint64_t>(), b = r[1].get<uint64_t>();
    if (a < 1 || a > b) return false;
  }
  return true;
}

// Reads the object into a Record, writes it back and demands the same JSON, so a value that
// reading would drop, default or normalise is refused. The count of 5 is part of the rule: a field
// added to DeviceInfo or BuildInfo has to change it too.
template <class Record>
bool record_round_trips(const Json& v, core::Result<Record> (*read)(const Json&)) {
  if (!v.is_object() || v.size() != 5) return false;
  auto r = read(v);
  return r && core::json::strict_equal(to_json(*r), v);
}

// Returns true only if every rule holds, stopping at the first that does not. The scrub and
// redaction passes serve as tests here: their output is compared with the input and then
// discarded, so the manifest itself is never altered.
bool manifest_rules(const SdkShared& shared, const std::string& report_id, const Json& m) {
  if (!m.is_object()) return false;
  if (!core::json::strict_equal(model::scrub_json(m), m)) return false;
  if (!core::json::strict_equal(redact_value(shared, m), m)) return false;
  if (!keys_within(m, {"contract", "report_id", "trigger", "session_id", "launch_session_id", "observer_session_id",
                       "created_at", "covered_start", "covered_end", "local_covered_start", "local_covered_end",
                       "uploaded_at", "timezone", "device", "source_process_identity", "device_key", "device_slug",
                       "build", "related", "object_prefix", "log_window", "coverage", "local_coverage", "attachments",
                       "audio", "audio_expected", "snapshot_ready", "gaps", "crash_identified", "privacy",
                       "file_integrity"}))
    return false;
  // The type test stands before get<uint64_t>(), so a string or a float is refused rather than
  // converted.
  const Json& contract = member(m, "contract");
  if (!is_unsigned(contract) || contract.get<uint64_t>() != 1) return false;
  // The id comes from the caller, not the manifest, so a manifest placed under another report's
  // directory name fails here.
  if (!store::valid_report_id(report_id) || !core::json::text_is(member(m, "report_id"), report_id)) return false;
  for (const char* s : {"session_id", "launch_session_id", "observer_session_id"})
    if (!session_text(member(m, s))) return false;
  const auto trigger = core::json::as_string(member(m, "trigger"));
  if (!trigger || !trigger_from_name(*trigger)) return false;
  // Null is accepted for these times, but a value that is present must be a valid timestamp of at
  // most 40 characters.
  for (const char* t : {"created_at", "covered_start", "covered_end", "local_covered_start", "local_covered_end", "uploaded_at"})
    if (!absent(member(m, t)) && !rfc3339_text(member(m, t))) return false;
  if (!core::json::text_is(member(m, "timezone"), "UTC")) return false;
  if (!core::json::is_true(member(m, "snapshot_ready"))) return false;
  if (!member(m, "crash_identified").is_boolean() || !member(m, "audio_expected").is_boolean()) return false;
  // Compared as exact text, so whatever produces the manifest must use this same sentence; a
  // change of wording on one side alone makes reports fail.
  if (!core::json::text_is(member(m, "privacy"),
                           "device metadata is a diagnostic clue, not authenticated user identity; no random "
                           "installation id is used as the sole identifier"))
    return false;
  // This must stay ahead of the prefix computation at the end, which dereferences
  // device_from_json's result without testing it.
  if (!record_round_trips<DeviceInfo>(member(m, "device"), &device_from_json)) return false;
  if (!record_round_trips<BuildInfo>(member(m, "build"), &build_from_json)) return false;

  const Json& identity = member(m, "source_process_identity");
  if (!absent(identity)) {
    if (!keys_within(identity, {"pid", "run_id", "process_launch_at", "app_binary_uuid"})) return false;
    // Null members are skipped, so a process identity may be partly known. The others are checked
    // by key, and app_binary_uuid is lower-cased first so that letter case does not decide the
    // outcome.
    for (const auto& [k, v] : identity.items()) {
      if (v.is_null()) continue;
      if (k == "pid" && !is_unsigned(v)) return false;
      if (k == "run_id" && !clean_text(v)) return false;
      if (k == "process_launch_at" && !rfc3339_text(v)) return false;
      if (k == "app_binary_uuid" &&
          !(core::json::text_is(v, "unavailable") ||
            (v.is_string() && model::clean_id(core::unicode::to_lower(v.get<std::string>())).has_value())))
        return false;
    }
  }
  const Json& related = member(m, "related");
  if (!keys_within(related, {"task_id", "memo_id", "attempt_id", "operation_id", "generation_id"})) return false;
  for (const auto& [k, v] : related.items()) {
    (void)k;
    if (!v.is_null() && !clean_text(v)) return false;
  }
  const Json& attachments = member(m, "attachments");
  if (!keys_within(attachments, {"transcript", "summary", "models", "settings", "crash"})) return false;
  for (const auto& [k, v] : attachments.items()) {
    (void)k;
    if (!v.is_boolean()) return false;
  }
  // Checks only the key set and the uploaded flag. The digest, size, extension and content key are
  // left to verify_report, which needs their values to find the file.
  const Json& audio = member(m, "audio");
  if (!absent(audio) && (!keys_within(audio, {"sha256", "bytes", "extension", "content_key", "uploaded"}) ||
                         !member(audio, "uploaded").is_boolean()))
    return false;
  const Json& gaps = member(m, "gaps");
  if (!gaps.is_array() || gaps.size() > 64) return false;
  for (const auto& g : gaps)
    if (!g.is_string() || !contract_list_has("gap_codes", g.get<std::string>())) return false;
  // Fixes the shape of each entry, a digest and a byte count, before file_matches compares it with
  // a file on disk.
  const Json& integrity_obj = member(m, "file_integrity");
  if (!keys_within(integrity_obj, {"events.jsonl", "events-full.jsonl", "attachments.json"})) return false;
  for (const auto& [k, v] : integrity_obj.items()) {
    (void)k;
    if (!keys_within(v, {"sha256", "bytes"}) || !hex64(member(v, "sha256")) || !is_unsigned(member(v, "bytes")))
      return false;
  }

  const Json& window = member(m, "log_window");
  if (!keys_within(window, {"mode", "first_seq", "last_seq", "previous_confirmed_last_seq", "events_before_window",
                            "previous_confirmed_report_id", "reconstructable_with_prior_reports", "standalone_export"}))
    return false;
  if (!core::json::text_is(member(window, "mode"), "from_session_start") &&
      !core::json::text_is(member(window, "mode"), "incremental_since_confirmed"))
    return false;
  for (const char* u : {"first_seq", "last_seq", "previous_confirmed_last_seq", "events_before_window"})
    if (!is_unsigned(member(window, u))) return false;
  if (!member(window, "reconstructable_with_prior_reports").is_boolean()) return false;
  if (!core::json::text_is(member(window, "standalone_export"),
                           "materializes every available event in the session, independent of cloud deltas"))
    return false;
  const Json& previous = member(window, "previous_confirmed_report_id");
  if (!absent(previous) && !(previous.is_string() && store::valid_report_id(previous.get<std::string>()))) return false;

  const Json& coverage = member(m, "coverage");
  if (!keys_within(coverage, {"events", "bytes", "malformed", "unreadable", "truncated", "limited", "complete",
                              "first_seq", "last_seq", "previous_confirmed_last_seq", "missing_ranges",
                              "events_dropped", "duplicate_sequences", "rejected_fields", "source_health",
                              "level_debug", "level_info", "level_warn", "level_error"}))
    return false;
  for (const char* u : {"events", "bytes", "malformed", "unreadable", "events_dropped", "duplicate_sequences",
                        "rejected_fields", "first_seq", "last_seq", "previous_confirmed_last_seq", "level_debug",
                        "level_info", "level_warn", "level_error"})
    if (!is_unsigned(member(coverage, u))) return false;
  for (const char* b : {"truncated", "limited", "complete"})
    if (!member(coverage, b).is_boolean()) return false;
  if (!ranges_ok(member(coverage, "missing_ranges"))) return false;
  // The allowed keys are the ten that write_health_checkpoint writes, so the two lists need to
  // change together.
  const Json& health = member(coverage, "source_health");
  if (!absent(health)) {
    if (!keys_within(health, {"last_seq", "events_dropped", "events_queue_full", "events_after_shutdown",
                              "events_invalid", "fields_dropped", "reports_dropped", "write_failures", "rotations", "at"}))
      return false;
    for (const auto& [k, v] : health.items()) {
      // The key picks the test: "at" must be a timestamp and the others unsigned integers. Unlike
      // in the process identity, a null member fails here.
      if (k == "at" ? !(v.is_string() && model::is_rfc3339(v.get<std::string>())) : !is_unsigned(v)) return false;
    }
  }
  const Json& local = member(m, "local_coverage");
  if (!keys_within(local, {"complete", "missing_ranges"}) || !member(local, "complete").is_boolean() ||
      !ranges_ok(member(local, "missing_ranges")))
    return false;

  const auto device = device_from_json(member(m, "device"));
  const std::string app_version = member(member(m, "build"), "app_version").get<std::string>();
  // Recomputes the prefix from fields checked above and the directory's report id, then requires
  // the stored text to equal it. The manifest therefore cannot choose its own destination, and a
  // change in object_prefix_for also refuses reports that still carry the earlier form.
  const std::string expected = object_prefix_for(*device, member(m, "covered_start"), member(m, "covered_end"), app_version, report_id);
  return core::json::text_is(member(m, "object_prefix"), expected);
}

// Checks that the path is a regular file, passing the limit along, before reading it for the
// digest. Both the digest and the size must agree with the entry.
bool file_matches(const fs::path& file, const Json& entry, uint64_t limit) {
  if (!store::regular_file(file, limit)) return false;
  const auto digest = store::sha256_file(file);
  // With the error_code overload a failed size lookup becomes a mismatch instead of an exception.
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // as_unsigned gives an optional, and an empty one never equals a size, so an entry without a
  // usable byte count fails.
  return digest && !ec && core::json::text_is(member(entry, "sha256"), *digest) &&
         core::json::as_unsigned(member(entry, "bytes")) == size;
}

}  // namespace

// Returns nullopt when the file passes, which includes an empty file. It separates three failures:
// unreadable or not UTF-8, a line that cannot be parsed or sanitised, and a line that sanitising
// would change or that is out of order.
std::optional<DeliveryError> check_event_file(const fs::path& path, std::string_view session_id) {
  auto text = core::fs::read_file(path, store::kJsonFileLimit, /*follow_symlinks=*/false);
  if (!text || !core::unicode::is_valid_utf8(*text)) return DeliveryError{"events_unreadable", false};
  core::json::ParseOptions options;
  options.refuse_duplicates = false;
  uint64_t prev = 0;
  size_t pos = 0;
  while (pos < text->size()) {
    size_t nl = text->find('\n', pos);
    // A last line without a newline is still checked: nl becomes the text size, pos moves one past
    // it and the loop ends.
    if (nl == std::string::npos) nl = text->size();
    const std::string_view line(text->data() + pos, nl - pos);
    pos = nl + 1;
    if (line.empty()) continue;
    auto parsed = core::json::parse(line, options);
    if (!parsed) return DeliveryError{"events_invalid", false};
    uint64_t dropped = 0;
    auto event = model::sanitize_event(*parsed, session_id, dropped);
    if (!event) return DeliveryError{"events_invalid", false};
    const uint64_t seq = core::json::as_unsigned(member(*event, "seq")).value_or(0);
    // Numbers must rise strictly but may skip: 4, 5, 9 passes, while 4, 4 fails. Since prev starts
    // at 0 and a missing seq reads as 0, the first event needs at least 1.
    if (dropped != 0 || !core::json::strict_equal(*event, *parsed) || seq <= prev)
      return DeliveryError{"events_integrity_invalid", false};
    prev = seq;
  }
  return std::nullopt;
}

// The result holds pointers to dir and manifest, not copies, so the caller must keep both alive
// and in place for as long as it uses the VerifiedReport.
std::variant<VerifiedReport, DeliveryError> verify_report(const SdkShared& shared, const fs::path& dir,
                                                          const Json& manifest) {
  if (!store::reject_symlink_components(dir)) return integrity();
  // The directory's own name is the report id. A path ending in a slash has an empty filename and
  // is refused.
  const std::string report_id = dir.filename().native();
  if (report_id.empty() || !core::unicode::is_valid_utf8(report_id)) return integrity();
  if (!manifest_rules(shared, report_id, manifest)) return integrity();

  const Json& files = member(manifest, "file_integrity");
  // The digests are settled before any content is parsed, so a changed file is reported as an
  // integrity failure rather than as a bad event.
  for (const char* name : {"events.jsonl", "events-full.jsonl", "attachments.json"})
    if (!file_matches(dir / name, member(files, name), store::kJsonFileLimit)) return integrity();
  // get<std::string>() relies on manifest_rules having confirmed that session_id is a string.
  const std::string session_id = member(manifest, "session_id").get<std::string>();
  for (const char* name : {"events.jsonl", "events-full.jsonl"})
    if (auto e = check_event_file(dir / name, session_id)) return *e;

  const auto attachments = store::read_json(dir / "attachments.json");
  if (!attachments || !keys_within(*attachments, {"contract", "report_id", "session_id", "trigger", "related",
                                                  "transcript", "summary", "models", "settings", "crash", "gaps",
                                                  "content_authorization", "note"}))
    return integrity();
  const Json& a = *attachments;
  // The attachments must repeat the manifest's trigger, related ids, report id and session id,
  // which stops a file from one report being paired with another's manifest.
  if (!is_unsigned(member(a, "contract")) || member(a, "contract").get<uint64_t>() != 1 ||
      !core::json::strict_equal(member(a, "trigger"), member(manifest, "trigger")) ||
      !core::json::strict_equal(member(a, "related"), member(manifest, "related")) ||
      !core::json::text_is(member(a, "content_authorization"), "internal_test_diagnostic_report") ||
      !core::json::text_is(member(a, "note"),
                           "user content is confined to this explicitly authorized attachment file; ordinary events "
                           "never contain it") ||
      !core::json::text_is(member(a, "report_id"), report_id) ||
      !core::json::text_is(member(a, "session_id"), session_id))
    return integrity();
  const Json& gaps = member(a, "gaps");
  // The limit of 5 matches the number of words in kWords; a new word needs a higher limit if all
  // may occur together.
  if (!gaps.is_array() || gaps.size() > 5) return integrity();
  for (const auto& g : gaps) {
    static constexpr std::string_view kWords[] = {"transcript_attachment_truncated", "models_attachment_truncated",
                                                  "settings_attachment_truncated", "crash_attachment_truncated",
                                                  "summary_attachment_truncated"};
    if (!g.is_string() || std::find(std::begin(kWords), std::end(kWords), g.get<std::string>()) == std::end(kWords))
      return integrity();
  }
  for (const char* part : {"transcript", "summary", "models", "settings", "crash"}) {
    const Json& v = member(a, part);
    // Scrubbing runs first and redaction works on its result; the part passes only if the two
    // together leave it unchanged.
    if (!core::json::strict_equal(redact_value(shared, model::scrub_json(v)), v)) return integrity();
  }

  VerifiedReport r;
  r.events_path = dir / "events.jsonl";
  r.full_events_path = dir / "events-full.jsonl";
  r.attachments_path = dir / "attachments.json";
  r.report_dir = &dir;
  r.manifest = &manifest;
  r.object_prefix = member(manifest, "object_prefix").get<std::string>();
  const Json& audio = member(manifest, "audio");
  // A null audio entry is valid and leaves r.audio unset.
  if (!audio.is_null()) {
    const auto ext = core::json::as_string(member(audio, "extension"));
    // The extension is validated before it becomes part of a file name below.
    if (!ext || !store::valid_extension(*ext) || !hex64(member(audio, "sha256"))) return integrity();
    const auto bytes = core::json::as_unsigned(member(audio, "bytes"));
    if (!is_unsigned(member(audio, "bytes")) || !bytes || *bytes < 1 || *bytes > 2'147'483'648ULL) return integrity();
    const std::string sha = member(audio, "sha256").get<std::string>();
    // The content key has to be the one derived from this digest and extension, so it cannot point
    // to other content.
    if (!core::json::text_is(member(audio, "content_key"), store::content_key(sha, *ext))) return integrity();
    const fs::path file = dir / ("audio." + std::string(*ext));
    // Wraps the checked digest and size as an entry so that audio goes through the same comparison
    // as the other files.
    if (!file_matches(file, Json{{"sha256", sha}, {"bytes", *bytes}}, 2'147'483'648ULL)) return integrity();
    r.audio = AudioAttachment{file, sha, std::string(*ext), store::content_key(sha, *ext), *bytes};
    // The lock covers only this lookup. The flag is true when the digest is known under the same
    // content key; without a guard it keeps its initial value.
    if (auto guard = shared.content_mu.lock(); guard) {
      const auto it = shared.content.find(sha);
      r.audio_already_stored = it != shared.content.end() && it->second == r.audio->content_key;
    }
  }
  return r;
}

}  // namespace diagnostic_sdk

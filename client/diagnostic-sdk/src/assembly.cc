// Report assembly: one admitted plan becomes a report directory under reports/ (event copies,
// attachments, manifest, audio) and a queue entry. Runs on the writer thread only; the queue lock
// is taken three times, never while the report's own files are read or written.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/time.h"
#include "core/uuid.h"
#include "diagnostic_sdk/contract.h"
#include "sdk_shared.h"

namespace diagnostic_sdk {
namespace {

namespace fs = std::filesystem;

// Flat allowance of 48 MiB that assemble_report puts into its storage estimate before it creates
// anything; audio is counted on top of it.
constexpr uint64_t kBaseSpace = 50'331'648;
// 2 GiB, inclusive: copy_audio_attachment refuses a recording only when it is larger, and the
// storage estimate caps the audio size at the same value.
constexpr uint64_t kAudioLimit = 2'147'483'648;
constexpr std::string_view kPrivacy =
    "device metadata is a diagnostic clue, not authenticated user identity; no random installation id is used as the "
    "sole identifier";
constexpr std::string_view kStandalone = "materializes every available event in the session, independent of cloud deltas";

// Empty when seq is absent or not an unsigned number. The trigger cut and the window filter treat
// such an event differently from one with seq 0, so the two cases must stay apart here.
std::optional<uint64_t> seq_of(const Json& event) { return core::json::as_unsigned(core::json::member(event, "seq")); }

// An absent or non-numeric member reads as 0, so a missing health.json would look like one without
// problems. That is why assemble_report also tests health.is_null().
uint64_t positive_member(const Json& v, const char* name) {
  return core::json::as_unsigned(core::json::member(v, name)).value_or(0);
}

// The latest confirmed report of the same source session. The next window starts just after
// last_seq, and report_id is recorded as the predecessor in the manifest and the queue entry.
struct ConfirmedRef {
  uint64_t last_seq;
  std::string report_id;
};

// Both ends are inclusive: missing events 3, 4, 5 and 9 come out as [[3,5],[9,9]].
Json ranges_json(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  Json out = Json::array();
  for (const auto& [a, b] : ranges) out.push_back(Json::array({a, b}));
  return out;
}

}  // namespace

// Creates a new file and never replaces one: O_EXCL fails on an existing name, even a dangling
// link, so a name can be written once per report directory. Success is returned only after
// fdatasync, so a digest taken later describes data that has already been flushed.
core::Status write_private_file(const fs::path& path, std::string_view bytes) {
  core::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return core::fail("write_failed: " + core::os_error_text(errno), "write_failed");
  TRY(core::fs::write_all(fd.get(), bytes));
  if (::fdatasync(fd.get()) != 0) return core::fail(core::os_error_text(errno), "sync_failed");
  return {};
}

// Walks the value recursively and passes strings and object keys through the remote sink's
// redaction. Numbers, booleans and null come back unchanged, and so does the whole value when no
// remote sink is set, since only the sink knows the credentials to look for.
Json redact_value(const SdkShared& shared, const Json& value) {
  if (!shared.remote_sink) return value;
  if (value.is_string()) return Json(shared.remote_sink->redact_credentials(value.get<std::string>()));
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& e : value) out.push_back(redact_value(shared, e));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : value.items()) out[shared.remote_sink->redact_credentials(k)] = redact_value(shared, v);
    return out;
  }
  return value;
}

// Works to whole seconds in UTC and leaves out colons and dashes, so the result fits in one path
// segment. Missing or unparsable text gives "unknown" instead of an error, because the result is
// only a label in the object prefix.
std::string compact_timestamp(const std::optional<std::string>& text) {
  if (!text) return "unknown";
  const auto t = core::parse_rfc3339(*text);
  if (!t) return "unknown";
  const std::string full = model::format_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::floor<std::chrono::seconds>(*t)));
  // 2025-03-01T08:15:30.000Z -> 20250301T081530Z
  return full.substr(0, 4) + full.substr(5, 2) + full.substr(8, 2) + "T" + full.substr(11, 2) + full.substr(14, 2) +
         full.substr(17, 2) + "Z";
}

// Drops characters outside the allowed set instead of replacing them, and counts only the kept
// ones towards the limit of 24. "1.4.2 (beta/7)" becomes "1.4.2beta7"; losing the slash is what
// keeps the version a single path segment.
std::string version_segment(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() >= 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out.push_back(c);
  }
  return out.empty() ? "unknown" : out;
}

// Checks for foreign keys only: an empty object passes, and a name from the list that the object
// lacks is not noticed.
bool keys_within(const Json& value, std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return false;
  for (const auto& [k, v] : value.items()) {
    (void)v;
    if (std::find(names.begin(), names.end(), k) == names.end()) return false;
  }
  return true;
}

// Builds a prefix such as diagnostics/v1/SLUG/20250301T081530Z_20250301T090000Z/v1.4.2/REPORT_ID.
// Bounds that are not JSON strings turn into "unknown", and the report id at the end keeps two
// reports with equal device, times and version apart.
std::string object_prefix_for(const DeviceInfo& device, const Json& covered_start, const Json& covered_end,
                              std::string_view app_version, std::string_view report_id) {
  auto text = [](const Json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  return fmt::format("diagnostics/v1/{}/{}_{}/v{}/{}", model::device_slug(device, model::device_key(device)),
                     compact_timestamp(text(covered_start)), compact_timestamp(text(covered_end)),
                     version_segment(app_version), report_id);
}

// A file that cannot be hashed is left out of the result rather than reported, so a missing key
// means there was no digest. The audio copy is not covered here; its digest is in the manifest's
// audio object.
Json file_integrity_of(const fs::path& dir) {
  Json out = Json::object();
  for (const char* name : {"events.jsonl", "events-full.jsonl", "attachments.json"}) {
    const auto digest = store::sha256_file(dir / name);
    if (!digest) continue;
    std::error_code ec;
    const auto size = fs::file_size(dir / name, ec);
    out[name] = Json{{"sha256", *digest}, {"bytes", ec ? 0 : size}};
  }
  return out;
}

// Returns either the finished copy or a gap word that assemble_report puts straight into the
// manifest, so a bad recording never stops the report itself. The digest is computed from the same
// buffers that are written, so it describes the copy even if the source changes meanwhile.
std::variant<AudioAttachment, std::string> copy_audio_attachment(const fs::path& source, const fs::path& report_dir) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the regular-file test below instead
  // of being followed.
  if (::lstat(source.c_str(), &st) != 0) return std::string("audio_unreadable");
  if (!S_ISREG(st.st_mode)) return std::string("audio_not_regular_file");
  if (st.st_size == 0) return std::string("audio_empty");
  if (static_cast<uint64_t>(st.st_size) > kAudioLimit) return std::string("audio_exceeds_attachment_limit");
  // Lowercased by hand for ASCII only, so the locale plays no part: "Talk.MP3" gives "mp3". An
  // extension outside the list, or none, is stored as "bin", which keeps arbitrary text out of the
  // file name and the content key.
  std::string ext = source.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  static constexpr std::string_view kKnown[] = {"flac", "opus", "aiff", "webm", "mp3", "wav", "m4a",
                                                "aac",  "ogg",  "wma",  "mp4",  "mov", "mkv"};
  if (std::find(std::begin(kKnown), std::end(kKnown), ext) == std::end(kKnown)) ext = "bin";
  const fs::path dest = report_dir / ("audio." + ext);
  // O_NOFOLLOW repeats the link check at open time, because the name may point elsewhere by now
  // than it did at the lstat.
  core::fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return std::string("audio_unreadable");
  core::fs::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return std::string("audio_copy_failed");
  core::Sha256 hash;
  uint64_t total = 0;
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is not a failure, so the same
      // read is tried again.
      if (errno == EINTR) continue;
      return std::string("audio_read_failed");
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // The size test above saw the file at one moment only. A recording that is still growing can
    // pass it and exceed the limit here, in which case the partial copy is closed and deleted.
    if (total > kAudioLimit) {
      out.reset();
      ::unlink(dest.c_str());
      return std::string("audio_exceeds_attachment_limit");
    }
    const std::string_view chunk(buf.data(), static_cast<size_t>(n));
    hash.update(chunk);
    if (!core::fs::write_all(out.get(), chunk)) return std::string("audio_copy_failed");
  }
  if (::fdatasync(out.get()) != 0) return std::string("audio_copy_failed");
  AudioAttachment a;
  a.path = dest;
  a.sha256 = hash.finish_hex();
  a.extension = ext;
  // The key is derived from digest and extension, not from the report id or the source's file
  // name.
  a.content_key = store::content_key(a.sha256, ext);
  a.bytes = total;
  return a;
}

// "uploaded" starts out false; CosSink::deliver sets it to true in the copy of the manifest that
// it sends.
Json audio_attachment_json(const AudioAttachment& a) {
  return Json{{"sha256", a.sha256}, {"bytes", a.bytes}, {"extension", a.extension}, {"content_key", a.content_key},
              {"uploaded", false}};
}

// Works in a fixed order: fill in lineage, check the source session, reserve space, snapshot
// events, write attachments, write a manifest that is not ready, copy the audio, finish the
// manifest, then queue. Returns the report id, or nothing when a step fails; apart from a missing
// trigger and a failed first lock, those exits record a last-error word. The plan is taken by
// value because lineage fills in its empty fields.
std::optional<std::string> assemble_report(SdkShared& shared, ReportPlan plan) {
  SdkStats& stats = *shared.stats;
  if (!plan.trigger) return std::nullopt;
  const ReportTrigger trigger = *plan.trigger;
  const std::string trigger_text(trigger_name(trigger));

  // Lineage: what the recording behind the plan can add.
  if (!plan.audio_path && plan.correlation.memo_id) {
    std::optional<ReportPlan> lineage;
    if (shared.lineage_provider) lineage = shared.lineage_provider->lineage(plan.correlation, plan);
    if (!lineage) {
      // Added only when there is no lineage. The other branch erases gaps with
      // "attachments_unavailable" in them, since the lineage has answered them, and appends the
      // lineage's own gaps afterwards so that those survive the erase.
      plan.gaps.emplace_back("lineage_attachments_unavailable");
    } else {
      plan.audio_path = lineage->audio_path;
      // Pairs of pointers, so that the loop writes into the plan itself. A value the plan already
      // has wins; the lineage only fills empty ones.
      for (auto [mine, theirs] : {std::pair{&plan.transcript, &lineage->transcript}, {&plan.summary, &lineage->summary},
                                  {&plan.models, &lineage->models}, {&plan.settings, &lineage->settings}})
        if (!*mine) *mine = *theirs;
      std::erase_if(plan.gaps, [](const std::string& g) {
        return g.find("attachments_unavailable") != std::string::npos || g == "unattributed_runtime_error";
      });
      plan.gaps.insert(plan.gaps.end(), lineage->gaps.begin(), lineage->gaps.end());
    }
  }

  // Source session.
  const std::string source_id = plan.source_session_id.value_or(shared.session_id);
  // The running session has its own directory path; an earlier one is looked up by id under
  // launches.
  const fs::path source_dir = source_id == shared.session_id ? shared.session_dir : shared.root / "launches" / source_id;
  std::error_code ec;
  if (!fs::is_directory(source_dir, ec)) {
    set_last_error(stats, "report_source_session_missing");
    return std::nullopt;
  }
  if (!store::valid_session_id(source_id) || !store::reject_symlink_components(source_dir)) {
    set_last_error(stats, "invalid_source_session");
    return std::nullopt;
  }

  // The audio counts twice on top of the base allowance: a 10'000'000-byte recording needs
  // 50'331'648 + 20'000'000 = 70'331'648 bytes. If lstat fails nothing is added, and the copy step
  // later reports the audio as unreadable.
  uint64_t needed = kBaseSpace;
  if (plan.audio_path) {
    struct stat st {};
    if (::lstat(plan.audio_path->c_str(), &st) == 0)
      needed += 2 * std::min<uint64_t>(static_cast<uint64_t>(st.st_size), kAudioLimit);
  }

  {
    auto guard = shared.queue_mu.lock();
    if (!guard) return std::nullopt;
    // Pruning comes before the counts below, so whatever it removes no longer weighs against the
    // limits.
    store::prune_reports(shared.root, shared.queue);
    size_t dirs = 0;
    fs::directory_iterator it(shared.root / "reports", ec);
    if (ec) {
      set_last_error(stats, "report_directory_pressure");
      return std::nullopt;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A separate error code, so that a failed type lookup on one entry is not mistaken for a
      // failure of the iteration.
      std::error_code type_ec;
      if (it->is_directory(type_ec) && !type_ec) ++dirs;
    }
    // Tested before the new directory exists: 63 present directories still admit this report as
    // the 64th, while 64 refuse it. The queue length below follows the same rule.
    if (dirs > 63) {
      set_last_error(stats, "report_directory_pressure");
      return std::nullopt;
    }
    const uint64_t used = store::directory_bytes(shared.root);
    // The sum saturates at UINT64_MAX instead of wrapping round to a small number that would pass
    // the limit.
    const uint64_t total = used > UINT64_MAX - needed ? UINT64_MAX : used + needed;
    if (shared.queue.reports.size() > 63 || total > store::kStoreByteLimit) {
      stats.reports_dropped.fetch_add(1);
      set_last_error(stats, "report_storage_pressure");
      return std::nullopt;
    }
  }

  const std::string report_id = core::new_uuid_v4();
  const fs::path dir = shared.root / "reports" / report_id;
  if (!store::private_dir(dir)) {
    set_last_error(stats, "report_directory_failed");
    return std::nullopt;
  }
  auto remove_dir = [&] { fs::remove_all(dir, ec); };

  // Events of the source session up to the trigger.
  auto read = store::read_session_events(source_dir);
  const std::optional<uint64_t> trigger_seq =
      plan.trigger_event ? seq_of(*plan.trigger_event) : std::optional<uint64_t>();
  // Events after the trigger are cut, so with trigger seq 120 event 121 goes and 120 stays. An
  // event without a seq is kept, as its place cannot be judged.
  if (trigger_seq)
    std::erase_if(read.events, [&](const Json& e) {
      const auto s = seq_of(e);
      return s && *s > *trigger_seq;
    });
  const std::vector<Json>& full = read.events;
  const Json health = store::read_json(source_dir / "health.json").value_or(Json(nullptr));
  const Json session = store::read_json(source_dir / "session.json").value_or(Json(nullptr));
  const DeviceInfo device = device_from_json(core::json::member(session, "device")).value_or(DeviceInfo{});
  const BuildInfo build = build_from_json(core::json::member(session, "build")).value_or(BuildInfo{});
  // The parsed device and build must serialise back to exactly what session.json holds. A missing
  // or partly understood file was replaced by defaults above, and this comparison is what reveals
  // that.
  const bool identity = core::json::is_non_negative_integer(core::json::member(session, "contract")) &&
                        core::json::as_unsigned(core::json::member(session, "contract")) == 1u &&
                        core::json::text_is(core::json::member(session, "session_id"), source_id) &&
                        core::json::strict_equal(core::json::member(session, "device"), to_json(device)) &&
                        core::json::strict_equal(core::json::member(session, "build"), to_json(build));

  std::optional<ConfirmedRef> confirmed;
  // If the lock cannot be taken, confirmed stays empty and the window covers the whole session,
  // which repeats events but leaves none out.
  if (auto guard = shared.queue_mu.lock(); guard) {
    for (const auto& e : shared.queue.reports) {
      // Only a confirmed report with a complete chain can serve as the base; building on one with
      // holes would make this report claim events that no earlier one delivered.
      if (e.session_id != source_id || e.cos_state != "confirmed" || e.last_seq == 0 || !e.chain_complete) continue;
      // With equal last_seq the later queue entry wins, because of >=.
      if (!confirmed || e.last_seq >= confirmed->last_seq) confirmed = ConfirmedRef{e.last_seq, e.report_id};
    }
  }
  const uint64_t c = confirmed ? confirmed->last_seq : 0;
  // With c = 40 and events 1 to 60 the window is 41 to 60. Once there is a confirmed base, events
  // without a seq are left out, as it is unknown whether the base already had them; without a base
  // everything is taken.
  std::vector<Json> window;
  for (const auto& e : full) {
    const auto s = seq_of(e);
    if (!confirmed || (s && *s > c)) window.push_back(e);
  }
  // Events without a seq sort as 0 and come first. The stable sort keeps their file order, and
  // first_seq and last_seq below rely on the ends of this ordering.
  std::stable_sort(window.begin(), window.end(),
                   [](const Json& a, const Json& b) { return seq_of(a).value_or(0) < seq_of(b).value_or(0); });

  // Coverage and gaps.
  std::vector<std::pair<uint64_t, uint64_t>> window_ranges;
  for (auto [first, last] : read.gaps) {
    // Gaps are clipped to the window. With c = 40, a gap of 35 to 45 becomes 41 to 45, and one of
    // 35 to 40 disappears because its start moves past its end.
    first = std::max(first, c + 1);
    if (trigger_seq) last = std::min(last, *trigger_seq);
    if (first <= last) window_ranges.emplace_back(first, last);
  }
  uint64_t levels[4] = {0, 0, 0, 0};
  for (const auto& e : window) {
    const std::string level = core::json::member_text(e, "level");
    // Slot order is debug, info, warn, error. A missing or unknown level counts as info, so the
    // four counts add up to the window size.
    ++levels[level == "debug" ? 0 : level == "warn" ? 2 : level == "error" ? 3 : 1];
  }
  const uint64_t events_dropped = positive_member(health, "events_dropped");
  // These two triggers concern a session that did not end normally, so its last events may never
  // have reached disk. That alone rules out a complete report.
  const bool unclean = trigger == ReportTrigger::CrashIdentified || trigger == ReportTrigger::PreviousSession;
  // The manifest keeps the contract's codes among the first this many gathered.
  constexpr size_t kManifestGapLimit = 32;
  // The plan's gaps come first, and known_gap_codes looks at only the first 32 entries. With 30
  // gaps in the plan, just two of those added below can still reach the manifest.
  std::vector<std::string> gaps = plan.gaps;
  auto gap_if = [&](bool condition, const char* word) {
    if (condition) gaps.emplace_back(word);
  };
  gap_if(unclean, "unclean_tail_unconfirmed");
  gap_if(read.unreadable_files > 0, "unreadable_event_files");
  gap_if(!read.gaps.empty(), "missing_event_sequences");
  gap_if(read.duplicate_sequences > 0, "duplicate_event_sequences");
  gap_if(read.fields_dropped > 0, "persisted_event_fields_rejected");
  gap_if(health.is_null(), "source_health_unavailable");
  gap_if(!identity, "source_identity_unavailable");
  bool health_problem = false;
  // Each counter above zero yields a word made from its name, for example "source_write_failures".
  for (const char* member : {"events_invalid", "fields_dropped", "write_failures", "reports_dropped"}) {
    const bool bad = positive_member(health, member) > 0;
    health_problem = health_problem || bad;
    if (bad) gaps.push_back(std::string("source_") + member);
  }
  gap_if(read.malformed_lines > 0, "malformed_event_lines");
  gap_if(read.read_limit_reached, "event_read_limit_reached");
  gap_if(read.count_limit_reached, "event_count_limit_reached");
  gap_if(window.empty(), "no_session_events_available");
  gap_if(events_dropped > 0, "events_dropped_by_bounded_queue");
  // Computed from the conditions themselves, not from the gap list, so the limit on listed gaps
  // cannot make a report look complete. Gaps before the window do not count here; local_coverage
  // adds that test for the full file. The result also decides whether a later report may build on
  // this one.
  const bool complete = !unclean && read.malformed_lines == 0 && read.unreadable_files == 0 && window_ranges.empty() &&
                        read.duplicate_sequences == 0 && read.fields_dropped == 0 && !health.is_null() && identity &&
                        !health_problem && std::find(gaps.begin(), gaps.end(), "writer_flush_failed") == gaps.end() &&
                        !read.read_limit_reached && !read.count_limit_reached && events_dropped == 0 && !window.empty();
  const uint64_t first_seq = window.empty() ? 0 : seq_of(window.front()).value_or(0);
  const uint64_t last_seq = window.empty() ? 0 : seq_of(window.back()).value_or(0);

  auto [lo, hi] = model::event_time_bounds(window);
  // Used when no event in the window yields a time: the trigger event's own "at" if it has one,
  // otherwise the present time, so the covered bounds are never empty.
  auto fallback = [&]() -> std::string {
    if (plan.trigger_event) {
      const auto at = core::json::as_string(core::json::member(*plan.trigger_event, "at"));
      if (at) return std::string(*at);
    }
    return model::now_rfc3339();
  };
  const std::string covered_start = lo ? *lo : fallback();
  const std::string covered_end = hi ? *hi : fallback();
  // Bounds of the full event list, which can start earlier than the window when a confirmed report
  // exists.
  auto [local_lo, local_hi] = model::event_time_bounds(full);

  // The two event files.
  std::string window_text;
  // Newlines stand between events only, so an empty window gives an empty file. events-full.jsonl
  // below ends every line with one instead.
  for (size_t i = 0; i < window.size(); ++i) {
    if (i) window_text.push_back('\n');
    window_text += core::json::write_compact(window[i]);
  }
  if (!write_private_file(dir / "events.jsonl", window_text)) {
    set_last_error(stats, "events_snapshot_failed");
    remove_dir();
    return std::nullopt;
  }
  std::string full_text;
  for (const auto& e : full) full_text += core::json::write_compact(e) + "\n";
  if (!write_private_file(dir / "events-full.jsonl", full_text)) {
    set_last_error(stats, "full_events_snapshot_failed");
    return std::nullopt;
  }

  // Attachments: redacted by the remote sink, scrubbed, limited.
  struct Part {
    const char* name;
    std::optional<Json>* value;
    size_t limit;
  } parts[] = {{"transcript", &plan.transcript, 4'194'304}, {"summary", &plan.summary, 2'097'152},
               {"models", &plan.models, 524'288},           {"settings", &plan.settings, 65'536},
               {"crash", &plan.crash, 524'288}};
  Json attachment_gaps = Json::array();
  Json attachments = Json::object();
  Json present = Json::object();
  for (auto& p : parts) {
    if (*p.value) {
      // Redaction runs before truncation on purpose: a cut through the middle of a credential
      // would leave a fragment that the exact search no longer finds.
      auto [limited, cut] = model::truncate_json(model::scrub_json(redact_value(shared, **p.value)), p.limit);
      if (cut) attachment_gaps.push_back(std::string(p.name) + "_attachment_truncated");
      attachments[p.name] = std::move(limited);
    } else {
      attachments[p.name] = nullptr;
    }
    // Tells an attachment the plan never had from one whose value is itself null; both look the
    // same in attachments.json.
    present[p.name] = p.value->has_value();
  }
  attachments["contract"] = 1;
  attachments["report_id"] = report_id;
  attachments["session_id"] = source_id;
  attachments["trigger"] = trigger_text;
  attachments["related"] = plan.correlation.to_json();
  attachments["gaps"] = attachment_gaps;
  attachments["content_authorization"] = "internal_test_diagnostic_report";
  attachments["note"] = "user content is confined to this explicitly authorized attachment file; ordinary events never contain it";
  const std::string attachments_text = store::json_file_text(attachments);
  if (attachments_text.size() > kAttachmentBudget) set_last_error(stats, "attachment_budget_exceeded");
  if (!write_private_file(dir / "attachments.json", attachments_text)) {
    set_last_error(stats, "attachments_snapshot_failed");
    remove_dir();
    return std::nullopt;
  }

  // Manifest, first with snapshot_ready false.
  Json coverage = Json::object();
  coverage["events"] = window.size();
  coverage["bytes"] = read.bytes_read;
  coverage["malformed"] = read.malformed_lines;
  coverage["unreadable"] = read.unreadable_files;
  coverage["truncated"] = read.read_limit_reached;
  coverage["limited"] = read.count_limit_reached;
  coverage["events_dropped"] = events_dropped;
  coverage["missing_ranges"] = ranges_json(window_ranges);
  coverage["duplicate_sequences"] = read.duplicate_sequences;
  coverage["rejected_fields"] = read.fields_dropped;
  coverage["source_health"] = health;
  coverage["first_seq"] = first_seq;
  coverage["last_seq"] = last_seq;
  coverage["previous_confirmed_last_seq"] = c;
  coverage["level_debug"] = levels[0];
  coverage["level_info"] = levels[1];
  coverage["level_warn"] = levels[2];
  coverage["level_error"] = levels[3];
  coverage["complete"] = complete;
  Json log_window = Json::object();
  log_window["mode"] = confirmed ? "incremental_since_confirmed" : "from_session_start";
  log_window["first_seq"] = first_seq;
  log_window["last_seq"] = last_seq;
  log_window["previous_confirmed_report_id"] = confirmed ? Json(confirmed->report_id) : Json(nullptr);
  log_window["previous_confirmed_last_seq"] = c;
  log_window["events_before_window"] = c;
  log_window["reconstructable_with_prior_reports"] = complete;
  log_window["standalone_export"] = kStandalone;
  Json m = Json::object();
  m["attachments"] = present;
  m["audio"] = nullptr;
  m["audio_expected"] = plan.audio_path.has_value();
  m["build"] = to_json(build);
  m["contract"] = 1;
  m["coverage"] = coverage;
  m["covered_start"] = covered_start;
  m["covered_end"] = covered_end;
  m["crash_identified"] = trigger == ReportTrigger::CrashIdentified;
  m["created_at"] = model::now_rfc3339();
  m["device"] = to_json(device);
  m["device_key"] = model::device_key(device);
  m["device_slug"] = model::device_slug(device, model::device_key(device));
  // Event files and attachments are already on disk at this point, so their digests can be taken.
  // The value is computed again before the final write.
  m["file_integrity"] = file_integrity_of(dir);
  m["gaps"] = known_gap_codes(gaps, kManifestGapLimit);
  m["launch_session_id"] = shared.session_id;
  m["local_covered_start"] = local_lo ? Json(*local_lo) : Json(nullptr);
  m["local_covered_end"] = local_hi ? Json(*local_hi) : Json(nullptr);
  m["local_coverage"] = Json{{"missing_ranges", ranges_json(read.gaps)}, {"complete", complete && read.gaps.empty()}};
  m["log_window"] = log_window;
  m["object_prefix"] = object_prefix_for(device, m["covered_start"], m["covered_end"], build.app_version, report_id);
  m["observer_session_id"] = shared.session_id;
  m["privacy"] = kPrivacy;
  m["related"] = plan.correlation.to_json();
  m["report_id"] = report_id;
  m["session_id"] = source_id;
  // If the process stops during the audio copy, the directory is left with a manifest that says it
  // is not ready.
  m["snapshot_ready"] = false;
  m["source_process_identity"] = core::json::member(session, "process_identity");
  m["timezone"] = "UTC";
  m["trigger"] = trigger_text;
  m["uploaded_at"] = nullptr;
  if (!store::write_json_atomic(dir / "manifest.json", m)) {
    set_last_error(stats, "manifest_write_failed");
    remove_dir();
    return std::nullopt;
  }

  // Audio, then the finished manifest.
  if (!plan.audio_path) {
    // Audio gaps are appended after the filter, so neither the limit of 32 nor the list of known
    // codes applies to them.
    m["gaps"].push_back("audio_unavailable");
  } else {
    auto copied = copy_audio_attachment(*plan.audio_path, dir);
    if (auto* word = std::get_if<std::string>(&copied))
      m["gaps"].push_back(*word);
    else
      m["audio"] = audio_attachment_json(std::get<AudioAttachment>(copied));
  }
  if (shared.assembly_hook) shared.assembly_hook("manifest_written");
  m["file_integrity"] = file_integrity_of(dir);
  // Set only after the audio has been copied or its gap recorded; the atomic write then replaces
  // the earlier manifest as a whole.
  m["snapshot_ready"] = true;
  if (!store::write_json_atomic(dir / "manifest.json", m)) {
    set_last_error(stats, "report_finalize_failed");
    return std::nullopt;
  }

  auto entry = store::QueueEntry::pending(report_id, source_id, trigger_text);
  entry.covered_start = covered_start;
  entry.covered_end = covered_end;
  entry.first_seq = first_seq;
  entry.last_seq = last_seq;
  entry.chain_complete = complete;
  if (confirmed) entry.previous_report_id = confirmed->report_id;
  // "pending" needs both automatic reporting and a remote sink; otherwise the entry is queued as
  // "disabled" and the report stays local.
  entry.cos_state = shared.auto_report && shared.remote_sink ? "pending" : "disabled";
  if (auto guard = shared.queue_mu.lock(); guard) {
    shared.queue.reports.push_back(std::move(entry));
    if (!shared.queue.save(shared.root)) {
      set_last_error(stats, "queue_save_failed");
      return std::nullopt;
    }
  }
  // The marker goes into the source session's directory, not the report's, and is written after
  // the queue step. Its result is ignored because the report already exists.
  if (unclean) {
    (void)store::write_json_atomic(source_dir / "supplement_queued.json",
                                   Json{{"report_id", report_id}, {"queued_at", model::now_rfc3339()}, {"trigger", trigger_text}});
  }
  stats.reports_created.fetch_add(1);
  record_internal(shared, EventInput::make("info", "sdk", "report_created")
                              .fields(Json{{"report_id", report_id}, {"trigger", trigger_text}, {"event_count", window.size()}}));
  return report_id;
}

}  // namespace diagnostic_sdk

// The local export: one self-contained ZIP per report in the outbox, carrying the session's whole
// event log, written under a temporary name and renamed into place.
#include "diagnostic_sdk/local_zip_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/owned_file.h"
#include "core/time.h"
#include "core/unicode.h"
#include "diagnostic_sdk/store.h"
#include "core/zip_writer.h"

namespace diagnostic_sdk {
namespace {

namespace fs = std::filesystem;

DeliveryError retryable(std::string reason) { return DeliveryError{std::move(reason), true}; }
DeliveryError final_error(std::string reason) { return DeliveryError{std::move(reason), false}; }

// Keeps ASCII letters, digits, dash, dot and underscore, at most 24 of them, so the version can go
// into a file name: "1.4.0+dev build" becomes "1.4.0devbuild". A manifest without a text
// app_version yields "unknown".
std::string filtered_version(const Json& manifest) {
  const auto text = core::json::as_string(core::json::member(core::json::member(manifest, "build"), "app_version"));
  const std::string source = text ? std::string(*text) : "unknown";
  std::string out;
  for (char c : source) {
    if (out.size() >= 24) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_')
      out.push_back(c);
  }
  return out;
}

bool slug_ok(std::string_view slug) {
  // The limit of 80 counts bytes, not characters. Validity is tested first so that the decoded
  // characters below are the ones really in the text.
  if (slug.size() > 80 || !core::unicode::is_valid_utf8(slug)) return false;
  for (char32_t c : core::unicode::decode_utf8(slug))
    if (!core::unicode::is_alphanumeric(c) && c != U'-') return false;
  return true;
}

// Turns "2024-05-06T07:08:09.123Z" into "20240506T070809Z". The substr offsets depend on the fixed
// layout that model::format_time writes. A missing or unreadable time gives "unknown" instead of
// failing the delivery.
std::string compact_time(const Json& v) {
  const auto text = core::json::as_string(v);
  if (!text) return "unknown";
  const auto t = core::parse_rfc3339(*text);
  if (!t) return "unknown";
  const std::string full = model::format_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      std::chrono::floor<std::chrono::seconds>(*t)));
  return full.substr(0, 4) + full.substr(5, 2) + full.substr(8, 2) + "T" + full.substr(11, 2) + full.substr(14, 2) +
         full.substr(17, 2) + "Z";
}

Json member_copy(const Json& v, const char* name) { return core::json::member(v, name); }

// Fills the archive behind fd with a manifest rewritten for the full log, the event log, the
// attachments and optional audio. On error the file is left half written; deliver closes and
// removes it.
std::optional<DeliveryError> write_archive(int fd, const VerifiedReport& report) {
  auto zip = core::ZipWriter::over_fd(fd);
  if (!zip) return retryable("local_zip_failed");
  Json m = *report.manifest;
  // Keeps the window of the cloud report under its own name, since log_window is rewritten below
  // to describe the whole session.
  m["cloud_log_window"] = member_copy(*report.manifest, "log_window");
  if (!m["log_window"].is_object()) m["log_window"] = Json::object();
  m["log_window"]["mode"] = "full_available_session";
  m["log_window"]["previous_confirmed_report_id"] = nullptr;
  auto text = core::fs::read_owned_file(report.full_events_path, std::nullopt, core::fs::kOwnedReadableByOthers);
  if (!text || !core::unicode::is_valid_utf8(*text)) return retryable("local_events_unreadable");
  std::vector<Json> events;
  core::json::ParseOptions options;
  options.refuse_duplicates = false;
  // The bound is inclusive, so text ending in a newline gives one last empty piece, which does not
  // parse and is skipped. Other unparsable lines are likewise missing from the counts, yet stay in
  // the archived log, which is copied from disk.
  for (size_t pos = 0; pos <= text->size();) {
    size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    if (auto v = core::json::parse(std::string_view(*text).substr(pos, nl - pos), options)) events.push_back(std::move(*v));
    pos = nl + 1;
  }
  if (!m["coverage"].is_object()) m["coverage"] = Json::object();
  // This reference points into m. New top-level members are added to m only after its last use, so
  // keep that order when adding fields.
  Json& coverage = m["coverage"];
  // Completeness and gaps come from local_coverage, because the manifest's own coverage member is
  // about to be overwritten with figures for the full log.
  const Json& local = core::json::member(*report.manifest, "local_coverage");
  coverage["events"] = events.size();
  coverage["complete"] = core::json::member(local, "complete");
  coverage["missing_ranges"] = core::json::member(local, "missing_ranges");
  for (const char* level : {"debug", "info", "warn", "error"}) {
    uint64_t n = 0;
    for (const auto& e : events) n += core::json::text_is(core::json::member(e, "level"), level);
    coverage[std::string("level_") + level] = n;
  }
  m["log_window"]["previous_confirmed_last_seq"] = 0;
  m["log_window"]["events_before_window"] = 0;
  coverage["first_seq"] = events.empty() ? Json(0) : core::json::member(events.front(), "seq");
  coverage["last_seq"] = events.empty() ? Json(0) : core::json::member(events.back(), "seq");
  m["log_window"]["first_seq"] = coverage["first_seq"];
  m["log_window"]["last_seq"] = coverage["last_seq"];
  // The archive needs no earlier report to be read, so being reconstructable comes down to the
  // local log being complete.
  m["log_window"]["reconstructable_with_prior_reports"] = coverage["complete"];
  auto [lo, hi] = model::event_time_bounds(events);
  m["covered_start"] = lo ? Json(*lo) : Json(nullptr);
  m["covered_end"] = hi ? Json(*hi) : Json(nullptr);
  if (!m["file_integrity"].is_object()) m["file_integrity"] = Json::object();
  // The log is stored in the archive as events.jsonl, so its integrity entry must move to that
  // name; it replaces the entry that described the windowed log.
  m["file_integrity"]["events.jsonl"] = core::json::member(m["file_integrity"], "events-full.jsonl");
  m["file_integrity"].erase("events-full.jsonl");
  std::string manifest_text;
  try {
    manifest_text = store::json_file_text(m);
  } catch (...) {
    // Final, because the same manifest would fail to serialize again on a retry.
    return final_error("local_manifest_invalid");
  }
  if (!zip->add_bytes("manifest.json", manifest_text)) return retryable("local_zip_failed");
  auto add = [&](const char* name, const fs::path& path, const char* unreadable,
                 core::ZipWriter::Method method) -> std::optional<DeliveryError> {
    auto added = zip->add_file(name, path, method);
    // A source file that cannot be opened gets the caller's reason; other failures are put down to
    // the archive itself.
    if (added) return std::nullopt;
    return retryable(added.error().reason_code == "open_failed" ? unreadable : "local_zip_failed");
  };
  if (auto e = add("events.jsonl", report.full_events_path, "local_attachment_unreadable", core::ZipWriter::Method::Deflate)) return e;
  if (auto e = add("attachments.json", report.attachments_path, "local_attachment_unreadable", core::ZipWriter::Method::Deflate))
    return e;
  if (report.audio) {
    const std::string name = "audio." + report.audio->extension;
    // Audio is stored without compression, unlike the two JSON entries.
    if (auto e = add(name.c_str(), report.audio->path, "local_audio_unreadable", core::ZipWriter::Method::Store)) return e;
  }
  // Finishing comes before the sync, so that the closing records of the ZIP reach the disk too
  // before deliver renames the file.
  if (!zip->finish()) return retryable("local_zip_failed");
  if (::fdatasync(fd) != 0) return retryable("local_export_sync_failed");
  return std::nullopt;
}

}  // namespace

// Checks the identity and file name before creating the temporary file, then writes, closes and
// renames. A bad manifest is a final error, since trying again cannot change it; failures of the
// file system are retryable.
std::variant<DeliveryReceipt, DeliveryError> LocalZipSink::deliver(const VerifiedReport& report) {
  if (auto made = store::private_dir(outbox_); !made)
    return retryable("local_export_unavailable: " + made.error().message);
  const Json& m = *report.manifest;
  const auto report_id = core::json::as_string(core::json::member(m, "report_id"));
  if (!report_id) return final_error("local_manifest_invalid");
  const std::string version = filtered_version(m);
  const auto slug = core::json::as_string(core::json::member(m, "device_slug"));
  if (!slug || !slug_ok(*slug)) return final_error("local_manifest_invalid");
  const std::string name = fmt::format("{}_{}_{}_v{}_{}.zip", *slug, compact_time(core::json::member(m, "local_covered_start")),
                                       compact_time(core::json::member(m, "local_covered_end")), version, *report_id);
  if (!store::valid_local_filename(*report_id, name)) return final_error("local_manifest_invalid");
  const fs::path final_path = outbox_ / name;
  // The temporary file sits in the outbox itself, so the rename stays within one directory and can
  // replace the name in a single step.
  const fs::path temp = outbox_ / fmt::format(".{}.{}.tmp", *report_id, ::getpid());
  // O_EXCL and O_NOFOLLOW make the open fail if something, even a symbolic link, already has this
  // name. Mode 0600 limits access to the owner.
  core::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Removing the name after a failed open clears a leftover with the same report id and pid, so
  // that a later try can succeed.
  if (!fd) {
    ::unlink(temp.c_str());
    return retryable("local_export_open_failed");
  }
  if (auto failed = write_archive(fd.get(), report)) {
    fd.reset();
    ::unlink(temp.c_str());
    return *failed;
  }
  fd.reset();
  // A rename normally replaces an older export of the same name. If it fails, the target is
  // removed and the rename is tried once more before giving up.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    ::unlink(final_path.c_str());
    if (::rename(temp.c_str(), final_path.c_str()) != 0) {
      ::unlink(temp.c_str());
      return retryable("local_export_rename_failed");
    }
  }
  return DeliveryReceipt{"outbox/" + name, std::nullopt, std::nullopt};
}

}  // namespace diagnostic_sdk

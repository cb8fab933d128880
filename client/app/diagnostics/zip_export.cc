/*
 * Builds a diagnostics ZIP in two calls. plan_export gathers evidence into one
 * DiagnosticCollection, writes it as a verified archive in a staging folder and returns a preview
 * token; export_zip takes that token later and moves the staged archive to the chosen destination,
 * collecting nothing anew. The collectors add JSON entries, media, warnings and filter ids to the
 * shared collection, and their order matters because later steps read the filter that earlier ones
 * fill. The size budget is checked as JSON entries are added and again on the finished archive.
 * The lock and counters for task events are process-wide.
 */
#include "diagnostics/zip_export.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fault.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/uuid.h"
#include "core/zip_writer.h"
#include "diagnostics/diagnostic_paths.h"
#include "diagnostics/evidence.h"
#include "diagnostics/workspace_evidence.h"
#include "diagnostics/field_keys.h"
#include "workspace_database/writer.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_store.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Allowances for the ZIP's own structure, used by estimated_bytes on top of the content sizes.
constexpr uint64_t kFixedOverhead = 18432;
constexpr uint64_t kPerEntry = 1024;
// Cap on the manifest bytes that read_staged parses. A longer manifest is cut here, and a cut
// object does not parse, so the archive then counts as unreadable.
constexpr size_t kManifestReadLimit = 262144;

// A value other than "7d" or "task" gets the 24-hour text, so a new scope needs its own branch
// here as well as in parse_export_options.
std::string scope_description(const std::string& scope) {
  if (scope == "7d") return "Tasks and recordings active in the last 7 days, plus runtime logs from that period";
  if (scope == "task") return "Selected task and its retained snapshots/model calls";
  return "Tasks and recordings active in the last 24 hours, plus runtime logs from that period";
}

// Identity of the running build and machine. What cannot be found out is written as null, so it
// can be told apart from a real value.
Value environment_record(const ExportContext& context) {
  Value env = Value::object();
  env["app_version"] = context.app_version;
  env["build_id"] = context.build_id;
  env["source_commit"] = context.source_commit;
  env["source_dirty"] = context.source_dirty;
  const auto sha = context.binary_sha256 ? context.binary_sha256() : std::nullopt;
  env["binary_sha256"] = sha ? Value(*sha) : Value(nullptr);
  env["build_identity_note"] = "app_version alone does not identify a build";
  env["os"] = core::paths::platform_os();
  env["arch"] = core::paths::platform_arch();
  // hardware_concurrency returns 0 when the count is unknown; that becomes null below, not a
  // machine with zero CPUs.
  const unsigned cpus = std::thread::hardware_concurrency();
  env["logical_cpu_count"] = cpus ? Value(cpus) : Value(nullptr);
  return env;
}

// The callback is optional. The fallback keeps the member present in both the manifest and the
// preview result when no SDK is hooked up.
Value sdk_status(const ExportContext& context) {
  if (context.sdk_status) return context.sdk_status();
  return Value{{"initialized", false}, {"auto_report", false}, {"credentials", "unavailable"},
               {"note", "diagnostic SDK not initialized"}};
}

// The task lineage of a selected recording: the tasks whose events name a recording the filter
// holds join the filter, so the main pass takes their other events too. One read budget for the
// whole pass; an unreadable file is skipped.
void index_task_lineage(DiagnosticCollection& c, const std::vector<fs::path>& files) {
  uint64_t budget = kLineageReadBudget;
  for (const auto& path : files) {
    struct stat st {};
    const bool known = ::lstat(path.c_str(), &st) == 0;
    // Only a file of known size within kHistoryReadLimit is weighed against what is left. With
    // 1,000 bytes of budget left, such a file of 1,200 bytes ends the pass; one that is larger
    // than the limit or cannot be examined goes on to read_history_file, which decides.
    const bool small = known && static_cast<uint64_t>(st.st_size) <= kHistoryReadLimit;
    const bool may_read = budget > 0 && (!small || static_cast<uint64_t>(st.st_size) <= budget);
    if (!may_read) {
      c.warnings.insert(
          "Task lineage indexing reached its 128 MiB read budget; some related task evidence may be unavailable");
      // Stops the whole pass, even if a later, smaller file would still fit. Lineage only widens
      // the filter, so running out is a warning and the main pass still runs.
      return;
    }
    auto event = read_history_file(path, budget);
    if (!event) continue;
    // Both lookups go through member(), so an event without "data" or "memo_id" gives a value that
    // fails the is_string test below and is passed over.
    const Value& memo = core::json::member(core::json::member(*event, "data"), "memo_id");
    const Value& task = core::json::member(*event, "task_id");
    if (memo.is_string() && c.filter.recording_ids.contains(memo.get<std::string>()) && task.is_string())
      c.filter.add_task_id(task.get<std::string>());
  }
}

// Waits, in short sleeps and at most 5 s, for the task events already handed to the writer.
void wait_for_queued_task_writes(DiagnosticCollection& c, const core::Clock& clock) {
  // Monotonic time, so a change of the wall clock neither shortens nor stretches the wait.
  const auto start = clock.mono_now();
  while (task_events_pending().load(std::memory_order_acquire) > 0) {
    // Tested before each sleep, so the wait can overrun its limit by about one poll interval. With
    // nothing pending the loop body never runs.
    if (clock.mono_now() - start >= kPendingWritesWait) {
      c.warnings.insert(
          "Queued task diagnostics did not finish writing within the export timeout; the newest events may be missing");
      return;
    }
    clock.sleep_for(kPendingWritesPoll);
  }
}

// The task history the export reads: the writer's folder, then the older metadata folder.
core::Status collect_task_history(DiagnosticCollection& c, const ExportContext& context, const fs::path& root,
                                  const DiagnosticExportOptions& o, int64_t now) {
  // Held until the function returns, thus also across add_recording, which takes the database
  // writer lock. The order is task diagnostics lock first, writer lock second; code that needs
  // both must keep it or risk a deadlock.
  std::unique_lock lock(task_diagnostics_lock(), std::try_to_lock);
  // A busy lock is not an error: the export goes on without task history and the warning records
  // the gap.
  if (!lock.owns_lock()) {
    c.warnings.insert("Task diagnostic history is busy or unavailable; this source was omitted without waiting");
    return {};
  }
  std::vector<fs::path> files = TRY(list_history_files(root / "task-diagnostics"));
  const auto metadata = TRY(list_history_files(root / "task-diagnostics-metadata"));
  files.insert(files.end(), metadata.begin(), metadata.end());
  // Must run before the loop below. If the first file holds an event of task T with no recording
  // and the ninth ties T to the selected recording, only this earlier pass lets the first one in.
  if (o.task_id && c.selected_found) index_task_lineage(c, files);
  for (const auto& path : files) {
    // A fresh budget per file, unlike the lineage pass: one large event cannot use up the
    // allowance of the files after it.
    uint64_t budget = kHistoryReadLimit;
    auto event = read_history_file(path, budget);
    // An unreadable event costs only itself. Failures of add_recording or add_section_record
    // further down end the collection instead.
    if (!event) {
      c.warnings.insert(event.error().message);
      continue;
    }
    const std::string task_id = core::json::member_text(*event, "task_id");
    const Value& memo = core::json::member(core::json::member(*event, "data"), "memo_id");
    // In a task scope, an event also counts when its task or its recording is already in the
    // filter, even if in_scope turns it down. This is how events of other tasks on the same
    // recording are taken in.
    const bool related = o.task_id && c.selected_found &&
                         (c.filter.task_ids.contains(task_id) ||
                          (memo.is_string() && c.filter.recording_ids.contains(memo.get<std::string>())));
    if (!in_scope(o, task_id, rfc3339_seconds(core::json::member(*event, "captured_at")), now) && !related) continue;
    c.selectable.insert(task_id);
    // The filter grows while the loop runs, so files read later are matched against the ids found
    // in earlier ones.
    if (o.task_id) c.filter.add_task_id(task_id);
    if (memo.is_string()) {
      if (o.task_id) c.filter.add_recording_id(memo.get<std::string>());
      // A false result means the recording has no live memo, which is only a warning; a database
      // error leaves the function through TRY.
      if (context.writer && !TRY(add_recording(c, *context.writer, context.data_dir, memo.get<std::string>(), o)))
        c.warnings.insert("A task's source recording is no longer available");
    }
    if (core::json::member_text(*event, "event_type") == "model_call") ++c.model_calls;
    // Compared with a JSON true, so a missing or non-boolean "omitted" does not raise the warning.
    if (core::json::member(core::json::member(*event, "data"), "omitted") == Value(true))
      c.warnings.insert("An oversized task event was omitted at capture time");
    TRY(add_section_record(c, "tasks", *event, o.redact_personal));
  }
  return {};
}

// Runs the collectors in a fixed order, then adds the warnings that depend on their totals. A
// source that is absent or busy becomes a warning, so the ZIP itself tells what it lacks; a
// returned error abandons the whole collection.
core::Result<DiagnosticCollection> collect_evidence(const ExportContext& context, const DiagnosticExportOptions& o) {
  TRY(check_diagnostic_path(context.data_dir));
  // An empty storage_root means that logs and history live under the data folder. Recordings and
  // media are resolved from data_dir in either case.
  const fs::path& root = context.storage_root.empty() ? context.data_dir : context.storage_root;
  // Taken once, so the sources judge "in scope" against the same instant however long the
  // collection takes.
  const int64_t now = now_seconds(context);
  DiagnosticCollection c;
  c.field_ok = context.field_ok;
  if (context.writer && context.pool) {
    // Goes first: collect_task_history reads c.selected_found and the recording ids in the filter,
    // and on this new collection nothing else could have filled them before it.
    TRY(collect_recordings(c, *context.pool, *context.writer, context.data_dir, o, now));
  } else {
    c.warnings.insert("The workspace database is unavailable: recordings and cloud receipts were not collected; their "
                      "absence proves nothing.");
  }
  // Has to come before the history files are listed, or events still queued would be missed
  // although they are about to reach the disk.
  wait_for_queued_task_writes(c, context.clock ? *context.clock : core::real_clock());
  if (task_events_dropped() > 0)
    c.warnings.insert("Task diagnostic events were dropped during this process lifetime; reconstruction may be incomplete");
  if (task_write_failures() > 0)
    c.warnings.insert("Task diagnostic writes failed during this process lifetime; reconstruction may be incomplete");
  TRY(collect_task_history(c, context, root, o, now));
  TRY(collect_run_records(c, context, root, o, now));
  TRY(collect_recorder_journal(c, context, root, o, now));
  // Runtime log lines carry no task, so a task export could not tell which of them belong to it.
  if (o.task_id)
    c.warnings.insert("Unattributed runtime logs are excluded from task exports");
  else
    TRY(collect_runtime_logs(c, root, o, now));
  // Counters are read again after the wait, so a non-zero "pending" shows events that were still
  // unwritten at this point. preview_receipt finds this entry by its section name; rename the two
  // together.
  TRY(add_json_entry(c, "task-diagnostics-health",
                     Value{{"metadata_only", true},
                           {"pending", task_events_pending().load(std::memory_order_acquire)},
                           {"dropped", task_events_dropped()},
                           {"write_failed", task_write_failures()}}));
  TRY(collect_runtime_journal(c, context, root, o, now));
  if (context.writer) TRY(collect_cloud_receipts(c, *context.writer, o, now));
  c.warnings.insert(
      "Task event history retains at most 7 days, 2,000 events and 128 MiB; per-event write limit is 64 KiB (older "
      "records may use the historical 8 MiB limit). Metadata-only events use a separate bounded directory; historical "
      "content records are read through a metadata projection and never deleted by the new writer. Legacy files are "
      "outside the new capture retention bound. Older or previously cleaned records are unavailable.");
  c.warnings.insert(
      "Recorder transfer history retains at most 50 attempt summaries. Chat history is available only when captured in "
      "an Ask AI trace.");
  // These absence warnings are valid only after the collectors have run, since they rest on the
  // totals in the collection.
  if (c.model_calls == 0)
    c.warnings.insert(
        "No retained model-call records were found in this scope; earlier calls were not captured or have been "
        "cleaned. Model-call records are metadata-only and contain no prompts or outputs.");
  if (c.selectable.empty())
    c.warnings.insert("No retained tasks were found in this scope. Missing history does not establish that no error occurred.");
  if (o.redact_personal && o.include_media)
    c.warnings.insert("Source media is original and unredacted: it can contain voices, faces and identifying content.");
  TRY(add_section_record(c, "environment", environment_record(context), o.redact_personal));
  const std::vector<std::string> task_ids(c.selectable.begin(), c.selectable.end());
  c.task_options = task_option(task_ids, kTaskOptionLimit);
  // A task export with no task in it is refused, while the time scopes still give a ZIP that
  // carries the warning above.
  if (o.scope == "task" && c.selectable.empty()) return core::fail("This task has no available diagnostic history");
  TRY(check_size_budget(c));
  return c;
}

// Builds the manifest from the finished collection. The estimate is passed in because it is taken
// before the manifest becomes an entry itself.
Value manifest_of(const ExportContext& context, const DiagnosticExportOptions& o, const DiagnosticCollection& c,
                  uint64_t estimate) {
  Value m = Value::object();
  m["version"] = 1;
  m["created_at"] = core::now_rfc3339();
  m["scope"] = o.scope;
  m["scope_description"] = scope_description(o.scope);
  // With redaction on, the id becomes "id-" and the first 16 hex digits of its SHA-256, 19
  // characters in all. The same task keeps the same label from one export to the next without its
  // id being shown.
  if (o.task_id)
    m["task_id"] = o.redact_personal ? Value("id-" + core::sha256_hex(*o.task_id).substr(0, 16)) : Value(*o.task_id);
  else
    m["task_id"] = nullptr;
  m["redact_personal"] = o.redact_personal;
  m["include_media"] = o.include_media;
  m["credentials"] = "Removed from all diagnostic text in both modes";
  m["recording_count"] = c.recording_ids.size();
  m["task_count"] = c.selectable.size();
  m["media_count"] = c.media.size();
  m["estimated_bytes"] = estimate;
  m["limit_bytes"] = kZipLimitBytes;
  m["warnings"] = Value(std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
  m["journal"] = c.journal;
  m["os_crash"] = c.os_crash;
  m["diagnostic_sdk"] = sdk_status(context);
  const auto sha = context.binary_sha256 ? context.binary_sha256() : std::nullopt;
  m["build_identity"] = Value{{"build_id", context.build_id},
                              {"source_commit", context.source_commit},
                              {"source_dirty", context.source_dirty},
                              {"app_version", context.app_version},
                              {"binary_sha256", sha ? Value(*sha) : Value(nullptr)},
                              {"note", "ordinary version alone is not build identity"}};
  // Redacted member by member: a status word under a credential-like name in one embedded record
  // (the SDK's "credentials": "unavailable") is then not masked out of the warnings and the build
  // identity, and the manifest's own statement about credentials stands as written.
  Value redacted = Value::object();
  // The personal-data flag is false here whatever the user chose, so a member holding personal
  // text must be reduced before this point, as task_id is above.
  for (const auto& [name, value] : m.items()) redacted[name] = name == "credentials" ? value : redact_document(value, false);
  return redacted;
}

// The same file, component by component.
bool same_path(const fs::path& a, const fs::path& b) {
  // Compares names only and resolves no links. The loop ends at the shorter path, so "/a/b" and
  // "/a/b/c" agree up to there and are told apart by the end check.
  auto x = a.begin(), y = b.begin();
  for (; x != a.end() && y != b.end(); ++x, ++y)
    if (*x != *y) return false;
  return x == a.end() && y == b.end();
}

// Opens a recording's source media for the archive, under the writer lock from the re-read of its
// recording to the open, so the recording cannot be replaced between the check and the open.
core::Result<core::fs::UniqueFd> open_collected_media(const ExportContext& context, const CollectedMedia& m) {
  // Without a database the recording cannot be read again, so the preview is treated as stale and
  // the media is not opened from its remembered path.
  if (!context.writer) return core::fail(std::string(kStaleText));
  auto guard = TRY(workspace_database::lock_writer_checked(*context.writer));
  auto view = storage::load_memo_source_view(guard.connection(), m.recording_id);
  if (!view) {
    // A recording deleted since the evidence was collected makes the preview stale; other database
    // errors keep their own message.
    if (view.error().message == storage::kRecordNotFound) return core::fail(std::string(kStaleText));
    return std::unexpected(view.error());
  }
  const fs::path source = TRY(resolve_source_media(context.data_dir, *view));
  // The recording may still exist but point to another file than the one that was estimated; that
  // also counts as stale.
  if (!same_path(source, m.source)) return core::fail(std::string(kStaleText));
  // O_NONBLOCK keeps the open from hanging, with the writer lock held, if the path is a FIFO with
  // no writer. It does not change how a regular file is read.
  core::fs::UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::fail("Selected source media became unavailable");
  return fd;
}

// Writes the collection to `temp` (created exclusively, 0600); the caller removes it on failure.
core::Status write_archive(const ExportContext& context, const fs::path& temp, const DiagnosticCollection& c) {
  core::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return core::fail(write_error_text(errno));
  auto zip = core::ZipWriter::over_fd(fd.get());
  if (!zip) return core::fail(std::string(kZipNotWrittenText));
  // Entries go in collection order, which puts the manifest after the other JSON entries and
  // before the media.
  for (const auto& e : c.entries)
    if (!zip->add_bytes(e.name, e.bytes)) return core::fail(zip_error_text(*zip));
  // Media is stored as it is (already compressed), and only as the estimate saw it.
  for (const auto& m : c.media) {
    const core::fs::UniqueFd media = TRY(open_collected_media(context, m));
    struct stat st {};
    // Asks the open descriptor, not the path, so the size belongs to the very file that is about
    // to be read.
    if (::fstat(media.get(), &st) != 0) return core::fail(write_error_text(errno));
    if (static_cast<uint64_t>(st.st_size) != m.size)
      return core::fail("Source media changed. Refresh the diagnostic estimate.");
    // The size check above covers changes before the copy; "length_changed" covers a file that
    // grows or shrinks while it is being read.
    if (auto added = zip->add_open_file(m.name, media.get(), m.size, core::ZipWriter::Method::Store); !added) {
      if (added.error().reason_code == "length_changed")
        return core::fail("Source media changed while exporting. Refresh the diagnostic estimate.");
      return core::fail(zip_error_text(*zip));
    }
  }
  // finish writes the ZIP's closing directory, so it must precede the sync and the size check,
  // which would otherwise miss it.
  if (!zip->finish()) return core::fail(zip_error_text(*zip));
  if (::fdatasync(fd.get()) != 0) return core::fail(write_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(write_error_text(errno));
  // The earlier budget worked on an estimate; this is the real size. Exactly the limit passes, one
  // byte more fails.
  if (static_cast<uint64_t>(st.st_size) > kZipLimitBytes) return core::fail("Diagnostic ZIP exceeded its 256 MiB limit");
  fd.reset();
  // Reads the archive back by name. The manifest is already among the entries, so 12 entries and 2
  // media files must give 14.
  return verify_staged_zip(temp, c.entries.size() + c.media.size());
}

// What export_zip needs to know about the archive. It is read back from the ZIP because the
// collection does not outlive plan_export.
struct StagedContents {
  Value warnings;
  size_t cloud_receipts = 0;
};

// Walks the archive's headers and parses only manifest.json. A ZIP that cannot be walked to its
// end, or has no parsable manifest, is an error.
core::Result<StagedContents> read_staged(const fs::path& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  // Frees the reader as well as making the error, so an early exit from this function must go
  // through it.
  auto fail = [&]() -> core::Result<StagedContents> {
    archive_read_free(a);
    return core::fail(std::string(kVerifyText));
  };
  if (archive_read_open_filename(a, path.c_str(), 65536) != ARCHIVE_OK) return fail();
  StagedContents out;
  std::optional<Value> manifest;
  size_t count = 0;
  archive_entry* e = nullptr;
  int rc;
  // A header that returns even a libarchive warning ends the loop, and the end-of-file test below
  // then rejects the archive.
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    ++count;
    // libarchive may return a null name; it is read as empty and so matches neither test below.
    const std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (name.starts_with("cloud-receipts/")) ++out.cloud_receipts;
    if (name != "manifest.json") continue;
    std::string bytes;
    char buf[65536];
    la_ssize_t n;
    // Can overshoot the limit by up to one buffer, which the resize below cuts off; memory stays
    // bounded whatever size the entry claims.
    while (bytes.size() <= kManifestReadLimit && (n = archive_read_data(a, buf, sizeof buf)) > 0)
      bytes.append(buf, static_cast<size_t>(n));
    if (bytes.size() > kManifestReadLimit) bytes.resize(kManifestReadLimit);
    auto parsed = core::json::parse(bytes, core::json::ParseOptions{false, core::json::kMaxDepth});
    if (!parsed) return fail();
    manifest = std::move(*parsed);
  }
  if (rc != ARCHIVE_EOF || !manifest) return fail();
  archive_read_free(a);
  out.warnings = core::json::member(*manifest, "warnings");
  if (out.warnings.is_null()) out.warnings = Value::array();
  (void)count;
  return out;
}

// A count separate from read_staged's walk. An archive that will not open gives 0, which cannot
// match the expected number since a manifest is always among the entries.
size_t entry_count(const fs::path& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  size_t count = 0;
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) ++count;
  }
  archive_read_free(a);
  return count;
}

// True when parent's components are the first ones of child, and also when the two are equal.
// Going by component keeps "/home/u/app2" out of "/home/u/app", which a plain string prefix would
// not. Both paths must be canonical, as links and ".." are not resolved here.
bool inside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin();
  for (auto p = parent.begin(); p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

// Fallback for a staged file that cannot be renamed into place. The target must not exist yet, and
// on failure a partly written copy may remain, which the caller removes.
core::Status copy_file_to(const fs::path& from, const fs::path& to) {
  core::fs::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return core::fail(write_error_text(errno));
  core::fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return core::fail(write_error_text(errno));
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(write_error_text(errno));
    }
    if (n == 0) break;
    // Written here rather than through write_all, so the failure keeps its code (a full disk).
    for (ssize_t done = 0; done < n;) {
      // Stays -1 when a fault is injected, so the test takes the same path as a failed write.
      ssize_t w = -1;
      if (const auto injected = core::fault::hit("diagnostics_export.copy_write")) errno = *injected;
      else w = ::write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so EIO stands in for it; otherwise a leftover code
      // could choose the wrong message.
      if (w <= 0) return core::fail(write_error_text(w < 0 ? errno : EIO));
      done += w;
    }
  }
  // Flushed before the caller gives the copy its final name, so that name does not appear ahead of
  // its data.
  if (::fdatasync(out.get()) != 0) return core::fail(write_error_text(errno));
  return {};
}

}  // namespace

// Turns the caller's JSON into checked options. A scope that is missing or not a string leaves the
// default, but an unknown string is refused. task_id is read only under the "task" scope, so
// elsewhere a set o.task_id means that scope.
core::Result<DiagnosticExportOptions> parse_export_options(const Value& options) {
  DiagnosticExportOptions o;
  const Value& scope = core::json::member(options, "scope");
  if (scope.is_string()) {
    const std::string s = scope.get<std::string>();
    if (s == "24h" || s == "7d") {
      o.scope = s;
    } else if (s == "task") {
      const Value& task = core::json::member(options, "task_id");
      if (!task.is_string()) return core::fail("Choose a task");
      const auto id = core::canonical_uuid(task.get<std::string>());
      if (!id) return core::fail("Choose a valid task");
      o.scope = s;
      o.task_id = *id;
    } else {
      return core::fail("Choose a diagnostic scope");
    }
  }
  // An absent or null flag keeps its default. Values such as 1 or "true" are refused, not
  // converted, so a privacy choice is never guessed.
  for (auto [name, flag] : {std::pair{"redact_personal", &o.redact_personal}, {"include_media", &o.include_media}}) {
    const Value& v = core::json::member(options, name);
    if (v.is_null()) continue;
    if (!v.is_boolean()) return core::fail("Diagnostic privacy choices must be boolean");
    *flag = v.get<bool>();
  }
  return o;
}

// Counts JSON at its full length plus the allowances. Three entries of 2,000 bytes and one media
// file of 1,000,000 give 18,432 + 4 * 1,024 + 6,000 + 1,000,000 = 1,028,528.
uint64_t estimated_bytes(const DiagnosticCollection& c) {
  uint64_t total = kFixedOverhead + kPerEntry * (c.entries.size() + c.media.size());
  for (const auto& e : c.entries) total += e.bytes.size();
  for (const auto& m : c.media) total += m.size;
  return total;
}

// Exactly the limit is accepted. Because add_json_entry ends with this check, a collection that
// grows too large stops early, before an archive is written.
core::Status check_size_budget(const DiagnosticCollection& c) {
  if (estimated_bytes(c) > kZipLimitBytes) return core::fail(std::string(kBudgetText));
  return {};
}

core::Status add_json_entry(DiagnosticCollection& c, std::string_view section, const Value& value) {
  std::string bytes;
  // Serialising can throw on a value it cannot write; here that becomes an ordinary error status.
  try {
    bytes = core::json::write_pretty(value);
  } catch (const std::exception& e) {
    return core::fail(e.what());
  }
  // The number counts entries across all sections: after two "tasks" entries the environment
  // becomes "environment/3.json". That keeps names unique as long as entries are only appended.
  // The entry stays in the collection even when the budget check fails, so callers must stop on
  // the error.
  c.entries.push_back({fmt::format("{}/{}.json", section, c.entries.size() + 1), std::move(bytes)});
  return check_size_budget(c);
}

// The projection is applied first, to all sections. A section not named in the list below also
// goes through redaction, so a new one is redacted unless it is added there.
core::Status add_section_record(DiagnosticCollection& c, std::string_view section, const Value& value,
                                bool redact_personal) {
  Value reduced = metadata_projection(section, value, c.field_ok);
  // The metadata-only forms hold nothing the field check did not pass; the rest is redacted.
  if (section == "tasks" || section == "recordings" || section == "ask-ai-traces" || section == "recorder-diagnostics")
    return add_json_entry(c, section, reduced);
  return add_json_entry(c, section, redact_document(reduced, redact_personal));
}

// Guards the task history files for the whole process. It is not recursive, so a thread that
// already holds it must not start a collection.
std::mutex& task_diagnostics_lock() {
  static std::mutex lock;
  return lock;
}
// Also 0 when no counter has been installed, so zero alone does not prove that nothing was
// dropped.
uint64_t task_events_dropped() {
  const auto& counter = task_events_dropped_counter();
  return counter ? counter() : 0;
}

// Task events handed over but not yet written. Whoever raises it must lower it on failure too: a
// count that stays up makes each export wait out the full timeout.
std::atomic<uint64_t>& task_events_pending() {
  static std::atomic<uint64_t> pending{0};
  return pending;
}

// Returned by reference so that it can be assigned from outside. Nothing here synchronises that
// with a call, so install it before exports can run.
std::function<uint64_t()>& task_events_dropped_counter() {
  static std::function<uint64_t()> counter;
  return counter;
}

// Returns the folder for staged archives, created if needed and limited to its owner. The path
// check follows the creation, so it looks at the folder that is really used.
core::Result<fs::path> staging_dir(const fs::path& data_dir) {
  const fs::path dir = data_dir / "diagnostic-staging";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail("Local diagnostics location is unavailable");
  ::chmod(dir.c_str(), 0700);
  TRY(check_diagnostic_path(dir));
  return dir;
}

// Removes staged files older than an hour and, of the younger ZIPs, all but the newest four. It is
// best effort and reports nothing. Both plan_export and export_zip call it, so a token can expire
// by age or be pushed out by newer previews.
void prune_staging(const fs::path& staging) {
  std::error_code ec;
  fs::directory_iterator it(staging, ec);
  if (ec) return;
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::pair<fs::file_time_type, fs::path>> young;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // is_regular_file follows links, hence the separate test: links and folders are left alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto mtime = fs::last_write_time(it->path(), ec);
    // An unreadable time counts as now, so the file is kept for this round.
    if (ec) mtime = now;
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
    // The age is cut to whole seconds, so a file of 3,600.9 seconds still counts as 3,600 and
    // stays.
    if (age >= 3601) {
      // Age applies to leftover .partial files too; the limit of four below looks only at .zip
      // names.
      fs::remove(it->path(), ec);
    } else if (it->path().extension() == ".zip") {
      young.emplace_back(mtime, it->path());
    }
  }
  // Newest first, so with six young ZIPs indexes 4 and 5, the two oldest, are removed.
  std::sort(young.begin(), young.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 4; i < young.size(); ++i) fs::remove(young[i].second, ec);
}

// Gives a hidden, unique name in the target's own folder, so the later rename stays within one
// file system. "a.zip" becomes ".a.zip.<uuid>.partial".
fs::path partial_path(const fs::path& target) {
  const std::string name = target.has_filename() ? target.filename().string() : "diagnostics.zip";
  return target.parent_path() / fmt::format(".{}.{}.partial", name, core::new_uuid_v4());
}

// Checks that the manifest parses and that the number of entries is right; the contents of the
// other entries are not compared.
core::Status verify_staged_zip(const fs::path& path, size_t expected_entries) {
  auto contents = read_staged(path);
  if (!contents || entry_count(path) != expected_entries) return core::fail(std::string(kVerifyText));
  return {};
}

// A code of 0 means the failure had no operating system cause, so only the general text fits.
std::string zip_error_text(const core::ZipWriter& zip) {
  const int code = zip.os_error_code();
  return code != 0 ? write_error_text(code) : std::string(kZipNotWrittenText);
}

// Turns an errno into advice for the user. Callers must pass the code from the failed call itself,
// saved before cleanup such as unlink can overwrite it.
std::string write_error_text(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR: return "The destination folder is no longer available. Choose another folder and retry.";
    case EPERM:
    case EACCES:
    case EBUSY:
    case EROFS: return "The destination is not writable or the new ZIP file is in use. Choose another folder and retry.";
    case ENOSPC:
    case EDQUOT: return "The destination disk is full. Free space and retry.";
    default: return std::string(kZipNotWrittenText);
  }
}

// Hashes names and bytes of the matching entries in collection order. Names hold the running
// number, so the digest also changes when an entry moves. The prefix should end in "/" so that it
// matches one section only. With no match the digest is that of empty input.
SectionDigest digest_section(const DiagnosticCollection& c, std::string_view prefix) {
  core::Sha256 hash;
  SectionDigest out;
  for (const auto& e : c.entries) {
    if (!e.name.starts_with(prefix)) continue;
    hash.update(e.name);
    hash.update(e.bytes);
    // Only the first match is parsed, for callers that look at single members; bytes that do not
    // parse leave a null.
    if (out.entries++ == 0) {
      auto parsed = core::json::parse(e.bytes);
      out.first = parsed ? std::move(*parsed) : Value(nullptr);
    }
  }
  out.digest = hash.finish_hex();
  return out;
}

// Describes the collection by counts and digests for the preview_built callback. The token appears
// only as its SHA-256. The first members are fixed starting values, not results of a comparison.
Value preview_receipt(const DiagnosticCollection& c, const std::string& token) {
  const auto digest_of = [](const Value& v) { return core::sha256_hex(core::json::write_compact(v)); };
  // Whether the object has the member, and its value (null when absent).
  const auto member_digest = [&](const Value& object, const char* key) {
    const bool has = object.is_object() && object.contains(key);
    // Hashing the pair keeps a missing member, [false,null], distinct from one that is present but
    // null, [true,null].
    return digest_of(Value::array({has, has ? object.at(key) : Value(nullptr)}));
  };
  // Passes only whole numbers from zero up: 3 stays 3, while -1, 2.5 and "3" become null.
  const auto count_or_null = [](const Value& object, const char* key) {
    const Value& v = core::json::member(object, key);
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) return v;
    return Value(nullptr);
  };
  // Taken from the stored entry bytes, so the digests describe the records as they stand in the
  // archive, after projection and redaction.
  const SectionDigest environment = digest_section(c, "environment/");
  const SectionDigest health = digest_section(c, "task-diagnostics-health/");
  const bool has_os = !c.os_crash.is_null();
  Value r{{"receipt_present", false},
          {"receipt_kind", "missing"},
          {"receipt_bytes", 0},
          {"receipt_matches", nullptr},
          {"receipt_provided_digest", nullptr},
          {"receipt_expected_digest", core::sha256_hex(token)},
          {"receipt_entries", c.entries.size()},
          {"receipt_media", c.media.size()},
          {"receipt_environment_digest", environment.digest},
          {"receipt_environment_entries", environment.entries},
          {"receipt_task_health_digest", health.digest},
          {"receipt_task_health_entries", health.entries},
          {"receipt_os_digest", digest_of(c.os_crash)},
          {"receipt_os_entries", has_os ? 1 : 0},
          {"receipt_pending", count_or_null(health.first, "pending")},
          {"receipt_dropped", count_or_null(health.first, "dropped")},
          {"receipt_write_failed", count_or_null(health.first, "write_failed")}};
  // One digest per field, so two receipts can be compared field by field without showing the
  // values.
  for (const char* key : {"app_version", "build_id", "source_commit", "source_dirty", "binary_sha256", "os", "arch",
                          "logical_cpu_count"})
    r[fmt::format("receipt_env_{}_digest", key)] = member_digest(environment.first, key);
  for (const char* key : {"source", "available", "matched", "report", "candidates", "unreadable", "mismatched",
                          "mismatch_reasons", "outside_scope", "limited", "bytes_read", "previous_run_id",
                          "previous_pid", "gap", "rescan", "association", "termination_time", "boundary", "pid_match",
                          "time_match", "build_match", "launch_match"})
    r[fmt::format("receipt_os_{}_digest", key)] = member_digest(c.os_crash, key);
  return r;
}

// Collects, writes and stages the archive, then returns the figures for the preview with the token
// that export_zip needs. On failure no token is returned and the partial file is removed.
core::Result<Value> plan_export(const ExportContext& context, const Value& options) {
  const DiagnosticExportOptions o = TRY(parse_export_options(options));
  DiagnosticCollection c = TRY(collect_evidence(context, o));
  // Taken before the manifest is added, because the manifest itself states this figure.
  const uint64_t estimate = estimated_bytes(c);
  TRY(add_json_entry(c, "manifest", manifest_of(context, o, c, estimate)));
  // add_json_entry has just named it "manifest/N.json"; read_staged looks for exactly
  // "manifest.json". This must follow at once, while the manifest is still the last entry.
  c.entries.back().name = "manifest.json";
  const fs::path staging = TRY(staging_dir(context.data_dir));
  prune_staging(staging);
  const std::string token = core::new_uuid_v4();
  const fs::path staged = staging / (token + ".zip");
  // Written under a partial name and renamed only after write_archive has verified it, so a file
  // under a token's name is a complete archive.
  const fs::path temp = partial_path(staged);
  auto written = write_archive(context, temp, c);
  if (written) {
    if (::rename(temp.c_str(), staged.c_str()) != 0) written = core::fail(write_error_text(errno));
  }
  if (!written) {
    ::unlink(temp.c_str());
    return std::unexpected(written.error());
  }
  // Called only once the staged archive is in place, so a failed plan is not reported as a
  // preview.
  if (context.preview_built) context.preview_built(estimate, c.media.size(), preview_receipt(c, token));
  Value result = Value::object();
  result["estimated_bytes"] = estimate;
  result["recording_count"] = c.recording_ids.size();
  result["task_count"] = c.selectable.size();
  result["media_count"] = c.media.size();
  // The same warnings that the manifest holds, since nothing is added to them after it is built.
  result["missing"] = Value(std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
  result["scope_description"] = scope_description(o.scope);
  result["limit_bytes"] = kZipLimitBytes;
  result["preview_token"] = token;
  result["task_options"] = Value(c.task_options);
  result["diagnostic_sdk"] = sdk_status(context);
  return result;
}

// Delivers the staged archive. Only the token is read from the options, because scope and privacy
// choices were settled by plan_export. `stage` tells the caller which step was reached when an
// error returns. After most failures the staged file remains, so the same token can be tried again
// until pruning takes it.
core::Result<Value> export_zip(const ExportContext& context, const Value& options, const std::string& destination,
                               std::string& stage) {
  stage = "prepare";
  const fs::path dest(destination);
  std::string ext = dest.extension().string();
  // tolower is undefined for negative values, hence the cast. Only the comparison copy is lowered:
  // "Report.ZIP" is accepted and keeps its spelling.
  for (char& ch : ext) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (!dest.is_absolute() || ext != ".zip") return core::fail("Choose an absolute .zip destination");
  TRY(check_diagnostic_path(dest));
  if (!dest.has_parent_path()) return core::fail("Choose a destination folder");
  std::error_code ec;
  // Both folders are resolved before they are compared, so a link that leads into the data folder
  // is recognised as inside it.
  const fs::path parent = fs::canonical(dest.parent_path(), ec);
  if (ec) return core::fail("Destination folder is unavailable");
  const fs::path data = fs::canonical(context.data_dir, ec);
  if (ec) return core::fail("Application data folder is unavailable");
  if (inside(parent, data)) return core::fail("Save diagnostics outside Vesperlyn's application data folder");
  if (!dest.has_filename()) return core::fail("Choose a file name");
  // Built from the resolved parent, so the file goes to the same folder that was just checked.
  const fs::path final_path = parent / dest.filename();
  struct stat st {};
  // lstat also sees a dangling link as an existing name. This early answer spares needless work;
  // the rename later has the final say.
  if (::lstat(final_path.c_str(), &st) == 0) return core::fail("That file already exists. Choose a new diagnostic ZIP filename.");

  stage = "validate";
  const Value& token_value = core::json::member(options, "preview_token");
  // The token becomes part of a path, so it must be a UUID first; text with slashes or dots cannot
  // reach the file name.
  const auto token = token_value.is_string() ? core::canonical_uuid(token_value.get<std::string>()) : std::nullopt;
  if (!token) return core::fail(std::string(kStaleText));
  const fs::path staging = TRY(staging_dir(context.data_dir));
  // Runs before the lookup, so an expired preview is reported as stale here and not delivered.
  prune_staging(staging);
  const fs::path staged = staging / (*token + ".zip");
  TRY(check_diagnostic_path(staged));
  // lstat does not follow links, so a link under the token's name is refused along with folders
  // and missing files.
  if (::lstat(staged.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(staged.c_str(), R_OK) != 0)
    return core::fail(std::string(kStaleText));
  const StagedContents contents = TRY(read_staged(staged));

  stage = "write";
  // Read before the move, after which the staged name is gone. The copy path also compares its
  // result with this size.
  if (::stat(staged.c_str(), &st) != 0) return core::fail(std::string(kStaleText));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  // Never over a file that appeared since the check: the rename refuses to replace one.
  // Another volume (or a stand-in for one in a test) takes the copy below.
  const auto cross_volume = core::fault::hit("diagnostics_export.rename");
  // A failed rename for whatever reason leads to the copy, unless the check below finds the
  // destination name taken.
  if (auto moved = cross_volume ? core::Status(core::fail(core::os_error_text(*cross_volume)))
                                : core::fs::rename_noreplace(staged, final_path);
      !moved) {
    if (::lstat(final_path.c_str(), &st) == 0)
      return core::fail("That file already exists. Choose a new diagnostic ZIP filename.");
    // Copied beside the destination under a partial name, so the last step is again a rename
    // within one folder and an unfinished copy never bears the final name.
    const fs::path copy = partial_path(final_path);
    if (auto copied = copy_file_to(staged, copy); !copied) {
      ::unlink(copy.c_str());
      return std::unexpected(copied.error());
    }
    // A size that cannot be read is a failed write; only a size that differs is a failed check.
    const auto unreadable = core::fault::hit("diagnostics_export.copy_stat");
    if (unreadable || ::stat(copy.c_str(), &st) != 0) {
      const int err = unreadable ? *unreadable : errno;
      ::unlink(copy.c_str());
      return core::fail(write_error_text(err));
    }
    if (static_cast<uint64_t>(st.st_size) != size) {
      ::unlink(copy.c_str());
      return core::fail(std::string(kVerifyText));
    }
    if (auto placed = core::fs::rename_noreplace(copy, final_path); !placed) {
      // Saved at once, because the unlink and lstat below can change errno.
      const int err = errno;
      ::unlink(copy.c_str());
      if (::lstat(final_path.c_str(), &st) == 0)
        return core::fail("That file already exists. Choose a new diagnostic ZIP filename.");
      return core::fail(write_error_text(err));
    }
    ::unlink(staged.c_str());
  }
  // Recorded only once the file is in place. It carries the number of receipts and nothing of
  // their content or of the destination.
  runtime_journal::record("cloud", "cloud_receipt_export_scoped",
                          Value{{"stage", "receipt"}, {"outcome", "success"}, {"metadata_only", true},
                                {"count", contents.cloud_receipts}});
  return Value{{"path", final_path.string()}, {"size_bytes", size}, {"warnings", contents.warnings}};
}

}  // namespace diagnostics

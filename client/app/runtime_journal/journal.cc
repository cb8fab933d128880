/*
 * Turns structured records into JSON lines and appends them to segment files in the journal
 * directory. A producing thread checks and sanitises the fields, takes a sequence number, encodes
 * the line and pushes it on a bounded queue; one detached writer thread pops the queue, rotates
 * the segment when it is full, applies retention, appends and syncs. Start-up first reads the
 * previous run's events, then opens its own segment and writes its identity records on the
 * starting thread before the writer thread exists. Counters are atomics shared by the threads,
 * while state_ is guarded by state_mu_ and ctx_ is filled before a second thread can see it.
 * Before start-up, records are checked, counted and mirrored but not stored. The fault hooks queue
 * a record, then wait up to a second for a flush.
 */
#include "runtime_journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fault.h"
#include "core/fs.h"
#include "core/panic.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/saturating.h"
#include "core/thread_names.h"
#include "core/time.h"
#include "core/uuid.h"
#include "crash_metadata/build_identity.h"
#include "crash_metadata/source_revision.h"
#include "diagnostic_bridge/journal_mirror.h"
#include "runtime_journal/field_rules.h"
#include "runtime_journal/journal_instance.h"
#include "runtime_journal/reader.h"
#include "runtime_journal/retention.h"

namespace runtime_journal {
namespace fs = std::filesystem;
using Json = nlohmann::json;

JournalCounters& pre_start_counters();

namespace {

// Null until initialize() publishes the started journal with a release store. Readers load it with
// acquire, so a non-null pointer also shows them the context and counters filled in before.
std::atomic<Journal*> g_journal{nullptr};
std::once_flag g_journal_once;
// The process's journal, never reset nor destroyed: records may come from any thread while the
// process exits, and a journal whose start failed has no writer thread keeping it alive.
std::shared_ptr<Journal>& journal_owner() {
  static auto* owner = new std::shared_ptr<Journal>();
  return *owner;
}

Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

using core::sat_add;

// Formats a UTC time to the millisecond with fixed-width parts, so names sort by time as plain
// text. For 1700000000123 ms, secs is 1700000000 and the remainder 123, which gives
// "20231114-221320-123".
std::string segment_stamp(core::Clock::WallTime now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:03}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, ms % 1000);
}

std::string wall_rfc3339(const core::Clock& clock) { return core::now_rfc3339(clock); }

// Opens a segment and its lease, both created exclusively; the lease stays locked while current.
core::Result<std::pair<core::fs::UniqueFd, core::fs::UniqueFd>> open_segment(const fs::path& segment) {
  const fs::path lp = lease_path(segment);
  // O_EXCL makes an existing name an error, a symbolic link included, so a segment is never opened
  // over another run's file. O_CLOEXEC keeps a program started by exec from inheriting the
  // descriptor and, with it, the lock.
  constexpr int kFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  core::fs::UniqueFd lease(::open(lp.c_str(), kFlags, 0600));
  if (!lease) return core::fail(os_failure(errno));
  // The lock is tried without waiting. errno is saved at once, because closing and unlinking may
  // overwrite it before the failure is built.
  if (::flock(lease.get(), LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    lease.reset();
    ::unlink(lp.c_str());
    return core::fail(os_failure(err));
  }
  // The segment comes second, so it does not exist without a locked lease beside it; if it can't
  // be opened, the lease is removed again. O_APPEND puts each write at the current end, which lets
  // append_line cut a torn tail with ftruncate and simply write on.
  core::fs::UniqueFd seg(::open(segment.c_str(), kFlags | O_APPEND, 0600));
  if (!seg) {
    const int err = errno;
    lease.reset();
    ::unlink(lp.c_str());
    return core::fail(os_failure(err));
  }
  return std::pair{std::move(seg), std::move(lease)};
}

// What start() learns about the run before this one. identity stays null and pid empty when no
// usable event was found; session is a status word that can be set without either of them.
struct PreviousRun {
  Json identity;
  std::optional<uint64_t> pid;
  std::string session = "none";
};

// Finds the newest event of a run that was not turned away at start-up, then gathers that run's
// facts in a second pass over the events. It must run before this process creates its own segment,
// or the readout could hold the present run as well.
PreviousRun analyse_previous_run(const fs::path& data_dir, const core::Clock& clock) {
  PreviousRun out;
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  JournalReadout r = read_scoped_events(data_dir, std::nullopt, JournalLineageScope{}, 0, now);
  // Runs that stopped because another instance was already there. Their events may be newer than
  // those of the real session, so the search below passes over them.
  std::set<Json> refused;
  for (const auto& e : r.events)
    if (e["module"] == "app" && (e["event"] == "startup_instance_lock_failed" || e["event"] == "startup_already_running"))
      refused.insert(e["run_id"]);
  const Json* best = nullptr;
  std::optional<core::SysNanos> best_at;
  for (const auto& e : r.events) {
    if (e["run_id"].is_string() && refused.contains(e["run_id"])) continue;
    auto at = core::parse_rfc3339(e["at"].get<std::string>());
    std::optional<core::SysNanos> t = at ? std::optional(*at) : std::nullopt;
    // The latest readable time wins, and on equal times the later entry does: of 10:00, 10:05 and
    // 10:05 the third is taken. An event whose time can't be parsed is taken only while no timed
    // one has been found.
    if (!best || (t && (!best_at || *t >= *best_at)) || (!t && !best_at)) {
      best = &e;
      best_at = t;
    }
  }
  if (!best) {
    // "none" claims there was no earlier session, so it needs a scan without gaps: either no
    // source at all, or a single one with nothing but refused runs. One unreadable, truncated or
    // limited source is enough for "open_unknown".
    const bool nothing = r.source_count == 0 && r.unreadable == 0 && r.truncated_sources == 0 && r.limited_sources == 0;
    const bool only_refused = r.source_count == 1 && !refused.empty() && r.unreadable == 0 && r.malformed == 0 &&
                              r.truncated_sources == 0 && r.limited_sources == 0;
    out.session = nothing || only_refused ? "none" : "open_unknown";
    return out;
  }
  Json last_observed;
  std::optional<core::SysNanos> last_t;
  Json binary_uuid, launch_at;
  bool exit_observed = false;
  for (const auto& e : r.events) {
    if (e["run_id"] != (*best)["run_id"]) continue;
    // Takes the greatest time instead of the last entry, so the result does not rest on the order
    // of the events.
    if (auto t = core::parse_rfc3339(e["at"].get<std::string>()); t && (!last_t || *t >= *last_t)) {
      last_t = *t;
      last_observed = e["at"];
    }
    const Json& f = e["fields"];
    if (e["event"] == "startup_binary_identity") {
      binary_uuid = f.value("app_binary_uuid", Json());
      launch_at = f.value("process_launch_at", Json());
    }
    // A canonical UUID on another event of the run replaces both values, the launch time too, so
    // the pair comes from one record. Text such as "unavailable" is not canonical and leaves them
    // alone here.
    if (f.contains("app_binary_uuid") && f["app_binary_uuid"].is_string() &&
        is_canonical_uuid(f["app_binary_uuid"].get<std::string>())) {
      binary_uuid = f["app_binary_uuid"];
      launch_at = f.value("process_launch_at", Json());
    }
    if (e["event"] == "main_exit_observed" || e["event"] == "clean_exit") exit_observed = true;
  }
  const Json& f = (*best)["fields"];
  // The chosen event's own time stands in when it carries no parseable started_at.
  Json started = (*best)["at"];
  if (f.contains("started_at") && f["started_at"].is_string() && core::parse_rfc3339(f["started_at"].get<std::string>()))
    started = f["started_at"];
  // The moment of death is not known, so the end is given as bounds: last_observed_at is the
  // latest time seen in the run, and ended_before is the present start.
  out.identity = {{"run_id", (*best)["run_id"]},
                  {"pid", (*best)["pid"]},
                  {"started_at", started},
                  {"last_observed_at", last_observed},
                  {"ended_before", wall_rfc3339(clock)},
                  {"app_binary_uuid", binary_uuid},
                  {"process_launch_at", launch_at},
                  {"interval_basis", "os_process_birth_to_next_start"},
                  {"termination_time", "unknown"}};
  const Json& pid = (*best)["pid"];
  if (pid.is_number_unsigned()) out.pid = pid.get<uint64_t>();
  out.session = exit_observed ? "main_exit_observed_cleanup_unknown" : "open_unknown";
  return out;
}

// Maps a failure to the short word kept in last_error and in the failure report. Three retention
// messages pass through unchanged; the rest goes by OS code, so ENOSPC gives "disk_full" and EIO
// gives "write_failed".
std::string reason_code_for(const core::Error& e) {
  if (e.message == "retention_pressure" || e.message == "retention_busy" || e.message == "retention_scan_limit")
    return e.message;
  const int code = os_code_of(e);
  if (code == ENOSPC || code == EDQUOT) return "disk_full";
  if (code == EACCES || code == EPERM) return "permission_denied";
  return "write_failed";
}

// Gives the index in failures_by_phase. status() reads the array by the same numbers, so both must
// change together. Slot 5 is "sync" and also takes any unlisted word.
size_t phase_slot(std::string_view phase) {
  if (phase == "encode") return 0;
  if (phase == "gate") return 1;
  if (phase == "rotate") return 2;
  if (phase == "retention") return 3;
  if (phase == "append") return 4;
  return 5;
}

core::Status sync_fd(int fd) {
  // The fault point is asked first, so an injected error returns as a failed sync without touching
  // the disk.
  if (auto err = core::fault::hit("journal.sync")) return core::fail(os_failure(*err));
  if (::fdatasync(fd) != 0) return core::fail(os_failure(errno));
  return {};
}

// Every record's checks, started journal or not: its level, its module and event (a refused one is
// counted in `counters`), its fields (the dropped ones counted when `dropped` is given); an admitted
// record is shown to the diagnostic bridge. Gives the sanitised fields, or nothing when refused.
std::optional<Json> check_and_mirror(std::string_view module, std::string_view event, Json fields,
                                     std::string_view& level, JournalCounters& counters,
                                     std::atomic<uint64_t>* dropped) {
  // level is a reference, so the correction reaches the caller, which hands the same variable to
  // enqueue(). That matters because the level is put into the JSON line without escaping.
  if (level != "info" && level != "warn" && level != "debug" && level != "error") level = "info";
  if (!is_known_module(module) || !is_known_event(event)) {
    counters.invalid_records.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto [clean, rejected] = sanitize_fields(std::move(fields), module, event);
  if (dropped) dropped->fetch_add(rejected, std::memory_order_relaxed);
  diagnostic_bridge::mirror_journal_record(level, module, event, clean);
  // The explicit move is needed: a name from a structured binding is not moved implicitly on
  // return, so the whole object would be copied.
  return std::move(clean);
}

// Before the journal starts a record is still checked, counted and shown to the diagnostic bridge;
// it is stored nowhere.
void record_before_start(std::string_view module, std::string_view event, Json fields, std::string_view level) {
  (void)check_and_mirror(module, event, std::move(fields), level, pre_start_counters(), nullptr);
}

// The function installed as the record path. It is noexcept, so whatever the path before start-up
// throws is swallowed here; record_at_level catches its own.
void backend(std::string_view module, std::string_view event, Json fields, std::string_view level) noexcept {
  if (Journal* j = g_journal.load(std::memory_order_acquire)) {
    j->record_at_level(module, event, std::move(fields), level);
    return;
  }
  try {
    record_before_start(module, event, std::move(fields), level);
  } catch (...) {
  }
}

// The record path reaches this journal from the process's first moments, not only once it starts.
[[maybe_unused]] const bool g_backend_installed = (set_backend(backend), true);

}  // namespace

// The state of the open segment. It has no lock, because one thread owns it at a time: start()
// uses it first, then moves it into the writer thread. phase names the step in progress and stays
// at the failing one, which is how write_record knows where an append stopped.
struct Journal::Writer {
  fs::path dir;
  fs::path first;
  fs::path current;
  std::string phase = "none";
  uint64_t bytes = 0;  // the segment's length up to its last whole line
  // The suffix of the current segment; 0 stands for the first one, whose name has no suffix.
  uint64_t number = 0;
  // A failed append left part of a line that could not be cut off again.
  bool torn = false;
  core::fs::UniqueFd segment;
  // Holds the lock that marks the segment as in use; closing this descriptor gives the lock up.
  core::fs::UniqueFd lease;

  core::Result<bool> append_line(std::string_view line, JournalCounters& counters);
};

// Writes one line that already ends in a newline, and returns true when it had to rotate first.
// The retention gate is held from the first check to the sync, so the space admitted by
// enforce_retention and the growth that uses it fall under one hold. Once the gate is taken, each
// return goes through done, which releases it.
core::Result<bool> Journal::Writer::append_line(std::string_view line, JournalCounters& counters) {
  phase = "gate";
  auto gate = TRY(acquire_retention_gate(dir));
  auto done = [&](auto result) {
    release_retention_gate(std::move(gate));
    return result;
  };
  bool rotated = false;
  const uint64_t n = line.size();
  // A line that fills the segment exactly still fits; one byte more starts a new one.
  if (bytes + n > kSegmentBytes) {
    phase = "rotate";
    auto rotate = [&]() -> core::Status {
      // Tries to cut off a torn tail and then syncs, since nothing is written to this segment once
      // the next one is open.
      if (torn && ::ftruncate(segment.get(), off_t(bytes)) == 0) torn = false;
      TRY(sync_fd(segment.get()));
      const uint64_t k = number + 1;
      // Built from the first name and not the current one, so suffixes do not pile up: "x.jsonl"
      // is followed by "x.jsonl.1" and then "x.jsonl.2".
      const fs::path next = dir / fmt::format("{}.{}", first.filename().string(), k);
      TRY(enforce_retention(dir, current, 0, 1));
      auto [seg, ls] = TRY(open_segment(next));
      // The old pair is let go only after both new files are open. If an earlier step fails, bytes
      // and number are unchanged, so the next line that does not fit tries the same rotation
      // again.
      segment = std::move(seg);
      lease = std::move(ls);  // closing the old lease releases it
      current = next;
      number = k;
      bytes = 0;
      torn = false;  // the new segment starts empty
      // Keeps the five newest segments of this run. At k = 5 the first file goes and .1 to .5
      // stay; at k = 6 it is .1 that goes.
      if (k > 4) {
        const fs::path old = k - 5 == 0 ? first : dir / fmt::format("{}.{}", first.filename().string(), k - 5);
        const fs::path old_lease = lease_path(old);
        core::fs::UniqueFd ol(::open(old_lease.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        // If another descriptor holds the lease lock, this attempt fails and the old segment is
        // left in place. A failed removal is counted but does not fail the rotation.
        if (ol && ::flock(ol.get(), LOCK_EX | LOCK_NB) == 0) {
          auto& rc = retention_counters();
          if (::unlink(old.c_str()) != 0) {
            rc.failures.fetch_add(1, std::memory_order_relaxed);
          } else {
            // The segment is removed before its lease, so a stop between the two leaves a lease
            // without data and not data without a lease.
            ol.reset();
            if (::unlink(old_lease.c_str()) != 0) rc.failures.fetch_add(1, std::memory_order_relaxed);
          }
        }
      }
      return {};
    };
    if (auto st = rotate(); !st) {
      // The line that asked for the rotation is not written either; the error goes back to
      // write_record, which counts it as a failed write.
      counters.rotation_failures.fetch_add(1, std::memory_order_relaxed);
      return done(core::Result<bool>(std::unexpected(st.error())));
    }
    rotated = true;
  }
  phase = "retention";
  // Asks again even after a rotation: that call announced a new file and no bytes, this one the n
  // bytes of the line and no file.
  if (auto st = enforce_retention(dir, current, n, 0); !st) return done(core::Result<bool>(std::unexpected(st.error())));
  phase = "append";
  if (auto err = core::fault::hit("journal.append"))
    return done(core::Result<bool>(std::unexpected(os_failure(*err))));
  // A cut line left by an earlier failure is removed before anything follows it; when it cannot
  // be, the next record starts on a line of its own, so every later line still reads.
  std::string_view out = line;
  // Declared outside the block below because out may point into it until the write is done.
  std::string healed;
  if (torn) {
    // Suppose bytes is 1000 and the file is 1040 long. Normally the 40 stray bytes are cut off
    // here. If that fails, the record is written as a newline plus the line, so the fragment
    // becomes one bad line of its own and the record after it still parses.
    if (::ftruncate(segment.get(), off_t(bytes)) == 0) {
      torn = false;
    } else if (struct stat st{}; ::fstat(segment.get(), &st) == 0 && uint64_t(st.st_size) > bytes) {
      healed.reserve(n + 1);
      healed.append(1, '\n').append(line);
      out = healed;
    } else {
      torn = false;
    }
  }
  if (auto st = core::fs::write_all(segment.get(), out); !st) {
    // errno is read before ftruncate can change it. If it is zero, EIO stands in, so that a failed
    // write does not carry the code for success.
    const int err = errno ? errno : EIO;
    // A write may fail after part of the line has gone out. Cutting back to bytes restores the
    // last whole line; if the cut fails too, torn makes the next append deal with it.
    if (::ftruncate(segment.get(), off_t(bytes)) != 0) torn = true;
    return done(core::Result<bool>(std::unexpected(os_failure(err))));
  }
  if (!healed.empty()) {
    struct stat st{};
    // The fragment now counts as part of the file, so the real size is taken: with 40 stray bytes
    // after 1000, it is 1040 + 1 + n and not 1000 + 1 + n.
    bytes = ::fstat(segment.get(), &st) == 0 ? uint64_t(st.st_size) : bytes + out.size();
    torn = false;
  } else {
    bytes += n;
  }
  // The line is already in the file and in bytes at this point, so a failed sync is reported as a
  // failed write although the record may well be readable later.
  phase = "sync";
  if (auto st = sync_fd(segment.get()); !st) return done(core::Result<bool>(std::unexpected(st.error())));
  phase = "none";
  return done(core::Result<bool>(rotated));
}

Journal* process_journal() { return g_journal.load(std::memory_order_acquire); }

// Gives back a journal even when it can't write: its queue is then closed, so later records are
// counted as drops and status() still works. The caller needs no null check, but must look at
// status() to learn whether records reach the disk.
std::shared_ptr<Journal> Journal::start(const fs::path& data_dir, std::string_view kind, JournalOptions options) {
  auto j = std::make_shared<Journal>();
  j->clock_ = options.clock;
  const core::Clock& clock = *options.clock;
  j->dir_ = data_dir / kJournalDirName;
  const auto wall = clock.wall_now();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const fs::path first =
      j->dir_ / fmt::format("journal-{}-{}-{}.jsonl", segment_stamp(wall), pid, core::new_uuid_v4());
  auto queue = std::make_shared<core::BoundedQueue<JournalMessage>>(kQueueCapacity);

  PreviousRun prev;
  if (j->dir_.has_parent_path()) {
    // Comes before open_first, so the readout can't include a segment of this run.
    prev = analyse_previous_run(data_dir, clock);
  } else {
    prev.session = "unavailable";
  }

  JournalContext& c = j->ctx_;
  c.queue = queue;
  c.run_id = core::new_uuid_v4();
  c.process_instance_id = core::new_uuid_v4();
  // A value handed in by the options wins, then the probe if it is allowed. Otherwise the text
  // "unavailable" is stored, so the field holds a string in any case.
  c.app_binary_uuid = !options.app_binary_uuid.empty()                   ? options.app_binary_uuid
                      : options.probe_identity ? crash_metadata::executable_image_uuid().value_or("unavailable")
                                               : "unavailable";
  c.process_launch_at = options.process_launch_at      ? options.process_launch_at
                        : options.probe_identity ? crash_metadata::process_start_time()
                                                 : std::nullopt;
  c.started_at = wall_rfc3339(clock);
  c.mono_start = clock.mono_now();
  // The first record takes number 1, which leaves 0 free for "no number"; write_record turns 0
  // into null.
  c.seq = std::make_shared<std::atomic<uint64_t>>(0);
  c.pid = pid;
  {
    std::lock_guard lock(j->state_mu_);
    j->state_.previous_pid = prev.pid;
    j->state_.previous_identity = prev.identity;
    j->state_.previous_session = prev.session;
    j->state_.file = first;
  }

  // Leaves the journal usable but unable to write: the state says so, the file name is cleared and
  // one line goes to stderr. Closing the queue also makes flush_within give up at once instead of
  // waiting for a writer that is not there.
  auto fail_start = [&](std::string_view text) {
    {
      std::lock_guard lock(j->state_mu_);
      j->state_.last_error = "writer_unavailable";
      j->state_.writable = false;
      j->state_.file.reset();
    }
    queue->close();  // no receiver: every later record is a queue drop
    std::fprintf(stderr, "[journal] %.*s\n", static_cast<int>(text.size()), text.data());
    std::fflush(stderr);
  };

  auto w = std::make_unique<Writer>();
  w->dir = j->dir_;
  w->first = first;
  w->current = first;
  auto open_first = [&]() -> core::Status {
    std::error_code ec;
    fs::create_directories(j->dir_, ec);
    if (ec) return core::fail(os_failure(ec.value()));
    // One gate covers both the retention pass and the creation of the files, and it is released
    // whether or not they succeed. If the gate itself can't be had, there is nothing to release.
    auto gate = TRY(acquire_retention_gate(j->dir_));
    auto st = enforce_retention(j->dir_, first, 0, 1);
    if (st) {
      if (auto opened = open_segment(first)) {
        w->segment = std::move(opened->first);
        w->lease = std::move(opened->second);
      } else {
        st = std::unexpected(opened.error());
      }
    }
    release_retention_gate(std::move(gate));
    return st;
  };
  if (!open_first()) {
    fail_start("journal_open_failed");
    return j;
  }
  // This and the next two calls only queue their records, as no writer runs yet. They can't come
  // before open_first, because the drain below needs an open segment.
  j->record_at_level("journal", "journal_initialized",
                     Json{{"schema", 1},
                          {"queue_capacity", kQueueCapacity},
                          {"previous_session", prev.session},
                          {"previous_pid", prev.pid ? Json(*prev.pid) : Json()},
                          {"initialized_before", std::string(kind)}},
                     "info");
  j->record_at_level("journal", "startup_binary_identity",
                     Json{{"app_binary_uuid", c.app_binary_uuid}, {"process_launch_at", opt_text(c.process_launch_at)}},
                     "info");
  // build_id is the SHA-256 of the UUID's text. "unavailable" is passed through as it is; hashed,
  // it would look like a real build.
  const std::string build_hex =
      c.app_binary_uuid == "unavailable" ? std::string("unavailable") : core::sha256_hex(c.app_binary_uuid);
  j->record_at_level("journal", "build_identity",
                     Json{{"build_id", build_hex},
                          {"source_commit", std::string(crash_metadata::source_commit())},
                          {"source_dirty", std::string(crash_metadata::source_dirty())},
                          {"app_version", "0.2.1"},
                          {"os", "linux"},
                          {"arch", core::paths::platform_arch() == "aarch64" ? "aarch64" : "x86_64"}},
                     "info");
  // The session's identity is on disk before anything else can run: a fault right after the start,
  // on any thread, still leaves the next start what it needs to match the fault's report.
  while (auto opening = queue->try_pop()) j->write_record(*w, *opening);
  // Creating a thread can throw when the system has no more to give. The start then ends like a
  // failed open, though the identity records are already on disk.
  try {
    Journal* self = j.get();
    // keep holds a reference for as long as the thread runs, so the journal outlives a caller that
    // drops its own pointer.
    std::thread([self, keep = j, w = std::move(w)]() mutable {
      core::set_current_thread_name("runtime-journal");
      self->run_writer(std::move(w));
    }).detach();
  } catch (...) {
    fail_start("journal_writer_unavailable");
    return j;
  }
  // Started last: its thread captures the bare this and relies on the writer thread's reference to
  // keep the journal alive.
  if (options.hash_executable) j->start_hash_thread();
  return j;
}

// A missing path and a file that can't be hashed give the same text, so callers always get a
// string and no error.
std::string hash_executable(const std::optional<std::filesystem::path>& path) {
  if (!path) return "unavailable";
  auto digest = core::sha256_file_hex(*path);
  return digest ? *digest : std::string("unavailable");
}

void Journal::start_hash_thread() {
  try {
    // Runs on its own thread because reading the whole executable would hold up start-up. Until it
    // is done, status() shows the digest the state began with.
    std::thread([this] {
      std::optional<std::filesystem::path> exe;
      if (auto found = core::process::process_exe(::getpid())) exe = std::move(*found);
      const std::string digest = hash_executable(exe);
      {
        std::lock_guard lock(state_mu_);
        state_.binary_sha256 = digest;
      }
      record_at_level("journal", "binary_hash_resolved",
                      Json{{"binary_sha256", digest}, {"binary_hash_state", "resolved"}}, "info");
    }).detach();
  } catch (...) {
    // binary_sha256 stays "pending".
  }
}

// Handles messages in queue order, so a flush reply is sent after the records queued before it
// have been tried. A message with a reply is a request and carries no line. The bool sent back is
// the result of syncing the current segment; a failed write before it shows in state_.
void Journal::run_writer(std::unique_ptr<Writer> w) {
  while (auto msg = ctx_.queue->pop()) {
    if (msg->reply) {
      const bool ok = static_cast<bool>(sync_fd(w->segment.get()));
      if (!ok) {
        std::lock_guard lock(state_mu_);
        state_.last_error = "flush_failed";
      }
      msg->reply->send(ok);
      continue;
    }
    write_record(*w, *msg);
  }
}

// Appends one message and notes the outcome in state_. It runs on the starting thread for the
// opening records and on the writer thread afterwards, never on both at once.
void Journal::write_record(Writer& w, const JournalMessage& m) {
  w.phase = "encode";
  core::Result<bool> result = core::fail("journal_encode_failed");
  // A message has no line when its fields could not be encoded and the size limit was off. It is
  // not written, and counts as a failure in phase "encode".
  if (!m.line.empty()) {
    std::string line;
    try {
      line.reserve(m.line.size() + 1);
      line.append(m.line).push_back('\n');
      result = w.append_line(line, counters_);
    } catch (...) {
      result = core::fail("journal_encode_failed");
    }
  }
  // Taken only after the disk work, so status() and the snapshots do not wait for a slow write or
  // sync.
  std::lock_guard lock(state_mu_);
  if (result) {
    state_.writable = state_.last_write_ok = true;
    state_.file = w.current;
    state_.last_error = "none";
    if (*result) state_.rotated += 1;
    return;
  }
  state_.writable = state_.last_write_ok = false;
  state_.write_failed += 1;
  const std::string reason = reason_code_for(result.error());
  state_.last_error = reason;
  uint64_t& slot = state_.failures_by_phase[phase_slot(w.phase)];
  // Stops at the largest value, because wrapping round to 0 would hide the failures.
  if (slot != UINT64_MAX) slot += 1;
  Json seq = m.seq > 0 ? Json(m.seq) : Json();
  Json event = is_known_event(m.event) ? Json(m.event) : Json();
  Json task = m.task_id.empty() ? Json() : Json(m.task_id);
  const int os = os_code_of(result.error());
  // record_may_exist is true for "append", where part of the line may have gone out, and for
  // "sync", where all of it was written. A failure at "gate", "rotate" or "retention" comes before
  // the write, so it gives false.
  state_.last_write_failure = {{"phase", w.phase},
                               {"reason_code", reason},
                               {"at", wall_rfc3339(*clock_)},
                               {"seq", seq},
                               {"event", event},
                               {"task_id", task},
                               {"os_code", os ? Json(os) : Json()},
                               {"record_may_exist", w.phase == "sync" || w.phase == "append"}};
}

// Does not throw and reports nothing to the caller. A refused name counts in invalid_records,
// while a full or closed queue and any exception count in queue_drops.
void Journal::record_at_level(std::string_view module, std::string_view event, Json fields,
                              std::string_view level) noexcept {
  try {
    auto clean = check_and_mirror(module, event, std::move(fields), level, counters_, &counters_.field_dropped);
    if (!clean) return;
    if (!enqueue(module, event, level, std::move(*clean), true))
      counters_.queue_drops.fetch_add(1, std::memory_order_relaxed);
  } catch (...) {
    counters_.queue_drops.fetch_add(1, std::memory_order_relaxed);
  }
}

// Stamps, encodes and pushes a record whose fields are already sanitised; false means the queue
// did not take it. size_limit is off for faults, which then skip both the early full check and the
// cut to a short form.
bool Journal::enqueue(std::string_view module, std::string_view event, std::string_view level, Json fields,
                      bool size_limit) {
  JournalMessage m;
  // Numbers are handed out before the push, so two threads may queue their records in the other
  // order; seq tells which one came first.
  m.seq = ctx_.seq->fetch_add(1, std::memory_order_relaxed) + 1;
  // A record the full queue would refuse is not encoded: while the writer is held up, every
  // producer would otherwise build its line and then wait its turn on the queue's lock to hear
  // no. It keeps its sequence number, so the gap still shows the drop.
  if (size_limit && ctx_.queue->looks_full()) return false;
  // Added after the sanitising step, so these values replace any the caller gave under the same
  // keys and are not counted as dropped fields.
  fields["app_binary_uuid"] = ctx_.app_binary_uuid;
  fields["process_launch_at"] = opt_text(ctx_.process_launch_at);
  fields["started_at"] = opt_text(ctx_.started_at);
  // Kept beside the line so that a failure report can name the task without parsing the line
  // again. Anything but a canonical UUID leaves it empty, which the report shows as null.
  if (auto it = fields.find("task_id"); it != fields.end() && it->is_string() &&
                                         is_canonical_uuid(it->get_ref<const std::string&>()))
    m.task_id = it->get<std::string>();
  const auto mono = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->mono_now() - ctx_.mono_start);
  m.event = std::string(event);
  std::string fields_text;
  bool encoded = true;
  // dump() throws on text that is not valid UTF-8. Catching it here lets the record go out in the
  // short form below instead of being lost.
  try {
    fields_text = fields.dump();
  } catch (...) {
    encoded = false;
  }
  // Keys in byte order; module, event and level are allow-listed words, the ids are UUIDs.
  auto build = [&](std::string_view f) {
    return fmt::format(
        "{{\"at\":\"{}\",\"event\":\"{}\",\"fields\":{},\"level\":\"{}\",\"module\":\"{}\",\"mono_ms\":{},"
        "\"pid\":{},\"process_instance_id\":\"{}\",\"run_id\":\"{}\",\"schema\":1,\"seq\":{}}}",
        wall_rfc3339(*clock_), event, f, level, module, static_cast<uint64_t>(std::max<int64_t>(0, mono.count())),
        ctx_.pid, ctx_.process_instance_id, ctx_.run_id, m.seq);
  };
  if (encoded) m.line = build(fields_text);
  // An oversized or unencodable record keeps its time, event and number, but its fields become
  // {"bytes":N,"truncated":true}. N is the length of the full line, or one above the limit when
  // there was no line to measure.
  if (size_limit && (!encoded || m.line.size() > kMaxRecordBytes)) {
    const size_t bytes = encoded ? m.line.size() : kMaxRecordBytes + 1;
    counters_.truncated.fetch_add(1, std::memory_order_relaxed);
    m.line = build(fmt::format("{{\"bytes\":{},\"truncated\":true}}", bytes));
  }
  return ctx_.queue->try_push(std::move(m));
}

// Queues a request behind the records already waiting and blocks until the writer answers or the
// time is up. One deadline covers both the wait for a free place and the wait for the reply. At
// least one push is tried, even with a timeout of zero.
bool Journal::flush_within(std::chrono::nanoseconds timeout) {
  counters_.flush_requests.fetch_add(1, std::memory_order_relaxed);
  const auto deadline = clock_->mono_now() + timeout;
  auto [tx, rx] = core::make_oneshot<bool>();
  bool result = false;
  JournalMessage msg;
  msg.reply = std::move(tx);
  while (true) {
    if (ctx_.queue->try_push(std::move(msg))) {
      // Part of the time may have gone on retries: with 1 s allowed and 300 ms spent, 700 ms are
      // left. A negative rest becomes 0.
      const auto left = deadline - clock_->mono_now();
      auto reply = rx.wait(std::max<std::chrono::nanoseconds>(left, std::chrono::nanoseconds(0)), *clock_);
      result = reply && *reply;
      break;
    }
    // A closed queue will not open again, so there is no point in trying until the deadline.
    if (ctx_.queue->closed() || clock_->mono_now() >= deadline) break;
    // The refused message was moved from; make a new request for the next try.
    auto pair = core::make_oneshot<bool>();
    rx = std::move(pair.second);
    msg = JournalMessage{};
    msg.reply = std::move(pair.first);
    clock_->sleep_for(std::chrono::milliseconds(5));
  }
  counters_.last_flush.store(result, std::memory_order_relaxed);
  counters_.flush_completed.fetch_add(1, std::memory_order_relaxed);
  return result;
}

// Builds the report under state_mu_, but the counters are separate relaxed loads, so totals taken
// while other threads record may differ by a few. "dropped" is failed writes plus queue drops: 2
// and 3 give 5. Refused and truncated records are not part of it.
Json Journal::status() {
  std::lock_guard lock(state_mu_);
  const auto& rc = retention_counters();
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  // While this is 0 no flush has ended, and flush_ok is null so that it does not read as a
  // failure.
  const uint64_t flush_completed = ld(counters_.flush_completed);
  std::string file = "unavailable";
  if (state_.file) file = state_.file->filename().string();
  // Indexed by the slots that phase_slot gives out.
  const auto& p = state_.failures_by_phase;
  return Json{
      {"schema", 1},
      {"writable", state_.writable},
      {"last_write_ok", state_.last_write_ok},
      {"flush_ok", flush_completed == 0 ? Json() : Json(counters_.last_flush.load())},
      {"flush_requested", ld(counters_.flush_requests) > 0},
      {"flush_requests", ld(counters_.flush_requests)},
      {"flush_completed", flush_completed},
      {"dropped", sat_add(state_.write_failed, ld(counters_.queue_drops))},
      {"write_failed", state_.write_failed},
      {"queue_drops", ld(counters_.queue_drops)},
      {"invalid_records", ld(counters_.invalid_records)},
      {"retention_pressure", ld(rc.pressure)},
      {"retention_failures", ld(rc.failures)},
      {"rotation_failures", ld(counters_.rotation_failures)},
      {"retention_files_limit", kRetentionMaxFiles},
      {"retention_lease_files_limit", 20},
      {"retention_gate_files", 1},
      {"retention_observed_files", ld(rc.observed_files)},
      {"retention_observed_bytes", ld(rc.observed_bytes)},
      {"retention_observation", "last_admission_includes_requested_growth_not_a_live_disk_scan"},
      {"retention_bytes_limit", kRetentionMaxBytes},
      {"app_binary_uuid", ctx_.app_binary_uuid},
      {"previous_identity", state_.previous_identity},
      {"truncated", ld(counters_.truncated)},
      {"field_dropped", sat_add(ld(counters_.field_dropped), state_.fault_fields_dropped)},
      {"rotated", state_.rotated},
      {"queue_capacity", kQueueCapacity},
      {"lock_failures", ld(counters_.lock_failures)},
      {"panic_fallback", ld(counters_.panic_fallback)},
      {"last_error", state_.last_error},
      {"file", file},
      {"binary_sha256", state_.binary_sha256},
      {"previous_session", state_.previous_session},
      {"previous_pid", state_.previous_pid ? Json(*state_.previous_pid) : Json()},
      {"run_id", ctx_.run_id},
      {"process_instance_id", ctx_.process_instance_id},
      {"pid", ctx_.pid},
      {"write_failures_by_phase",
       {{"encode", p[0]}, {"gate", p[1]}, {"rotate", p[2]}, {"retention", p[3]}, {"append", p[4]}, {"sync", p[5]}}},
      {"last_write_failure", state_.last_write_failure},
      {"retention_lock_retries", ld(rc.lock_retries)},
      {"retention_lock_timeouts", ld(rc.lock_timeouts)},
      {"retention_unlock_failures", ld(rc.unlock_failures)},
      {"retention_lock_budget_ms", kRetentionGateBudgetMs},
  };
}

Json Journal::previous_identity_snapshot() {
  // Does not wait: if another thread holds the lock, the answer is null. Callers can't tell that
  // from a run without a predecessor, so null means "not known".
  std::unique_lock lock(state_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Json();
  return state_.previous_identity;
}

Json Journal::identity_snapshot() {
  // Gives null when the lock is busy, like the snapshot above, although the values themselves come
  // from ctx_.
  std::unique_lock lock(state_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Json();
  return Json{{"run_id", ctx_.run_id},
              {"pid", ctx_.pid},
              {"process_launch_at", opt_text(ctx_.process_launch_at)},
              {"app_binary_uuid", ctx_.app_binary_uuid}};
}

namespace {

// Keeps just the last part of the path, so "/src/app/main.cc" becomes "main.cc". An empty path, or
// one that ends in a slash, gives "unknown".
Json panic_fields(std::string_view file, uint32_t line, std::string_view thread) {
  const size_t slash = file.find_last_of('/');
  std::string name(slash == std::string_view::npos ? file : file.substr(slash + 1));
  if (name.empty()) name = "unknown";
  return Json{{"file", name},
              {"line", line},
              {"outcome", "observed_not_fatal_proof"},
              {"panic", true},
              {"reason_code", kFaultReasonCode},
              {"thread", thread.empty() ? std::string("unnamed") : std::string(thread)}};
}

}  // namespace

// The fault path into the journal. It does not wait for the lock, since the process may be about
// to end; if the lock is busy, a fixed line on stderr and a counter take the record's place.
void Journal::observe_panic(std::string_view file, uint32_t line, std::string_view thread) {
  std::unique_lock lock(state_mu_, std::try_to_lock);
  if (!lock.owns_lock()) {
    counters_.lock_failures.fetch_add(1, std::memory_order_relaxed);
    std::fputs("[panic] panic_observed (journal busy)\n", stderr);
    counters_.panic_fallback.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Sanitised while the lock is held, because fault_fields_dropped is a plain number guarded by
  // state_mu_. status() adds it to the atomic field_dropped.
  auto [fields, rejected] = sanitize_fields(panic_fields(file, line, thread), "", "");
  state_.fault_fields_dropped += rejected;
  auto queue = ctx_.queue;
  // Released before encoding and pushing, which need no state, so the writer thread can go on
  // updating it.
  lock.unlock();
  bool queued = false;
  try {
    // Goes straight to enqueue and not through record_at_level, as observe() has already shown the
    // fault to the bridge; the other way would mirror it twice.
    queued = queue && enqueue("panic", "panic_observed", "error", std::move(fields), false);
  } catch (...) {
  }
  if (!queued) counters_.panic_fallback.fetch_add(1, std::memory_order_relaxed);
}

// ---- process-wide entry points ----

// The flushes asked and the refused records before the journal starts: the started journal's
// counts take them over, so that its status counts every one of the process.
JournalCounters& pre_start_counters() {
  // Created on first use, so a record made while other globals are still being initialised finds
  // it ready. It is not destroyed, so late threads may still count.
  static JournalCounters& counters = *new JournalCounters();
  return counters;
}

// Starts the process's journal once; a thread that calls meanwhile waits in call_once until the
// start is over. Later calls leave the journal alone and just record that they were ignored, even
// if the first start failed.
void initialize(const fs::path& app_data_dir, std::string_view launch_kind) {
  set_backend(backend);
  bool first = false;
  std::call_once(g_journal_once, [&] {
    first = true;
    std::shared_ptr<Journal>& owner = journal_owner();
    owner = Journal::start(app_data_dir, launch_kind);
    JournalCounters& before = pre_start_counters();
    JournalCounters& now = owner->counters();
    now.flush_requests.fetch_add(before.flush_requests.load());
    // Remembered so that the last step adds only the difference: with 3 refusals handed over and 4
    // counted after publication, it adds 1 and not 4.
    const uint64_t refused = before.invalid_records.load();
    now.invalid_records.fetch_add(refused);
    if (const uint64_t done = before.flush_completed.load(); done > 0) {
      now.flush_completed.fetch_add(done);
      // A flush asked for before the start has no writer to answer it and fails, so false is the
      // true last result.
      now.last_flush.store(false);
    }
    // Published after the hand-over; from here on new records go to the journal and no longer to
    // the counters from before the start.
    g_journal.store(owner.get(), std::memory_order_release);
    // A record another thread refused while the counts were handed over still counts.
    now.invalid_records.fetch_add(before.invalid_records.load() - refused);
  });
  // first is set inside the call_once body, so it is true just for the call that ran it.
  if (!first) runtime_journal::record_at_level("journal", "journal_reinitialize_ignored", Json::object(), "info");
}

bool flush_within(std::chrono::nanoseconds timeout) {
  if (Journal* j = process_journal()) return j->flush_within(timeout);
  // Never started: the request still counts, and fails.
  JournalCounters& idle = pre_start_counters();
  idle.flush_requests.fetch_add(1);
  idle.flush_completed.fetch_add(1);
  return false;
}

Json status() {
  if (Journal* j = process_journal()) return j->status();
  // A shorter object than the journal's own report, so a reader must not expect the counters or
  // the identity in it.
  return Json{{"initialized", false}, {"writable", false}, {"last_error", "not_initialized"}};
}

// Drops the fields that are not allowed for this module and event and returns the rest with the
// number dropped. Null means "no fields" and counts as 0; any other value that is not an object
// counts as 1.
std::pair<Json, uint64_t> sanitize_fields(Json fields, std::string_view module, std::string_view event) {
  if (!fields.is_object()) return {Json::object(), fields.is_null() ? 0u : 1u};
  // An object with exactly kMaxFieldEntries entries is already too large. It is refused whole, and
  // each of its entries counts as dropped.
  if (fields.size() >= kMaxFieldEntries) return {Json::object(), fields.size()};
  uint64_t rejected = 0;
  // Filtered in place: the caller handed the object over.
  for (auto it = fields.begin(); it != fields.end();) {
    // Both rules must pass: the key has to be admitted for this record and its value has to fit
    // the key. identity_allowance is off here, whereas object_to_fields turns it on.
    if (field_admitted(module, event, it.key(), *it, false) && field_value_valid(it.key(), *it)) {
      ++it;
    } else {
      it = fields.erase(it);
      ++rejected;
    }
  }
  // Leaves a trace in the record itself: of five fields with two bad ones, three stay and
  // rejected_fields is 2.
  if (rejected > 0) fields["rejected_fields"] = rejected;
  return {std::move(fields), rejected};
}

// Copies the fields that pass without tying them to a module or event. Unlike sanitize_fields, it
// leaves the input as it was and does not tell how many were left out.
Json object_to_fields(const Json& value) {
  Json out = Json::object();
  if (!value.is_object()) return out;
  for (const auto& [k, v] : value.items())
    if (field_admitted("", "", k, v, true) && field_value_valid(k, v)) out[k] = v;
  return out;
}

// The previous run's identity, or null when the journal has not started, its state is locked at
// that moment or no earlier run was found.
Json shared_context_snapshot() {
  if (Journal* j = process_journal()) return j->previous_identity_snapshot();
  return Json();
}

Json startup_identity() {
  if (Journal* j = process_journal()) return j->identity_snapshot();
  return Json();
}

// Says "pending" because the digest is worked out on another thread and follows in a record of its
// own, binary_hash_resolved.
void record_launch_initialized(std::string_view kind) {
  runtime_journal::record("app", "app_start",
                          Json{{"kind", std::string(kind)},
                               {"binary_hash_state", "pending"},
                               {"initialization_stage", kInitializationStage},
                               {"coverage", kCoverage}});
}

// The next start looks for this event: when it finds it, analyse_previous_run reports
// "main_exit_observed_cleanup_unknown" instead of "open_unknown".
void record_main_exit(std::string_view reason_code) {
  runtime_journal::record("app", "main_exit_observed", Json{{"reason_code", std::string(reason_code)}});
}

// Null stands for "not known", as opposed to false: the clean-up has been asked for, but at this
// point nobody has seen it finish.
Json exit_cleanup_fields(std::string_view stage, std::string_view gap) {
  return Json{{"stage", std::string(stage)},
              {"cleanup_requested", true},
              {"cleanup_complete", nullptr},
              {"worker_completion_observed", nullptr},
              {"gap", std::string(gap)}};
}

std::string now_rfc3339() { return core::now_rfc3339(); }

namespace {

std::once_flag g_panic_once;
std::terminate_handler g_previous_terminate = nullptr;

// Reports a fault to the diagnostic bridge and then to the journal. The bridge part has its own
// try block, so an exception there does not keep the fault out of the journal.
void observe(std::string_view file, uint32_t line) {
  const std::string thread = core::current_thread_name();
  // The diagnostic mirror sees every fault, before the journal is tried.
  try {
    Json mirrored = Json::object();
    const Json fields = panic_fields(file, line, thread);
    // This path skips sanitize_fields, so values that break their key's rule are left out here,
    // without being counted.
    for (const auto& [key, value] : fields.items())
      if (field_value_valid(key, value)) mirrored[key] = value;
    diagnostic_bridge::mirror_journal_record("error", "panic", "panic_observed", std::move(mirrored));
  } catch (...) {
  }
  if (Journal* j = process_journal()) {
    j->observe_panic(file, line, thread);
  } else {
    std::fputs("[panic] panic_observed (journal unavailable)\n", stderr);
  }
}

[[noreturn]] void on_terminate() {
  // An exception escaped: its message stays out of the journal.
  observe("", 0);
  // The writer thread must not wait for a flush: it is the one that answers them, so it would just
  // sit out the full second.
  if (process_journal() && core::current_thread_name() != "runtime-journal")
    (void)flush_within(std::chrono::seconds(1));
  // The handler that was there before gets its turn; abort() ends the process if there was none or
  // if it returns.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// Puts the journal in front of the hooks already set, and call_once keeps a second call from
// chaining the hook to itself. On a fault the order is record, flush, then the previous hook.
void install_panic_hook() {
  std::call_once(g_panic_once, [] {
    core::PanicHook previous = core::take_panic_hook();
    core::set_panic_hook([previous = std::move(previous)](const core::PanicInfo& info) {
      observe(info.file, info.line);
      // A fault of ours ends the process right after the hooks: give the writer a bounded moment
      // to get the record to disk, or it would nearly always be lost.
      if (process_journal() && core::current_thread_name() != "runtime-journal")
        (void)flush_within(std::chrono::seconds(1));
      previous(info);
    });
    g_previous_terminate = std::set_terminate(on_terminate);
  });
}

}  // namespace runtime_journal

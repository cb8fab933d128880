/*
 * Keeps one JSON receipt per recording session in the `records` table and merges into it the
 * reason that a fallback file carries. A write opens an IMMEDIATE transaction, reads the file and
 * the row, applies the request to the receipt, then upserts and commits. The file is removed only
 * after the commit, so its reason is not lost if the process dies in between. A load that finds a
 * file goes through the same write when the connection allows it, and otherwise merges the two in
 * memory. SQLite failures are journaled in detail and reach the caller as one general error.
 */
#include "recording/integrity/integrity.h"

#include <sqlite3.h>

#include <mutex>
#include <set>

#include "core/fs.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "shared_rules/statements.h"
#include "workspace/open_steps.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/writer.h"

namespace recording::integrity {

namespace cj = core::json;

namespace {

// The final WHERE leaves a row alone when it has the same id but another kind. The statement then
// changes 0 rows, which write_locked turns into kIntegrityInvalid instead of overwriting foreign
// data.
constexpr std::string_view kUpsert =
    "INSERT INTO records(id,kind,payload) VALUES(?1,?2,?3)\n"
    "         ON CONFLICT(id) DO UPDATE SET payload=excluded.payload WHERE records.kind=excluded.kind";

// A given `outcome` replaces only the word derived from `ok`; "committed" still follows `ok`. The
// "pending" report, for example, passes false and gives outcome "pending" with committed false.
void journal(std::string_view event, std::string_view session_id, bool ok, std::string_view outcome = {}) {
  runtime_journal::record("recording.capture", event,
                          {{"session_id", std::string(session_id)},
                           {"outcome", outcome.empty() ? (ok ? "ok" : "error") : std::string(outcome)},
                           {"committed", ok}});
}

// Code 0 is what callers pass when a bind failed and they have no SQLite code to report.
std::string error_class(int code) {
  switch (code) {
    case 0: return "database_other";
    case SQLITE_BUSY: return "sqlite_busy";
    case SQLITE_LOCKED: return "sqlite_locked";
    case SQLITE_READONLY: return "sqlite_read_only";
    case SQLITE_FULL: return "sqlite_disk_full";
    case SQLITE_CANTOPEN: return "sqlite_cannot_open";
    default: return "sqlite_other";
  }
}

void log_failure(std::string_view session_id, std::string_view phase, std::string_view klass) {
  cj::Value fields = {{"phase", std::string(phase)}, {"error_class", std::string(klass)}, {"outcome", "error"}};
  if (!session_id.empty()) fields["session_id"] = std::string(session_id);
  runtime_journal::record_at_level("recording.capture", "capture_integrity_failure", std::move(fields), "error");
}

// The caller sees only kIntegrityUnavailable, so the journal entry is the one place where the
// phase and the error class are kept apart.
std::unexpected<core::Error> report_failure(std::string_view session_id, std::string_view phase, int sqlite_code) {
  log_failure(session_id, phase, error_class(sqlite_code));
  return integrity_error(kIntegrityUnavailable);
}

// The folder of the connection's "main" database file; none for a memory or nameless database.
std::optional<std::filesystem::path> workspace_dir_of(storage::Connection& conn) {
  const char* name = ::sqlite3_db_filename(conn.raw(), "main");
  if (name == nullptr || *name == '\0') return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(name).parent_path();
  if (dir.empty()) return std::nullopt;
  return dir;
}

// Moves an invalid fallback file aside so that it no longer blocks the session's integrity.
bool quarantine_fallback(const std::filesystem::path& workspace_dir, std::string_view session_id) {
  const auto path = fallback_path(workspace_dir, session_id);
  if (!path) return false;
  // The fresh UUID keeps a second quarantine of the same session from replacing the first. The
  // ".invalid" ending also takes the file out of reconcile_fallbacks, which picks up only names
  // ending in ".json".
  const auto aside = path->parent_path() / (std::string(session_id) + "." + core::new_uuid_v4() + ".invalid");
  std::error_code ec;
  std::filesystem::rename(*path, aside, ec);
  // Flushes the folder so that the rename survives a power loss. Its result is ignored: the return
  // value speaks for the rename alone.
  if (!ec) (void)core::fs::fsync_dir(path->parent_path());
  return !ec;
}

// The session's fallback file; an invalid one is quarantined and counts as absent. A write logs its
// failure event before a quarantine or an error; a load journals its reconciliation as an error.
enum class FallbackReader { write, load };
core::Result<std::optional<Fallback>> read_fallback_or_quarantine(const std::filesystem::path& workspace_dir,
                                                                   std::string_view session_id, FallbackReader reader) {
  auto marker = read_fallback(workspace_dir, session_id);
  if (marker) return marker;
  const bool invalid = marker.error().message == kIntegrityInvalid;
  if (reader == FallbackReader::write)
    log_failure(session_id, "integrity_fallback_read", invalid ? "fallback_invalid" : "fallback_io");
  // Only invalid content is moved aside. After a read error the file may still hold a good reason,
  // so it stays in place and the error goes up, as it does when the rename fails.
  if (invalid && quarantine_fallback(workspace_dir, session_id)) {
    if (reader == FallbackReader::load) journal("capture_integrity_reconciled", session_id, false);
    return std::optional<Fallback>();
  }
  return std::unexpected(marker.error());
}

// Keeps three cases apart: no row gives an empty optional, a row that does not parse or does not
// fit the session gives kIntegrityInvalid, and a database failure gives kIntegrityUnavailable.
core::Result<std::optional<Receipt>> read_integrity_record(storage::Connection& conn, std::string_view session_id) {
  auto stmt = conn.prepare_cached("SELECT payload FROM records WHERE id=?1 AND kind=?2");
  if (!stmt) return report_failure(session_id, "integrity_read", conn.last_error_code());
  const std::string id = record_id(session_id);
  if (!stmt->bind_text(1, id) || !stmt->bind_text(2, kRecordKind)) return report_failure(session_id, "integrity_read", 0);
  auto row = stmt->step();
  if (!row) return report_failure(session_id, "integrity_read", conn.last_error_code());
  if (!*row) return std::optional<Receipt>();
  auto receipt = Receipt::from_json(stmt->text_view(0));
  if (!receipt || !receipt_valid_for(*receipt, session_id)) return integrity_error(kIntegrityInvalid);
  return std::optional<Receipt>(std::move(*receipt));
}

bool is_known_reason(std::string_view reason) { return is_fallback_reason(reason); }

bool connection_may_write(storage::Connection& conn) {
  if (conn.in_transaction()) return false;
  if (::sqlite3_db_readonly(conn.raw(), "main") == 1) return false;
  auto query_only = conn.query_int64("PRAGMA query_only");
  return !query_only || *query_only == 0;
}

std::mutex g_reports_mu;
std::set<std::string>& pending_reports() {  // guarded by g_reports_mu
  // Never deleted, so the set stays usable while other static objects are being destroyed.
  static auto* set = new std::set<std::string>();
  return *set;
}

// Called once a fallback is folded in, so that a later file for the same session is reported as
// pending again.
void forget_pending_report(std::string_view session_id) {
  std::lock_guard lock(g_reports_mu);
  pending_reports().erase(std::string(session_id));
}

void report_pending_once(std::string_view session_id) {
  std::lock_guard lock(g_reports_mu);
  auto& set = pending_reports();
  if (set.contains(std::string(session_id))) return;
  // Bounds the set to 256 ids. The 257th distinct session empties it first, after which earlier
  // sessions can be journaled a second time.
  if (set.size() > 255) set.clear();
  set.insert(std::string(session_id));
  journal("capture_integrity_reconciled", session_id, false, "pending");
}

// Restores the busy timeout read at the start of a write, on every path out of it.
struct BusyTimeoutRestore {
  storage::Connection& conn;
  int64_t previous_ms;
  ~BusyTimeoutRestore() { workspace_database::set_busy_timeout_ms(conn, static_cast<uint32_t>(previous_ms)); }
};

// Must run inside the transaction that write_integrity opened. Success means the transaction is
// committed; after an error the caller rolls back if it is still open, so checks may return from
// any point before the commit.
core::Result<Receipt> write_locked(storage::Connection& conn, std::string_view session_id, const WriteRequest& request) {
  const auto dir = workspace_dir_of(conn);
  std::optional<Fallback> fallback;
  if (dir) fallback = TRY(read_fallback_or_quarantine(*dir, session_id, FallbackReader::write));

  auto stored = TRY(read_integrity_record(conn, session_id));
  // A fallback file counts as an existing record here, even without a row. One that was just
  // quarantined does not.
  if (request.create_only && (fallback || stored)) return integrity_error(kIntegrityInvalid);
  Receipt record = stored ? std::move(*stored) : Receipt{1, std::string(session_id), "", "", "", std::nullopt};

  if (request.controls) {
    if (!controls_valid(*request.controls)) return integrity_error(kIntegrityInvalid);
    record.controls = request.controls;
  }
  // Order decides: the file's reason comes first, then the request's two. With no stored reason,
  // file reason A and request reason B, the record gets A. Every candidate is checked even when a
  // stored reason wins, so one unknown word fails the whole write.
  std::vector<std::string> candidates;
  if (fallback) candidates.push_back(fallback->reason);
  if (request.reason && !request.reason->empty()) candidates.push_back(*request.reason);
  if (request.secondary_reason) candidates.push_back(*request.secondary_reason);
  for (const auto& reason : candidates) {
    if (!is_known_reason(reason)) return integrity_error(kIntegrityInvalid);
    if (record.reason.empty()) record.reason = reason;
  }
  if (request.operation) {
    const auto& op = *request.operation;
    if (op.operation_id.empty() || !is_known_outcome(op.outcome)) return integrity_error(kIntegrityInvalid);
    if (op.outcome == "prepared") {
      if (record.outcome == "pending" || record.outcome == "unconfirmed") return integrity_error(kPlaybackBusy);
      // The outcome is overwritten just below, so the earlier confirmed change can live on only as
      // the reason. attach_integrity shows the same word while the outcome is still "confirmed".
      if (record.outcome == "confirmed" && record.reason.empty()) record.reason = "playback_route_change";
      record.operation_id = op.operation_id;
      record.outcome = "prepared";
    } else {
      // A new record has an empty operation id and the given one is never empty here, so reporting
      // "confirmed" for a session that prepared nothing ends as stale.
      if (op.operation_id != record.operation_id) return integrity_error(kPlaybackStale);
      // Repeating the stored outcome succeeds, so a caller can send "confirmed" twice for the same
      // id without an error.
      if (record.outcome == "pending" || record.outcome == "prepared" || record.outcome == op.outcome) {
        record.outcome = op.outcome;
      } else {
        return integrity_error(kPlaybackStale);
      }
    }
  }
  // Also covers a reason that came from the row or from the confirmed case above, neither of which
  // went through the candidate loop.
  if (!record.reason.empty() && !is_known_reason(record.reason)) return integrity_error(kIntegrityInvalid);
  const std::string payload = record.to_json();

  auto stmt = conn.prepare_cached(kUpsert);
  if (!stmt) return report_failure(session_id, "integrity_write", conn.last_error_code());
  const std::string id = record_id(session_id);
  if (!stmt->bind_text(1, id) || !stmt->bind_text(2, kRecordKind) || !stmt->bind_text(3, payload)) {
    return report_failure(session_id, "integrity_write", 0);
  }
  auto changed = stmt->execute();
  if (!changed) return report_failure(session_id, "integrity_write", conn.last_error_code());
  if (*changed != 1) return integrity_error(kIntegrityInvalid);
  if (!shared_rules::db_commit_or_rollback(conn)) return report_failure(session_id, "integrity_commit", conn.last_error_code());

  // Comes after the commit on purpose. If the process stops before the removal, the file is merely
  // read again and its reason is already stored. A failed removal is journaled but does not fail
  // the write.
  if (fallback) {
    forget_pending_report(session_id);
    journal("capture_integrity_reconciled", session_id, true);
    std::error_code ec;
    const bool removed = std::filesystem::remove(*fallback_path(*dir, session_id), ec) && !ec;
    journal("capture_integrity_fallback_removed", session_id, removed);
  }
  return record;
}

}  // namespace

std::string record_id(std::string_view session_id) { return "recording-integrity:" + std::string(session_id); }

bool is_known_outcome(std::string_view outcome) {
  for (std::string_view o : {"prepared", "pending", "confirmed", "unchanged", "rejected", "unconfirmed"}) {
    if (outcome == o) return true;
  }
  return false;
}

// Both device strings must hold 1 to 1024 bytes, not characters, and no NUL. The two other control
// fields are not looked at.
bool controls_valid(const Controls& controls) {
  auto ok = [](const std::string& s) { return !s.empty() && s.size() <= 1024 && s.find('\0') == std::string::npos; };
  return ok(controls.microphone) && ok(controls.output);
}

core::Result<storage::Connection> open_connection(const std::filesystem::path& workspace_dir) {
  int code = 0;
  // With `create` false, a missing database is an error rather than a new empty file.
  auto conn = storage::Connection::open((workspace_dir / "voice.sqlite3").string(), {.read_only = false, .create = false}, &code);
  if (!conn) return report_failure({}, "integrity_open", code);
  conn->set_busy_timeout(static_cast<int>(kUpdateBusyTimeout.count()));
  // fullfsync only matters on macOS; SQLite accepts it everywhere.
  if (!conn->exec("PRAGMA synchronous=FULL;") || !conn->exec("PRAGMA fullfsync=ON;")) {
    return report_failure({}, "integrity_open", conn->last_error_code());
  }
  return std::move(*conn);
}

core::Result<Receipt> write_integrity(storage::Connection& conn, std::string_view session_id, const WriteRequest& request) {
  auto previous = conn.query_int64("PRAGMA busy_timeout");
  if (!previous) return report_failure(session_id, "integrity_timeout_read", conn.last_error_code());
  // Declared before the timeout changes, so its destructor covers every return below and runs
  // after the rollback.
  BusyTimeoutRestore restore{conn, *previous};
  workspace_database::set_busy_timeout_ms(conn, static_cast<uint32_t>(request.busy_timeout.count()));
  // IMMEDIATE takes the write lock before anything is read, so no other writer can change the row
  // between the read and the upsert. If the lock is not free within the request's busy timeout,
  // the write ends here.
  if (!conn.exec("BEGIN IMMEDIATE")) return report_failure(session_id, "integrity_transaction", conn.last_error_code());
  auto result = write_locked(conn, session_id, request);
  // A failed commit may already have ended the transaction, hence the check before ROLLBACK.
  if (!result && conn.in_transaction()) (void)conn.exec("ROLLBACK");
  return result;
}

core::Result<std::optional<Receipt>> load_integrity(storage::Connection& conn, std::string_view session_id) {
  const auto dir = workspace_dir_of(conn);
  if (!dir || !fallback_path(*dir, session_id)) return read_integrity_record(conn, session_id);
  // The lambda gathers the early returns of TRY, so that a failure on any of its paths reaches the
  // single journal call below.
  auto result = [&]() -> core::Result<std::optional<Receipt>> {
    auto fallback = TRY(read_fallback_or_quarantine(*dir, session_id, FallbackReader::load));
    if (!fallback) return read_integrity_record(conn, session_id);
    if (connection_may_write(conn)) {
      // The write reads the file again, yet the reason is passed along: if another connection
      // folded the file in and removed it meanwhile, the request still carries it. With the
      // default timeout this load may wait up to 250 ms for the lock.
      WriteRequest fold{.reason = fallback->reason};
      return std::optional<Receipt>(TRY(write_integrity(conn, session_id, fold)));
    }
    auto stored = TRY(read_integrity_record(conn, session_id));
    Receipt merged = stored ? std::move(*stored) : Receipt{1, std::string(session_id), "", "", "", std::nullopt};
    // Same precedence as in write_locked: a stored reason wins over the file's. Nothing is saved
    // and the file stays for a later fold.
    if (merged.reason.empty()) merged.reason = fallback->reason;
    report_pending_once(session_id);
    return std::optional<Receipt>(std::move(merged));
  }();
  if (!result) journal("capture_integrity_reconciled", session_id, false);
  return result;
}

// A memo without a string id, or a session without a receipt, succeeds and leaves the memo
// unchanged.
core::Status attach_integrity(storage::Connection& conn, cj::Value& memo) {
  auto id = cj::as_string(cj::member(memo, "id"));
  if (!id) return {};
  auto receipt = TRY(load_integrity(conn, *id));
  if (!receipt) return {};
  auto& recording = memo["recording"];
  if (!recording.is_object()) recording = cj::Value::object();
  // Derived for display only; the row is not touched. With an empty reason, "pending" gives
  // "playback_change_unconfirmed", while "prepared", "unchanged" and "rejected" leave the text
  // empty. The empty text is still written, replacing an older flag in the memo.
  std::string integrity = receipt->reason;
  if (integrity.empty()) {
    if (receipt->outcome == "pending" || receipt->outcome == "unconfirmed") integrity = "playback_change_unconfirmed";
    else if (receipt->outcome == "confirmed") integrity = "playback_route_change";
  }
  recording["capture_integrity"] = integrity;
  recording["playback_change_pending"] = receipt->outcome == "pending";
  // Without stored controls the memo keeps whatever device fields it already had.
  if (receipt->controls) {
    recording["microphone"] = receipt->controls->microphone;
    recording["microphone_muted"] = receipt->controls->microphone_muted;
    recording["system_audio"] = receipt->controls->system_audio;
    recording["output"] = receipt->controls->output;
  }
  return {};
}

// The payload comparison relies on writes storing exactly what to_json returns. If another write
// changed the row after `receipt` was read, no row matches and the answer is false, not an error.
core::Result<bool> clear_integrity(storage::Connection& conn, const Receipt& receipt) {
  const std::string payload = receipt.to_json();
  auto previous = conn.query_int64("PRAGMA busy_timeout");
  if (!previous) return report_failure(receipt.session_id, "integrity_timeout_read", conn.last_error_code());
  BusyTimeoutRestore restore{conn, *previous};
  workspace_database::set_busy_timeout_ms(conn, 0);
  auto stmt = conn.prepare_cached("DELETE FROM records WHERE id=?1 AND kind=?2 AND payload=?3");
  if (!stmt) return report_failure(receipt.session_id, "integrity_cleanup", conn.last_error_code());
  const std::string id = record_id(receipt.session_id);
  if (!stmt->bind_text(1, id) || !stmt->bind_text(2, kRecordKind) || !stmt->bind_text(3, payload)) {
    return report_failure(receipt.session_id, "integrity_cleanup", 0);
  }
  auto deleted = stmt->execute();
  if (!deleted) return report_failure(receipt.session_id, "integrity_cleanup", conn.last_error_code());
  return *deleted == 1;
}

core::Status discard_integrity(storage::Connection& conn, const std::filesystem::path& workspace_dir,
                               std::string_view session_id) {
  if (auto path = fallback_path(workspace_dir, session_id)) {
    // Removing a file that does not exist sets no error, so a session without a fallback goes on
    // to its row.
    std::error_code ec;
    std::filesystem::remove(*path, ec);
    if (ec) return std::unexpected(core::os_error(ec.value()));
  }
  TRY(shared_rules::db_delete_integrity_record(conn, record_id(session_id)));
  return {};
}

core::Status write_fallback(const std::filesystem::path& workspace_dir, std::string_view session_id,
                            std::string_view reason) {
  auto stored = store_fallback(workspace_dir, session_id, reason);
  journal("capture_integrity_fallback_committed", session_id, stored.has_value());
  return stored;
}

void reconcile_fallbacks(const std::filesystem::path& workspace_dir, storage::Connection& conn) {
  std::error_code ec;
  std::filesystem::directory_iterator it(workspace_dir / "recording" / "integrity-fallback", ec);
  if (ec) return;
  // Names are collected before any load, because loading renames or removes files in the very
  // folder being walked, and whether a directory iterator notices such changes is unspecified.
  std::vector<std::string> sessions;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    // Cuts the 5 characters of ".json": "abc.json" gives "abc", which must still pass as a session
    // id.
    const std::string stem = name.substr(0, name.size() - 5);
    if (is_valid_session_id(stem)) sessions.push_back(stem);
  }
  // Each result is dropped, so one session that fails to load does not keep the rest from being
  // folded in.
  for (const auto& id : sessions) (void)load_integrity(conn, id);
}

void install_services() {
  // Copies the current steps and replaces a single member, so steps registered by others stay in
  // force. The hooks below are handled the same way.
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.import_integrity_fallback = [](const std::filesystem::path& dir, storage::Connection& writer) {
    reconcile_fallbacks(dir, writer);
  };
  workspace::set_open_steps(std::move(steps));

  workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
  hooks.attach_integrity = [](storage::Connection& conn, cj::Value& memo) { return attach_integrity(conn, memo); };
  workspace_database::set_neighbour_hooks(std::move(hooks));
}

void forget_pending_reports_for_tests() {
  std::lock_guard lock(g_reports_mu);
  pending_reports().clear();
}

}  // namespace recording::integrity

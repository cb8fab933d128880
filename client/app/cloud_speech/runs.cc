/*
 * Keeps one database row per cloud audio run and moves it through its states. record_run passes
 * the gate, inserts the row and returns a context holding the payload in memory. mark_send_attempt
 * and record_provider_result each pass the gate again, change that payload and save it whole
 * through update_run_payload. Two database triggers and open_runs_table change rows without a
 * context, so a context's save can find its row gone or invalidated. A context dropped before a
 * result was recorded saves its own failure.
 */
#include "cloud_speech/runs.h"

#include <limits>

#include "chain_log/chain_log.h"
#include "cloud_ai/config.h"
#include "cloud_ai/tables.h"
#include "core/digest.h"
#include "core/time.h"
#include "core/uuid.h"
#include "workspace_database/record_store.h"

namespace cloud_asr {

using core::json::member;

namespace {

// The trash trigger fires only when deleted_at goes from null to a value, so editing an already
// trashed memo changes no run. It touches open runs alone: a "complete" run keeps its status and
// stays writable. json('true') stores a JSON boolean, which json_extract later reads back as 1.
constexpr std::string_view kRunsSchema =
    "CREATE TABLE IF NOT EXISTS cloud_audio_runs(id TEXT PRIMARY KEY,owner_id TEXT NOT NULL,payload TEXT NOT NULL,"
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS cloud_audio_owner ON cloud_audio_runs(owner_id);"
    "CREATE TRIGGER IF NOT EXISTS v1_cloud_audio_delete AFTER DELETE ON memo_meta BEGIN DELETE FROM cloud_audio_runs "
    "WHERE owner_id=OLD.id; END;"
    "CREATE TRIGGER IF NOT EXISTS v1_cloud_audio_trash AFTER UPDATE OF meta_json ON memo_meta WHEN "
    "json_extract(OLD.meta_json,'$.deleted_at') IS NULL AND json_extract(NEW.meta_json,'$.deleted_at') IS NOT NULL "
    "BEGIN UPDATE cloud_audio_runs SET payload=json_set(payload,'$.invalidated',json('true'),'$.status','cancelled') "
    "WHERE owner_id=NEW.id AND json_extract(payload,'$.status') IN ('submitted','running'); END;";

// Signed 64-bit integers only; anything else is -1, which no generation equals.
int64_t audio_run_expected_generation(const Value& v) {
  // The JSON library's is_number_integer is also true for unsigned values, so they are excluded
  // here and range-checked on the next line. A parsed 3 is stored unsigned and takes that second
  // path; a parsed -3 returns here.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v.get<uint64_t>());
  return -1;
}

// A failed load, a record that is no object and a set deleted_at all count as not live.
bool audio_run_memo_live(const core::Result<Value>& memo) {
  return memo && memo->is_object() && member(*memo, "deleted_at").is_null();
}

}  // namespace

core::Status open_runs_table(storage::Connection& conn) {
  TRY(conn.exec(kRunsSchema));
  // Runs the trash trigger invalidated already read "cancelled", so this filter leaves them alone.
  TRY(conn.exec("UPDATE cloud_audio_runs SET payload=json_set(payload,'$.status','interrupted') WHERE "
                "json_extract(payload,'$.status') IN ('submitted','running')"));
  return {};
}

// The writer and the clock are kept as pointers and not owned; both must outlive the context,
// whose destructor still uses them.
CloudAudioRunContext::CloudAudioRunContext(workspace_database::WorkspaceWriter& writer, Value p,
                                           std::function<bool()> cancelled, const core::Clock& clock)
    : payload(std::move(p)), writer_(&writer), cancelled_(std::move(cancelled)), clock_(&clock) {}

CloudAudioRunContext::CloudAudioRunContext(CloudAudioRunContext&& other) noexcept
    : payload(std::move(other.payload)),
      result_recorded(other.result_recorded),
      writer_(other.writer_),
      cancelled_(std::move(other.cancelled_)),
      clock_(other.clock_) {
  // A null writer marks the moved-from object as empty. Without it, its destructor would go on to
  // save a failure from a payload that has been moved away.
  other.writer_ = nullptr;
}

CloudAudioRunContext::~CloudAudioRunContext() {
  if (writer_ == nullptr || result_recorded) return;
  // The row may be missing or invalidated by now; the save then changes nothing and its error is
  // dropped, since a destructor has nobody to report to.
  payload["status"] = cancelled() ? "cancelled" : "failed";
  payload["error"] = kRunReleased;
  (void)update_run_payload(*this);
}

core::Status check_send_permission(const CloudAudioRunContext& run, storage::Connection& conn) {
  if (run.cancelled()) return core::fail(std::string(kGateCancelled));
  const std::string memo_id = core::json::member_text(run.payload, "memo_id");
  const Value& target = member(run.payload, "target");
  const int64_t current = TRY(cloud_ai::memo_lifecycle_generation(conn, memo_id));
  // A missing or malformed generation becomes -1 and so ends in the lifecycle refusal below.
  const int64_t expected = audio_run_expected_generation(member(target, "memo_generation"));
  const auto memo = workspace_database::load_record(conn, "memo", memo_id);
  if (!core::json::text_is(member(target, "owner_kind"), "session")) {
    if (current != expected || !audio_run_memo_live(memo)) return core::fail(std::string(kGateLifecycle));
  } else {
    const bool no_memo = !memo || !memo->is_object();
    // A session may be sending before its memo exists, so a missing record passes while the
    // generation is 0 or 1. At generation 2 it is refused, with or without a record.
    if (current > 1 || !(no_memo || audio_run_memo_live(memo))) return core::fail(std::string(kGateSessionRemoved));
  }
  if (core::json::text_is(member(target, "submission"), "automatic")) {
    // The configuration is loaded anew at each check, so a permission withdrawn during an upload
    // takes effect at the next one. Other submissions skip this.
    const Value config = TRY(cloud_ai::load_cloud_config(conn));
    if (!cloud_ai::is_destination_authorized(config, core::json::member_text(target, "role"), target))
      return core::fail(std::string(kGateRevoked));
  }
  return {};
}

core::Status check_send_permission_locked(const CloudAudioRunContext& run) {
  auto guard = TRY(workspace_database::lock_writer_checked(run.writer()));
  return check_send_permission(run, guard.connection());
}

core::Result<CloudAudioRunContext> record_run(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                              const Value& target, std::function<bool()> cancelled,
                                              const core::Clock& clock) {
  const std::string run_id = core::new_uuid_v4();
  Value payload = Value::object();
  payload["run_id"] = run_id;
  payload["memo_id"] = memo_id;
  payload["status"] = "submitted";
  payload["transmission"] = "not-sent";
  payload["send_attempts"] = 0;
  payload["media_sent"] = false;
  payload["audio_bytes_attempted"] = 0;
  payload["audio_seconds_attempted"] = 0.0;
  payload["target"] = cloud_ai::clone_resolved_model(target);
  payload["redaction"] = Value{{"enabled", false}, {"status", "not-applicable-audio"}};
  payload["created_at"] = core::now_rfc3339(clock);
  payload["contract_version"] = "cloud-audio-v1";
  // Declared outside the block so that an early return inside it releases the guard first; the
  // destructor's save then takes the writer lock itself.
  CloudAudioRunContext run(writer, std::move(payload), std::move(cancelled), clock);
  {
    // The gate and the insert share one guard, so the permission just checked still holds for the
    // row being written.
    auto guard = TRY(workspace_database::lock_writer_checked(writer));
    storage::Connection& conn = guard.connection();
    TRY(check_send_permission(run, conn));
    storage::Statement st =
        TRY(conn.prepare_cached("INSERT INTO cloud_audio_runs(id,owner_id,payload,created_at) VALUES(?1,?2,?3,?4)"));
    TRY(st.bind_text(1, run_id));
    TRY(st.bind_text(2, memo_id));
    TRY(st.bind_text(3, core::json::write_compact(run.payload)));
    TRY(st.bind_text(4, core::now_rfc3339(clock)));
    TRY(st.execute());
  }
  // The first save adds updated_at and writes the receipt. It locks the writer itself, hence its
  // place after the block.
  TRY(update_run_payload(run));
  return run;
}

core::Status update_run_payload(CloudAudioRunContext& run) {
  run.payload["updated_at"] = core::now_rfc3339(run.clock());
  {
    auto guard = TRY(workspace_database::lock_writer_checked(run.writer()));
    storage::Connection& conn = guard.connection();
    // Without COALESCE an absent invalidated flag would be NULL, the comparison would not be true
    // and no ordinary run could be saved. The whole payload is replaced, so a field set only in
    // the row, such as local_result_saved, must be written after the context's last save.
    storage::Statement st = TRY(conn.prepare_cached(
        "UPDATE cloud_audio_runs SET payload=?2 WHERE id=?1 AND COALESCE(json_extract(payload,'$.invalidated'),0)=0"));
    TRY(st.bind_text(1, run.run_id()));
    TRY(st.bind_text(2, core::json::write_compact(run.payload)));
    if (TRY(st.execute()) != 1) return core::fail(std::string(kRunRemoved));
  }
  // Reached only after a successful save, with the writer lock already released.
  chain_log::record_cloud_receipt("cloud_audio_run", run.payload);
  return {};
}

core::Status mark_send_attempt(CloudAudioRunContext& run, uint64_t bytes, double seconds) {
  TRY(check_send_permission_locked(run));
  Value& p = run.payload;
  p["status"] = "running";
  // Saved before the outcome is known: if the exchange then breaks, the row keeps "uncertain",
  // because the destructor changes only status and error.
  p["transmission"] = "uncertain";
  p["media_sent"] = true;
  const auto attempts = core::json::as_unsigned(member(p, "send_attempts"));
  p["send_attempts"] = attempts ? *attempts + 1 : 1;
  const auto stored_bytes = core::json::as_unsigned(member(p, "audio_bytes_attempted"));
  // Totals add up over attempts: two attempts of 32000 bytes and 1.0 seconds leave 2 attempts,
  // 64000 bytes and 2.0 seconds.
  p["audio_bytes_attempted"] = bytes + stored_bytes.value_or(0);
  const auto stored_seconds = core::json::as_number(member(p, "audio_seconds_attempted"));
  p["audio_seconds_attempted"] = seconds + stored_seconds.value_or(0.0);
  return update_run_payload(run);
}

core::Status record_provider_result(CloudAudioRunContext& run, const Value& result) {
  // A refusal here leaves the payload untouched and result_recorded false, so the answer is
  // dropped and the destructor closes the run.
  TRY(check_send_permission_locked(run));
  Value& p = run.payload;
  p["transmission"] = "sent";
  const bool complete = core::json::is_true(member(result, "complete"));
  p["status"] = complete ? "complete" : "partial";
  const Value& request_id = member(result, "provider_request_id");
  p["provider_request_ref"] =
      request_id.is_string() ? Value(core::sha256_hex(request_id.get_ref<const std::string&>())) : Value(nullptr);
  p["coverage"] = member(result, "coverage");
  if (!complete) p["partial_transcript"] = member(result, "segments");
  // Set before the save, so that a failing save is not followed by the destructor writing "failed"
  // over the provider's outcome.
  run.result_recorded = true;
  return update_run_payload(run);
}

core::Status mark_local_result_saved(storage::Connection& conn, std::string_view run_id) {
  storage::Statement st = TRY(conn.prepare_cached(
      "UPDATE cloud_audio_runs SET payload=json_set(payload,'$.local_result_saved',json('true')) WHERE id=?1"));
  TRY(st.bind_text(1, run_id));
  // The number of changed rows is ignored: a run that no longer exists is no error here.
  TRY(st.execute());
  return {};
}

core::Result<Value> read_run_payload_row(std::string_view payload_text) { return core::json::parse(payload_text); }

core::Result<std::vector<Value>> list_runs_for_owner(storage::Connection& conn, std::string_view memo_id) {
  storage::Statement st =
      TRY(conn.prepare("SELECT payload FROM cloud_audio_runs WHERE owner_id=?1 ORDER BY created_at DESC"));
  TRY(st.bind_text(1, memo_id));
  std::vector<Value> runs;
  while (TRY(st.step())) runs.push_back(TRY(read_run_payload_row(st.text_view(0))));
  return runs;
}

}  // namespace cloud_asr

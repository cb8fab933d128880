#pragma once
// Cloud audio runs: every attempt to send a recording's audio to a cloud speech service is one row
// of `cloud_audio_runs`, written before any byte leaves. The row says where the audio was to go
// (the destination without its key reference), whether bytes may already have left, how far the
// exchange got and a digest of the provider's request id (never the id itself).
//
// The send-permission gate is the one check every later step passes before it saves the run or
// reads another chunk of audio: a cancel, a trashed or replaced recording, or a withdrawn
// automatic permission stops the exchange.
//
// States (`status`):
//   (none) -> submitted                   record_run
//   any not invalidated -> running        mark_send_attempt
//   any not invalidated -> complete|partial   record_provider_result
//   no result recorded -> failed|cancelled    release of the context
//   submitted|running -> interrupted      open_runs_table (nothing runs when a workspace opens)
//   submitted|running -> cancelled        the trash trigger (`invalidated` true, never saved again)
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr std::string_view kRunRemoved = "This recording or audio run was removed; late results were discarded";
inline constexpr std::string_view kGateCancelled =
    "Cloud audio request cancelled; previously attempted audio may already have been sent";
inline constexpr std::string_view kGateLifecycle = "This recording changed lifecycle; audio sending stopped";
inline constexpr std::string_view kGateSessionRemoved = "This recording was removed; audio sending stopped";
inline constexpr std::string_view kGateRevoked = "Automatic audio permission was revoked or changed";
inline constexpr std::string_view kRunReleased =
    "Audio processing did not complete; inspect transmission state before retrying. Local audio was retained.";

// Creates the table, its index and its two triggers on memo_meta, then marks every open run
// "interrupted". Repeatable.
core::Status open_runs_table(storage::Connection& conn);

// The handle of one run, owned by the task driving the exchange. Released without a recorded
// result it saves "cancelled" (predicate true) or "failed" with kRunReleased.
class CloudAudioRunContext {
 public:
  CloudAudioRunContext(workspace_database::WorkspaceWriter& writer, Value payload, std::function<bool()> cancelled,
                       const core::Clock& clock);
  CloudAudioRunContext(CloudAudioRunContext&& other) noexcept;
  CloudAudioRunContext& operator=(CloudAudioRunContext&&) = delete;
  CloudAudioRunContext(const CloudAudioRunContext&) = delete;
  ~CloudAudioRunContext();

  Value payload;
  bool result_recorded = false;

  workspace_database::WorkspaceWriter& writer() const { return *writer_; }
  const core::Clock& clock() const { return *clock_; }
  bool cancelled() const { return cancelled_ && cancelled_(); }
  std::string run_id() const { return core::json::member_text(payload, "run_id"); }

 private:
  workspace_database::WorkspaceWriter* writer_;
  std::function<bool()> cancelled_;
  const core::Clock* clock_;
};

// Creates the run after the gate lets it; no row when the gate refuses.
core::Result<CloudAudioRunContext> record_run(workspace_database::WorkspaceWriter& writer, std::string_view memo_id,
                                              const Value& target, std::function<bool()> cancelled,
                                              const core::Clock& clock = core::real_clock());
// Stamps `updated_at` and saves; kRunRemoved once the row is gone or invalidated.
core::Status update_run_payload(CloudAudioRunContext& run);
// The gate; the caller holds the writer and passes its connection.
core::Status check_send_permission(const CloudAudioRunContext& run, storage::Connection& conn);
// The gate under the writer lock, taken here.
core::Status check_send_permission_locked(const CloudAudioRunContext& run);
// One send attempt of that much audio begins.
core::Status mark_send_attempt(CloudAudioRunContext& run, uint64_t bytes, double seconds);
// The provider's parsed answer (`segments`, `complete`, `coverage`, `provider_request_id`).
core::Status record_provider_result(CloudAudioRunContext& run, const Value& result);
// After the transcript was committed locally, on the commit's own connection. Unguarded by design:
// the commit checked the recording in the same transaction.
core::Status mark_local_result_saved(storage::Connection& conn, std::string_view run_id);
// A stored payload text as JSON, or the parse error's text.
core::Result<Value> read_run_payload_row(std::string_view payload_text);
// The runs of a memo, newest first; the first bad row ends the listing with its text.
core::Result<std::vector<Value>> list_runs_for_owner(storage::Connection& conn, std::string_view memo_id);

}  // namespace cloud_asr

/*
 * Answers one workspace request while holding the writer lock. The path is parsed and any speaker
 * operation prepared before the lock is taken; routes that are not about one recording are tried
 * first, then the recording is loaded, checked by the editing gate and handed to a route body that
 * edits it in memory. Route bodies that set `save` share one step that stamps, stores and returns
 * the recording, while the others supply their own answer. A speaker operation travels along the
 * whole path so that a failed lock, load or save, and the final commit, can be journalled from it.
 */
#include "workspace/request_handler.h"

#include <optional>
#include <string>
#include <vector>

#include "core/journal.h"
#include "core/time.h"
#include "core/uuid.h"
#include "processing_status/busy_status.h"
#include "workspace/detail_edits.h"
#include "workspace/edits/speaker_edits.h"
#include "workspace/edits/speaker_registry.h"
#include "workspace/edits/transcript_edits.h"
#include "workspace/memo_decorations.h"
#include "workspace/organize/folder_routes.h"
#include "workspace/summaries_routes/summary_routes.h"
#include "workspace/voice_api_path.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;
using R = core::Result<Value>;

// Yields an operation for the two speaker edits and nothing for other requests. PATCH
// memos/m1/speakers/s2 gives a rename of one item in m1. A speaker-management batch counts the
// keys of `merges`: an object with three keys gives 3, anything but an object gives 0. These two
// path shapes must keep covering the branches of handle_locked that dereference the operation.
std::optional<SpeakerOperation> speaker_operation_for(const VoiceApiPath& p, std::string_view method,
                                                      const Value& body) {
  if (method != "PATCH") return std::nullopt;
  if (p.segments.size() == 4 && p.segments[2] == "speakers")
    return SpeakerOperation{"rename", "name", 1, core::new_uuid_v4(), p.segments[1]};
  if (p.segments.size() == 3 && p.segments[2] == "speaker-management") {
    const Value& merges = member(body, "merges");
    return SpeakerOperation{"batch", "batch", merges.is_object() ? static_cast<int64_t>(merges.size()) : 0,
                            core::new_uuid_v4(), p.segments[1]};
  }
  return std::nullopt;
}

// Without a loaded recording (lock poisoned, load failed) the event has no revision at all.
void journal_failure(const std::optional<SpeakerOperation>& op, const Value* revision) {
  if (!op) return;
  if (revision) return op->journal("edit_failed", *revision, "persistence");
  // A revision has to be passed in, so null goes in and the key is erased again; the event then
  // has no revision instead of an empty one.
  nlohmann::json f = op->fields(Value());
  f.erase("revision");
  f["reason_code"] = "persistence";
  runtime_journal::record("speaker-management", "edit_failed", std::move(f));
}

bool text_is_one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  for (auto x : list)
    if (s == x) return true;
  return false;
}

// `matched` tells the caller whether the returned value is the answer. It is set at the start so
// that an error returned early by TRY, such as a missing folder, also counts as the answer; a
// request that falls through to the end clears it.
R global_route(storage::Connection& conn, const VoiceApiPath& p, std::string_view method, const Value& body,
               bool& matched) {
  matched = true;
  const auto& seg = p.segments;
  if (!seg.empty() && seg[0] == "speakers") {
    R registry = speaker_registry_route(conn, seg, method, body, matched);
    if (matched) return registry;
    // The registry cleared the flag for a path it does not serve. The early returns below rely on
    // it being set.
    matched = true;
  }
  if (p.path_part == "folders") {
    // Other methods fall through: PUT on folders reaches the end unmatched and handle_locked
    // answers kLocalStorageOnly.
    if (method == "GET") return list_folders(conn);
    if (method == "POST") return create_folder(conn, body);
  }
  if (seg.size() == 2 && seg[0] == "folders") {
    // Loaded whatever the method: a missing folder answers "Record not found" before any
    // method falls through to the fallback answer.
    Value folder = TRY(workspace_database::load_record(conn, "folder", seg[1]));
    if (method == "DELETE") return delete_folder_route(conn, folder, seg[1]);
    if (method == "PATCH") return rename_folder(conn, std::move(folder), seg, body);
  }
  if (p.path_part == "preferences") return preferences_route(conn, method, body);
  matched = false;
  return Value();
}

}  // namespace

// Reconstruction is tested before the processing status, so a recording in both states is refused
// with the reconstruction text.
std::optional<std::string_view> editing_gate(const Value& memo, std::string_view method, size_t segment_count,
                                             std::string_view third) {
  if (method == "GET") return std::nullopt;
  if (member(member(memo, "recorder_reconstruction_intent"), "enabled") == true) {
    auto state = core::json::as_string(member(member(memo, "recorder_reconstruction"), "state"));
    if (state && text_is_one_of(*state, {"pending", "claimed", "preparing"})) return kReconstructionRunning;
    // With the intent enabled, a merged recording stays closed even after its reconstruction has
    // left the three states above: state "complete" with diarization "running" is still refused,
    // until diarization is "complete" too.
    if (member(memo, "merged") == true && member(member(memo, "speaker_diarization"), "state") != "complete")
      return kReconstructionRunning;
  }
  auto status = core::json::as_string(member(memo, "status"));
  if (status && pipeline::is_busy_status(*status)) {
    // Edits that may go on while the recording is busy. PATCH memos/m1 passes by its two segments
    // and bookmarks pass at any depth, but PATCH memos/m1/segments has three segments and matches
    // no case, so it gets kProcessingRunning.
    const bool allowed = (segment_count == 2 && method == "PATCH") ||
                         (segment_count == 3 && third == "summary-selection" && method == "PUT") ||
                         (segment_count >= 3 && third == "bookmarks");
    if (!allowed) return kProcessingRunning;
  }
  return std::nullopt;
}

namespace {

R handle_locked(WorkspaceState& ws, std::string_view path, std::string_view method, const Value& body) {
  const VoiceApiPath p = parse_voice_api_path(path);
  const auto& seg = p.segments;
  // Built before the lock is taken, so that a poisoned lock can already be journalled against it.
  const std::optional<SpeakerOperation> op = speaker_operation_for(p, method, body);

  auto locked = workspace_database::lock_writer(ws.writer());
  if (locked.poisoned) {
    journal_failure(op, nullptr);
    return core::fail(workspace_database::poisoned_lock_error(std::move(locked.guard)));
  }
  auto& guard = locked.guard;
  auto& conn = guard.connection();

  bool matched = false;
  R global = global_route(conn, p, method, body, matched);
  if (matched) return global;

  if (seg.size() < 2 || seg[0] != "memos") return core::fail(std::string(kLocalStorageOnly));
  const std::string& memo_id = seg[1];

  // Answered from its own view, ahead of the record load and the gate. The guard is released
  // before the hook runs, so the hook does not run under the writer lock; `conn` must not be used
  // after that point.
  if (method == "GET" && seg.size() == 3 && seg[2] == "processing-status") {
    Value view = TRY(storage::load_memo_generation_view(conn, memo_id));
    guard.release();
    auto hooks = memo_decorations();
    if (hooks->forward_transcription_pause) (void)hooks->forward_transcription_pause(view);
    return view;
  }

  // Checked by hand instead of with TRY, because a speaker operation has to be journalled before
  // the error is returned.
  auto loaded = workspace_database::load_record(conn, "memo", memo_id);
  if (!loaded) {
    journal_failure(op, nullptr);
    return core::fail(loaded.error());
  }
  Value memo = std::move(*loaded);
  const std::string_view third = seg.size() >= 3 ? std::string_view(seg[2]) : std::string_view();
  if (auto refusal = editing_gate(memo, method, seg.size(), third)) return core::fail(std::string(*refusal));

  // The route body: changes `memo` in memory; `save` tells whether the common save step follows.
  bool save = false;
  // TRY inside this lambda returns from the lambda only. A failed edit therefore lands in `answer`
  // with `save` still false, and the half-changed `memo` is dropped without being stored.
  R answer = [&]() -> R {
    if (seg.size() == 2) {
      if (method != "PATCH") return core::fail(std::string(kActionNotSupported));
      TRY(apply_detail_edit(conn, memo, body));
      save = true;
      return Value();
    }
    const size_t n = seg.size();
    if (third == "restore" && n == 3 && method == "POST") {
      TRY(apply_restore(conn, memo));
      save = true;
      return Value();
    }
    if (third == "bookmarks" && n == 3 && method == "PUT") {
      TRY(apply_bookmarks(memo, body));
      save = true;
      return Value();
    }
    if (third == "replace" && n == 3 && method == "POST") {
      TRY(apply_replace(memo, body));
      save = true;
      return Value();
    }
    if (third == "segments" && n == 3 && method == "PATCH") {
      // The batch journals and saves itself; the common save step does not follow.
      return apply_segment_batch(std::move(memo), body, memo_id, [&](Value& changed) -> core::Status {
        // The time stamp is set here because the common step is skipped. `memo` has been moved
        // into the batch, so this branch must leave `save` false: the common step would store the
        // moved-from value.
        changed["updated_at"] = core::now_rfc3339();
        return workspace_database::save_record(conn, "memo", changed);
      });
    }
    if (third == "segments" && n == 4 && method == "PATCH") {
      TRY(apply_segment_text(memo, seg[3], body));
      save = true;
      return Value();
    }
    if (third == "speakers" && n == 4 && method == "PATCH") {
      // `op` is set here, since speaker_operation_for tests the same method, segment count and
      // third segment.
      TRY(rename_recording_speaker(memo, seg[3], body, *op));
      save = true;
      return Value();
    }
    if (third == "speaker-management" && n == 3 && method == "PATCH") {
      TRY(apply_speaker_management_request(memo, body, *op));
      save = true;
      return Value();
    }
    // Summaries and redaction answer themselves; a summary edit saves in its own transaction.
    if (auto summary = summary_route(conn, seg, method, p.query, memo, body)) return std::move(*summary);
    return core::fail(std::string(kNotServedYet));
  }();
  // Leaves with an error or with the answer of a route that saves for itself or changes nothing;
  // the empty values returned by the saving branches never get past the common step.
  if (!answer || !save) return answer;

  // Common save step.
  memo["updated_at"] = core::now_rfc3339();
  if (auto saved = workspace_database::save_record(conn, "memo", memo); !saved) {
    journal_failure(op, &member(memo, "revision"));
    return core::fail(saved.error());
  }
  // Journalled only once the save has succeeded, so a commit event implies a stored recording.
  if (op) op->journal("edit_committed", member(memo, "revision"));
  return memo;
}

}  // namespace

R handle_workspace_request(WorkspaceState& ws, std::string_view path, std::string_view method, const Value& body,
                           RequestHolds holds) {
  R answer = handle_locked(ws, path, method, body);  // the writer lock ends with it
  // Released after handle_locked has returned, so the version access and the deletion hold outlast
  // the writer lock. The destructor of `holds` then finds both empty.
  holds.release();
  return answer;
}

}  // namespace workspace

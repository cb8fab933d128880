/*
 * Works through one import batch: each item is downloaded or matched to a kept copy, imported,
 * and, where the preferences allow it, its original is deleted from the recorder.
 * spawn_batch_worker registers the run and hands the operation slot to run_batch_worker, which
 * runs the items and ends in complete_batch or, on an error, pause_batch. Progress is kept in the
 * management document and read again before each item, so a later run goes on from the stored
 * statuses. A step that fails for one item alone is stored on that item, while an error returned
 * by run_one_item stops the whole run.
 */
#include "external_recorder/batches/batch_run.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

#include "core/digest.h"
#include "core/uuid.h"
#include "external_recorder/batches/item_job.h"
#include "external_recorder/batches/item_updates.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/batches/retained_copies.h"
#include "external_recorder/copies/computer_copies.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/pending_results.h"
#include "external_recorder/files/receive_job.h"
#include "external_recorder/files/recorder_library.h"
#include "external_recorder/service/download_requests.h"
#include "external_recorder/sync/automatic_poll.h"
#include "external_recorder/sync/device_preferences.h"
#include "external_recorder/sync/manual_results.h"
#include "external_recorder/sync/manual_selection.h"
#include "external_recorder/sync/session_caches.h"
#include "local_ai_models/storage.h"
#include "version_access/version_access.h"
#include "workspace_database/writer.h"

namespace external_recorder::batches {

using core::json::Value;
namespace json = core::json;

namespace {

// A null flag counts as not canceled.
bool run_cancelled(const CancelFlag& cancel) { return cancel && cancel->load(std::memory_order_acquire) != 0; }

// An absent member, one that is not a text and an empty text all fail alike.
core::Result<std::string> run_required_text(const Value& object, const char* member) {
  auto text = json::as_string(json::member(object, member));
  if (!text || text->empty()) return core::fail(std::string("Missing ") + member);
  return std::string(*text);
}

// The first batch with the id in a working copy, or null.
Value* working_batch(Value& document, std::string_view batch_id) {
  // A missing or malformed `batches` gives null too, which the callers treat as nothing to do. The
  // pointer leads into the array of the working copy, so it may be used only inside the update
  // callback that was given that copy.
  auto batches = document.find("batches");
  if (batches == document.end() || !batches->is_array()) return nullptr;
  for (Value& batch : *batches)
    if (json::text_is(json::member(batch, "id"), batch_id)) return &batch;
  return nullptr;
}

// A copy of the item as stored now; the batch snapshot taken at the start of the run does not see
// later status changes. Nothing when the batch or the item is gone.
std::optional<Value> fresh_item(ManagementDocument& document, std::string_view batch_id, std::string_view item_id) {
  return document.read([&](const Value& d) -> std::optional<Value> {
    const Value& batches = json::member(d, "batches");
    if (!batches.is_array()) return std::nullopt;
    for (const Value& batch : batches) {
      if (!json::text_is(json::member(batch, "id"), batch_id)) continue;
      const Value& items = json::member(batch, "items");
      if (!items.is_array()) return std::nullopt;
      for (const Value& item : items)
        if (json::text_is(json::member(item, "id"), item_id)) return item;
      return std::nullopt;
    }
    return std::nullopt;
  });
}

// Tells two cases apart: no value means the batch is gone, a null value means it is there without
// a status.
std::optional<Value> batch_status(ManagementDocument& document, std::string_view batch_id) {
  return document.read([&](const Value& d) -> std::optional<Value> {
    const Value& batches = json::member(d, "batches");
    if (!batches.is_array()) return std::nullopt;
    for (const Value& batch : batches)
      if (json::text_is(json::member(batch, "id"), batch_id)) return json::member(batch, "status");
    return std::nullopt;
  });
}

// Null when no copy is stored under the identity, which is why callers test for an object first.
Value stored_copy(ManagementDocument& document, const std::string& identity) {
  return document.read([&](const Value& d) { return json::member(json::member(d, "copies"), identity); });
}

// The copy on disk still is the file its record names: the same file in the same folder (their
// identities), the same size and SHA-256. What cannot be checked counts as changed.
bool copy_still_verified(const Value& copy) {
  auto verified = files::verified_computer_copy(copy);
  return verified && *verified;
}

// The `id` is not compared. Two unknown sizes count as equal here; check_source_integrity refuses
// an unknown size later.
bool same_listing_entry(const transport::DeviceFile& a, const transport::DeviceFile& b) {
  return a.directory == b.directory && a.name == b.name && a.size_bytes == b.size_bytes &&
         a.duration_sec == b.duration_sec;
}

// False for a file that is gone and for one that changed: listed with 1000 bytes before and 1200
// now, it no longer matches.
bool listed_unchanged(const transport::FileListing& listing, const transport::DeviceFile& file) {
  return std::any_of(listing.files.begin(), listing.files.end(),
                     [&](const transport::DeviceFile& f) { return same_listing_entry(f, file); });
}

// Works on the wording of the error, in any letter case: "No space left on device" matches. The
// cast to unsigned char is needed, because std::tolower is undefined for negative values.
bool contains_no_space(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("no space") != std::string::npos || lower.find("disk full") != std::string::npos;
}

// The original read again equals the copy's receipt: true, false (changed or gone) or the error.
core::Result<bool> check_source_integrity(ManagementDocument& document, const BatchRunPorts& ports,
                                          std::string_view session_id, const transport::DeviceFile& file,
                                          const CancelFlag& cancel, const Value& source_copy) {
  // The shared check takes the download hold before it looks at the cancel flag.
  static const std::atomic<uint32_t> kNotCancelled{0};
  // The shared check takes the flag by reference, so a null flag is replaced by a static one that
  // stays at zero.
  return batches::check_source_integrity(document, ports.recorder, session_id, file, cancel ? *cancel : kNotCancelled,
                                         source_copy);
}

// The kept copy of the source against the recorder's original, read again now.
core::Result<bool> verify_item_copy(ManagementDocument& document, const BatchRunPorts& ports,
                                    std::string_view session_id, const transport::DeviceFile& file,
                                    std::string_view device_id, const CancelFlag& cancel) {
  // False means not proven: no identity, no kept copy, a copy changed on disk, or an original that
  // differs or is gone. An error means the comparison could not be made. The local checks come
  // first, so the long read from the recorder starts only when the copy could still count.
  const auto identity = recorder_source_key(device_id, file);
  if (!identity) return false;
  const Value copy = stored_copy(document, *identity);
  if (!copy.is_object() || !copy_still_verified(copy)) return false;
  return check_source_integrity(document, ports, session_id, file, cancel, json::member(copy, "source_copy"));
}

// Kept leaves the item's clean-up state untouched; it is returned only before the intent is
// stored. Recorded means an outcome was written, which can also be a failed, unknown or not
// attempted deletion.
enum class CleanupEnd : uint8_t { Kept, Recorded };

// The hold lasts as long as the returned pointer, so a caller must keep it in a named variable
// across the steps it protects. Without the port the pointer is null and nothing is held.
core::Result<std::shared_ptr<void>> hold_batch_workspace_writes(const BatchRunPorts& ports) {
  if (!ports.hold_workspace_writes) return std::shared_ptr<void>();
  return ports.hold_workspace_writes();
}

// Deletes one original after a chain of checks: stored flags and preferences, session and device,
// the read-back proof, the memo's copy, then a new listing. Preferences, session and device are
// checked again under the connection hold, because the read-back can take long enough for them to
// change. Only then is the intent stored and the command sent. A check that fails in between keeps
// the original.
core::Result<CleanupEnd> clean_up_original(ManagementDocument& document, const BatchRunPorts& ports,
                                           std::string_view batch_id, const Value& batch, const Value& item,
                                           const transport::DeviceFile& file, const CancelFlag& cancel) {
  // An item whose `cleanup_status` already holds a text is left alone, whatever the text says.
  if (json::is_true(json::member(batch, "cleanup_recovery_blocked")) ||
      !json::is_true(json::member(batch, "cleanup_enabled")) || json::member(item, "cleanup_status").is_string() ||
      json::is_true(json::member(item, "reused_source")))
    return CleanupEnd::Kept;
  const std::string item_id = json::member_text(item, "id");
  // Compared again in `issue`, right before the command. If it reads 4 here and 5 there, the
  // deletion is given up as revoked. Without the port both checks fall away.
  const uint64_t authorization = ports.cleanup_authorization ? ports.cleanup_authorization() : 0;
  // The current device's preferences, read before the batch's own members are required: a
  // preference that keeps the original decides before a member's absence ends the run.
  auto allowed = [&](bool at_command) {
    // Reads the preferences anew on each call. The generations must be strictly equal, so a batch
    // made under generation 3 deletes nothing once the preferences say 4. A paused connection
    // matters only at the command.
    const Value prefs = sync::device_sync_preferences(document);
    return json::is_true(json::member(prefs, "delete_after_import")) &&
           json::strict_equal(json::member(prefs, "cleanup_generation"), json::member(batch, "cleanup_generation")) &&
           (!at_command || !json::is_true(json::member(prefs, "connection_paused")));
  };
  if (!allowed(false)) return CleanupEnd::Kept;
  const std::string session = TRY(run_required_text(batch, "connection_session"));
  if (!json::text_is(json::member(document.service()->live_state_copy(), "session_id"), session))
    return CleanupEnd::Kept;
  const std::string device_id = TRY(run_required_text(batch, "device_id"));
  auto live_device_is_batch_device = [&](bool not_recording) {
    // `recording` must be exactly false when asked for, so a missing or null state keeps the
    // original too. The later call leaves this out, since the listing just before it and the query
    // in `issue` ask the recorder itself.
    const Value live = document.service()->live_state_copy();
    return json::text_is(json::member(json::member(live, "device"), "id"), device_id) &&
           (!not_recording || json::member(live, "recording") == Value(false));
  };
  if (!live_device_is_batch_device(true)) return CleanupEnd::Kept;

  // The proof: the original read again equals the copy, and the copy on disk still verifies.
  auto probe = [&](std::string_view error, std::string_view operation) {
    if (ports.probe_link) ports.probe_link(error, operation);
  };
  auto proven = verify_item_copy(document, ports, session, file, device_id, cancel);
  // A proof that could not be made is stored on the item and is not returned as an error, so the
  // item, already imported, still gets its after-import step.
  if (!proven) {
    probe(proven.error().message, "cleanup_verification");
    TRY(mark_item_cleanup_not_attempted(document, batch_id, item_id, proven.error().message));
    return CleanupEnd::Recorded;
  }
  if (!*proven) {
    TRY(mark_item_cleanup_not_attempted(document, batch_id, item_id, kNotVerifiedText));
    return CleanupEnd::Recorded;
  }
  // The kept copy must still be the file a live memo holds; only then may its original go. The
  // workspace stays as checked until the outcome is stored.
  const std::shared_ptr<void> workspace_held = TRY(hold_batch_workspace_writes(ports));
  if (!TRY(confirm_retained_copy(document, file, device_id))) return CleanupEnd::Kept;
  auto listing = ports.recorder.list_files(*cancel);
  if (!listing) {
    probe(listing.error().message, "cleanup_verification");
    TRY(mark_item_cleanup_not_attempted(document, batch_id, item_id, listing.error().message));
    return CleanupEnd::Recorded;
  }
  // The proof may be some time old by now, so the recorder must still list the same entry and must
  // not be recording.
  if (listing->recording || !listed_unchanged(*listing, file)) return CleanupEnd::Kept;
  // Declared at function level so that the hold covers the last checks, the command, the listing
  // after it and the storing of the outcome. Without the port the lock stays empty.
  std::unique_lock<std::mutex> connection_held;
  if (ports.hold_connection) connection_held = ports.hold_connection();
  if (!allowed(true) || run_cancelled(cancel) ||
      !json::text_is(json::member(document.service()->live_state_copy(), "session_id"), session) ||
      !live_device_is_batch_device(false))
    return CleanupEnd::Kept;

  // The intent is stored before the one command leaves.
  TRY(begin_item_cleanup(document, batch_id, item_id, session));
  // Everything before delete_original only asks and compares. Each early exit returns an error
  // text, and from_error derives the stored status from that text, so the wording of these errors
  // is part of the logic.
  auto issue = [&]() -> core::Result<DeleteAnswer> {
    if (run_cancelled(cancel)) return core::fail(kCleanupCanceledText);
    auto recording = ports.recorder.recording(*cancel);
    if (!recording) {
      // Gives a query ended by cancellation the same text as the two flag checks around it, so
      // that all three are classified alike.
      if (recording.error().message.find("canceled") != std::string::npos) return core::fail(kCleanupCanceledText);
      return core::fail(recording.error().message);
    }
    if (*recording) return core::fail(kCleanupRecordingText);
    if (run_cancelled(cancel)) return core::fail(kCleanupCanceledText);
    if (ports.cleanup_authorization && ports.cleanup_authorization() != authorization)
      return core::fail(kCleanupRevokedText);
    return ports.recorder.delete_original(file);
  };
  auto answer = issue();
  std::string status;
  std::optional<std::string> error;
  // Only a text that says the failure came before the command counts as not attempted. Any other
  // error, such as a link lost while waiting for the answer, becomes "unknown", because the
  // recorder may have carried out the command.
  auto from_error = [&](const std::string& text) {
    status = text.find("before command issuance") != std::string::npos ? "not_attempted" : "unknown";
    error = text;
  };
  if (!answer) {
    from_error(answer.error().message);
  } else if (*answer == DeleteAnswer::Refused) {
    status = "failed";
    error = kRefusedDeletionText;
  } else {
    // An accepted command is not yet proof; only a listing without the file gives "deleted". The
    // check uses a flag of its own, so a cancellation arriving now cannot cut it off and leave the
    // outcome open.
    const std::atomic<uint32_t> no_cancel{0};
    auto after = ports.recorder.list_files(no_cancel);
    if (!after) {
      from_error(after.error().message);
    } else {
      // Compares directory and name only, unlike same_listing_entry: an entry under the same path
      // with another size still means the absence is not shown.
      const bool still_listed = std::any_of(after->files.begin(), after->files.end(), [&](const transport::DeviceFile& f) {
        return f.directory == file.directory && f.name == file.name;
      });
      if (still_listed || after->recording) {
        status = "unknown";
        error = kAbsenceUnverifiedText;
      } else {
        status = "deleted";
      }
    }
  }
  TRY(record_item_cleanup_result(document, batch_id, item_id, status,
                                 error ? std::optional<std::string_view>(*error) : std::nullopt));
  // The outcome is recorded first: a lost link never leaves the intent without its result.
  if (status == "unknown") probe(kCleanupUnknownProbeText, "deletion");
  return CleanupEnd::Recorded;
}

// Next stands for a finished item as well as a failed or passed-over one. StopRun also skips
// complete_batch, so a canceled or removed batch keeps its state. An error is the third way out
// and leads to pause_batch.
enum class ItemEnd : uint8_t { Next, StopRun };

// One item from its gate to its after-import step. StopRun ends the run with success.
core::Result<ItemEnd> run_one_item(ManagementDocument& document, const BatchRunPorts& ports, std::string_view batch_id,
                                   std::string_view session_id, const CancelFlag& cancel, const Value& snapshot,
                                   bool automatic, const Value& listed_item) {
  if (run_cancelled(cancel)) return core::fail(kRunCanceledText);
  { auto access = TRY(version_access::acquire_version_access(false)); }
  // A batch removed from the queue ends the run quietly here, before the folder check could turn
  // it into an error.
  if (!batch_status(document, batch_id)) return ItemEnd::StopRun;
  if (ports.check_target_folder) TRY(ports.check_target_folder(json::member_text(snapshot, "folder_id")));
  // Only an explicit false stops the run; an absent preference lets it go on.
  if (automatic && json::member(sync::device_sync_preferences(document), "auto_sync") == Value(false))
    return core::fail(kAutoSyncOffText);
  // Asked a second time, so that a cancellation made during the checks above still stops the item.
  if (auto status = batch_status(document, batch_id); !status || json::text_is(*status, "canceled"))
    return ItemEnd::StopRun;
  const std::string item_id = TRY(run_required_text(listed_item, "id"));
  const transport::DeviceFile file = TRY(device_file_from_json(json::member(listed_item, "file")));
  const std::string device_text = json::member_text(snapshot, "device_id");
  const auto identity_view = json::as_string(json::member(listed_item, "identity"));
  const std::optional<std::string> identity = identity_view ? std::optional<std::string>(*identity_view) : std::nullopt;
  if (automatic && identity) {
    // The observed digest is looked up by identity and session together, so content seen in an
    // earlier session does not count. Exclusions are consulted for automatic runs only; a
    // recording the user chose is not held back by them.
    const Value record = sync::device_cleanup_setting(document, device_text);
    const auto linked = document.service()->linked_sources();
    const auto observed = linked.find({*identity, std::string(session_id)});
    const std::optional<std::string> observed_sha =
        observed == linked.end() ? std::nullopt : std::optional<std::string>(observed->second);
    auto applies = [&](const char* map) {
      return sync::exclusion_applies(json::member(json::member(record, map), *identity), observed_sha);
    };
    if (applies("excluded") || applies("canceled")) return ItemEnd::Next;
  }
  // From here on the stored item decides, not the one from the snapshot. An item that has since
  // been removed is passed over.
  auto fresh = fresh_item(document, batch_id, item_id);
  if (!fresh) return ItemEnd::Next;
  Value item = std::move(*fresh);
  // Failed steps are not tried again by the run itself; they must first be put back to pending, as
  // a retry does.
  for (const char* member : {"download_status", "import_status"}) {
    const Value& status = json::member(item, member);
    if (json::text_is(status, "failed") || json::text_is(status, "skipped")) return ItemEnd::Next;
  }

  // An item saved by an earlier run goes straight to its import. Otherwise a kept copy with the
  // same identity is tried first, and the transfer follows only when there is none or it is not
  // proven equal.
  if (!json::text_is(json::member(item, "download_status"), "saved")) {
    bool reused = false;
    // Reuse of a copy proven equal to the original.
    if (identity) {
      const Value copy = stored_copy(document, *identity);
      if (copy.is_object() && copy_still_verified(copy)) {
        // Starts out as an error, so a recorder known to be disconnected pauses the run instead of
        // falling through to a new transfer. Without a `connected` port the proof is simply tried.
        core::Result<bool> proven = core::fail(kReconnectToVerifyText);
        if (!ports.recorder.connected || ports.recorder.connected()) {
          const std::string device_id = TRY(run_required_text(snapshot, "device_id"));
          proven = verify_item_copy(document, ports, session_id, file, device_id, cancel);
        }
        if (!proven) {
          // Only a link that no longer answers is dropped: a recorder that is busy recording is
          // still connected.
          if (ports.probe_link) ports.probe_link(proven.error().message, "source_verification");
          return core::fail(proven.error().message);
        }
        if (*proven) {
          TRY(record_reused_copy(document, batch_id, item_id, copy));
          reused = true;
        }
      }
    }
    if (!reused) {
      // Asked for each transfer, since the recorder may have been unplugged or exchanged since the
      // previous item. The error pauses the batch and leaves this item's status as it was.
      const Value live = document.service()->state_snapshot();
      if (!json::text_is(json::member(live, "phase"), "ready") ||
          !json::strict_equal(json::member(json::member(live, "device"), "id"), json::member(snapshot, "device_id")))
        return core::fail(kReconnectSameDeviceText);
      TRY(mark_item_download_running(document, batch_id, item_id));
      publish_item_job_preparing(*document.service(), batch_id, session_id, item_id, file);
      const std::string destination = TRY(run_required_text(snapshot, "destination"));
      const bool wifi = json::text_is(json::member(snapshot, "transport"), "wifi");
      if (!ports.recorder.transfer) return core::fail(kReconnectSameDeviceText);
      // A managed batch receives only into the library folder it fixed when it was made.
      std::optional<Value> library;
      if (json::text_is(json::member(snapshot, "storage_policy"), "managed-v1")) library = json::member(snapshot, "library");
      // Held until the item's copy is recorded; refused, nothing is asked of the recorder and the
      // item fails as its transfer would, at the computer's end.
      document.service()->update_job(item_id, [](Value& j) { j["failure_scope"] = "storage"; });
      const core::Result<DownloadAwake> awake = document.service()->keep_awake_for_download();
      auto transferred = [&]() -> std::expected<service::TransferredRecording, std::string> {
        if (!awake) return std::unexpected(awake.error().message);
        return service::download_recording(*document.service(), ports,
                                           {item_id, std::string(session_id), file,
                                            json::member_text(snapshot, "device_id"), destination,
                                            std::move(library), wifi},
                                           *cancel);
      }();
      if (!transferred) {
        const std::string& error = transferred.error();
        auto live_phase_ready = [&] {
          return json::text_is(json::member(document.service()->live_state_copy(), "phase"), "ready");
        };
        document.service()->publish_job_failed(cancel, error);
        // Only the file is at fault when the transfer's settling said so, and a full disk never is.
        const Value live_now = document.service()->live_state_copy();
        const Value& job = json::member(live_now, "job");
        // Three things must hold for the file to be at fault: the live job is still this item's,
        // its scope was set to "file", and the text does not speak of a full disk. With scope
        // "file" and "No space left on device" the result is false.
        const bool scoped = json::text_is(json::member(job, "id"), item_id) &&
                            json::text_is(json::member(job, "failure_scope"), "file") && !contains_no_space(error);
        // A fault of the file with the recorder still ready gives retryable false, and the run
        // goes on with the next item. A fault of the file with the recorder no longer ready, a
        // cancellation or any wider fault gives true, and the run pauses.
        const bool retryable = scoped && !run_cancelled(cancel) ? !live_phase_ready() : true;
        TRY(mark_item_download_failed(document, batch_id, item_id, retryable, error));
        if (scoped && !run_cancelled(cancel) && live_phase_ready()) return ItemEnd::Next;
        return core::fail(kTransferPausedText);
      }
      ReceivedCopy& received = transferred->copy;
      Value copy = std::move(received.copy);
      // The copy's digest is the saved file's; the source link is to what the recorder holds.
      const auto sha = json::as_string(json::member(copy, "sha256"));
      const auto source_sha = json::as_string(json::member(json::member(copy, "source_copy"), "sha256"));
      if (!sha || !source_sha) return core::fail(kNoReceiptText);
      sync::link_import_to_current_source(*document.service(), session_id, file, *source_sha);
      TRY(copies::record_item_copy(document, identity, copy, batch_id, item_id));
      publish_item_job_saved(*document.service(), item_id, copy);
      if (!received.cleanup_warnings.empty())
        publish_item_job_warning(*document.service(), item_id, joined_lines(received.cleanup_warnings));
      // The copy is recorded: the item's receive job is acknowledged, and a receipt of this job
      // whose clean-up failed is finished now; what still fails is only shown, the copy itself is
      // good.
      const std::filesystem::path data_dir = TRY(ports.data_root ? ports.data_root() : local_ai_models::data_root());
      // Must stay after record_item_copy: acknowledged earlier, an interruption in between would
      // leave a finished transfer the document knows nothing about.
      if (auto finished = files::acknowledge_transfer(data_dir, item_id); !finished)
        publish_item_job_warning(*document.service(), item_id, finished.error().message);
      service::journal_transfer_result(*document.service());
    }
    // Read again because recording the copy changed the stored item; the import below takes
    // `path`, `memo_id` and `copy` from it.
    auto again = fresh_item(document, batch_id, item_id);
    if (!again) return ItemEnd::StopRun;
    item = std::move(*again);
  }

  // Import of the saved copy.
  if (run_cancelled(cancel)) return core::fail(kRunCanceledText);
  // An item imported by an earlier run skips both the import and the clean-up and goes on to the
  // after-import step.
  if (!json::text_is(json::member(item, "import_status"), "imported")) {
    TRY(mark_item_import_running(document, batch_id, item_id));
    const std::string path = TRY(run_required_text(item, "path"));
    // The id comes from the stored item and is not made here, so an import repeated after an
    // interruption asks for the same memo.
    const std::string memo_id = TRY(run_required_text(item, "memo_id"));
    const Value metadata = import_metadata(snapshot, item, file);
    // One workspace hold covers the check of the copy, the import and the storing of its result,
    // so the file checked is the file imported. It ends with the lambda; clean_up_original takes a
    // hold of its own.
    auto imported = [&]() -> core::Result<Value> {
      const std::shared_ptr<void> workspace_held = TRY(hold_batch_workspace_writes(ports));
      if (!copy_still_verified(json::member(item, "copy"))) return core::fail(kSavedCopyChangedText);
      if (!ports.import_recording) return core::fail(kNoWorkspaceText);
      Value memo = TRY(ports.import_recording(memo_id, path, metadata, *cancel));
      // Without a content key only its result record finds the recording again from a listing.
      if (!identity) {
        workspace_database::WorkspaceWriter* writer = document.writer();
        if (writer == nullptr) return core::fail(kNoWorkspaceText);
        // The guard ends with this block, before record_item_imported writes to the document: a
        // document update takes the document lock first and the writer lock after it.
        auto guard = TRY(workspace_database::lock_writer_checked(*writer));
        TRY(sync::link_manual_result(guard.connection(), device_text, file, json::member(item, "copy"), memo));
      }
      TRY(record_item_imported(document, batch_id, item_id, memo));
      return memo;
    }();
    if (!imported) {
      // Unlike a failed transfer, a failed import does not pause the batch. After a cancellation
      // the first check of the next item ends the run.
      TRY(mark_item_import_failed(document, batch_id, item_id, cancel, imported.error().message));
      return ItemEnd::Next;
    }
    // The local item takes over the import's answer without another read; the clean-up and the
    // after-import step depend on both members.
    item["memo_id"] = json::member(*imported, "id");
    item["import_created"] = json::member(*imported, "_recorder_import_created");
    // Automatic sync's choice in this session then passes over this recording, even once its
    // batch is gone from the queue.
    if (identity) document.service()->note_imported_identity(*identity);
    // A recording the user chose again leaves automatic sync's exclusions behind.
    if (identity && (json::is_true(json::member(snapshot, "manual_priority")) ||
                     json::is_true(json::member(snapshot, "manual_continue"))))
      sync::lift_exclusion_after_import(document, json::member_text(snapshot, "device_id"), *identity, session_id);
    // The original may go only when this item both transferred the recording and made a new memo
    // from it.
    if (!json::is_true(json::member(item, "reused_source")) && json::is_true(json::member(item, "import_created")))
      TRY(clean_up_original(document, ports, batch_id, snapshot, item, file, cancel));
  }

  // After the import.
  if (run_cancelled(cancel)) return core::fail(kRunCanceledText);
  const std::string memo_id = TRY(run_required_text(item, "memo_id"));
  const std::string device_id = TRY(run_required_text(snapshot, "device_id"));
  // Only a memo this item made goes to conversation reconstruction; a held one is processed once
  // its conversation is settled.
  if (!json::is_true(json::member(item, "reused_source")) && json::is_true(json::member(item, "import_created")) &&
      ports.admit_imported_memo) {
    const bool held = TRY(ports.admit_imported_memo(memo_id, device_id,
                                                    json::is_true(json::member(snapshot, "auto_reconstruct")),
                                                    json::member(snapshot, "capture_qualification")));
    if (held) return ItemEnd::Next;
  }
  if (ports.after_import) TRY(ports.after_import(memo_id));
  return ItemEnd::Next;
}

}  // namespace

// Reads the original once more and compares its size and SHA-256 with the receipt in
// `source_copy`. False means the recorder no longer lists the file unchanged or its content
// differs. A case that cannot be decided, such as a recorder busy recording, is an error, so
// callers can tell a changed original from a failed check.
core::Result<bool> check_source_integrity(ManagementDocument& document, const RecorderAccess& access,
                                          std::string_view session_id, const transport::DeviceFile& file,
                                          const std::atomic<uint32_t>& cancel, const Value& source_copy) {
  RecorderService& recorder = *document.service();
  // Held from before the listing to the end of the read, whatever the way out.
  const DownloadAwake awake = TRY(recorder.keep_awake_for_download());
  if (cancel.load(std::memory_order_acquire) != 0) return core::fail(kRunCanceledText);
  if (!access.list_files || !access.read_back) return core::fail(kReconnectSameDeviceText);
  const transport::FileListing listing = TRY(access.list_files(cancel));
  if (listing.recording) return core::fail(kStopRecorderText);
  if (!listed_unchanged(listing, file)) return false;
  // The original is read again into a throw-away receive job of the checked recorder library.
  if (!access.open_library) return core::fail(files::kLibraryUnavailableText);
  const std::filesystem::path library = TRY(access.open_library());
  std::filesystem::path data_dir = access.receive_root;
  if (data_dir.empty()) data_dir = TRY(local_ai_models::data_root());
  // The job gets a new id of its own, so it cannot meet the receive job of an item, which goes by
  // the item id.
  const files::ReceiveJobPtr job = TRY(files::create_receive_job(data_dir, library, file.name, core::new_uuid_v4(), std::nullopt));
  recorder.publish_integrity_check(file.id, file.name, file.size_bytes);
  // Wrapped in a lambda so that each early return inside still passes the lines below it, where
  // the job's files are closed and the end of the check is published.
  const core::Result<bool> answer = [&]() -> core::Result<bool> {
    ReceiveJobSink sink(*job);
    TRY(access.read_back(file, sink, cancel));
    TRY(files::flush_received_audio(*job));
    const std::string sha256 = files::digest_hex(*job);
    const uint64_t received = job->manifest.received;
    // With 1000 bytes listed and 990 received this is an error and not false, so a short read is
    // not taken for a changed original. It also comes before the link, which therefore never gets
    // the digest of a partial read.
    if (!file.size_bytes || *file.size_bytes != received) return core::fail(kSourceSizeChangedText);
    sync::link_import_to_current_source(recorder, session_id, file, sha256);
    // A receipt without a size counts as size 0, and one without a digest never matches.
    const uint64_t expected_size = json::as_unsigned(json::member(source_copy, "size_bytes")).value_or(0);
    const auto expected_sha = json::as_string(json::member(source_copy, "sha256"));
    return received == expected_size && expected_sha && *expected_sha == sha256;
  }();
  recorder.publish_integrity_check_result(answer.has_value(), cancel, files::close_receive_files(*job));
  return answer;
}

// `process` is false because the run starts processing itself, through its after-import step.
// `recorder_source_sha256` carries the digest of the saved file; the digest of the recorder's
// content travels inside `recorder_source_copy`.
Value import_metadata(const Value& batch, const Value& item, const transport::DeviceFile& file) {
  const Value& copy = json::member(item, "copy");
  return Value{{"folder_id", json::member(batch, "folder_id")},
               {"process", false},
               {"diarize", true},
               {"recorder_source_identity", json::member(item, "identity")},
               {"recorder_source_sha256", json::member(copy, "sha256")},
               {"title", file.name},
               {"recorder_auto_transcribe", json::member(batch, "auto_process")},
               {"recorder_auto_summary", json::member(batch, "auto_summary")},
               {"recorder_reconstruction_enabled", json::member(batch, "auto_reconstruct")},
               {"recorder_capture_qualification", json::member(batch, "capture_qualification")},
               {"recorder_device_id", json::member(batch, "device_id")},
               {"recorder_file", transport::serialize_device_file(file)},
               {"recorder_source_copy", json::member(copy, "source_copy")},
               {"recorder_automatic", json::member(batch, "automatic")},
               {"recorder_deletion_generation", json::member(batch, "deletion_generation")}};
}

core::Status run_batch_items(ManagementDocument& document, const BatchRunPorts& ports, std::string_view batch_id,
                             std::string_view session_id, const CancelFlag& cancel) {
  // One snapshot supplies the batch's settings for the whole run, while item statuses are read
  // fresh for each item. A missing batch or one without items ends in success without being marked
  // completed.
  const auto snapshot = find_batch(document, batch_id);
  if (!snapshot) return {};
  const Value& items = json::member(*snapshot, "items");
  if (!items.is_array() || items.empty()) return {};
  // An automatic batch the user continued by hand counts as manual here, so neither a switched-off
  // auto sync nor the exclusions stop its items.
  const bool automatic =
      json::is_true(json::member(*snapshot, "automatic")) && !json::is_true(json::member(*snapshot, "manual_continue"));
  for (const Value& item : items) {
    const ItemEnd end = TRY(run_one_item(document, ports, batch_id, session_id, cancel, *snapshot, automatic, item));
    if (end == ItemEnd::StopRun) return {};
  }
  return complete_batch(document, batch_id);
}

// Works out the final status from the stored items and not from this run, so a failure left by an
// earlier run counts too. With three items and one failed import the batch ends as
// "completed_with_errors"; a failed clean-up does not count. A canceled batch stays canceled.
core::Status complete_batch(ManagementDocument& document, std::string_view batch_id) {
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value* batch = working_batch(d, batch_id);
    if (batch == nullptr || json::text_is(json::member(*batch, "status"), "canceled")) return Value();
    bool errors = false;
    const Value& items = json::member(*batch, "items");
    if (items.is_array())
      for (const Value& item : items)
        for (const char* member : {"download_status", "import_status", "transcription_status"})
          errors = errors || json::text_is(json::member(item, member), "failed");
    (*batch)["status"] = errors ? "completed_with_errors" : "completed";
    (*batch)["error"] = nullptr;
    return Value();
  }));
  return {};
}

// Stop request 2 stands for the fence, 1 for manual work. With for_stop_request true, request 2
// and no recovery needed, the batch gets the fence text, `paused_for_fence` true and
// `paused_for_manual` false. Without for_stop_request the given error is stored and both flags are
// false. A canceled batch is not turned into a paused one.
core::Status pause_batch(ManagementDocument& document, std::string_view batch_id, bool for_stop_request,
                         uint8_t stop_request, std::string_view error) {
  TRY(document.update([&](Value& d) -> core::Result<Value> {
    Value* batch = working_batch(d, batch_id);
    if (batch == nullptr || json::text_is(json::member(*batch, "status"), "canceled")) return Value();
    // A batch that needs manual recovery gets neither flag, though its error text still names the
    // stop.
    const bool recovery = json::is_true(json::member(*batch, "manual_recovery_required"));
    (*batch)["status"] = "paused";
    (*batch)["error"] = for_stop_request ? (stop_request == 2 ? kPausedForFenceText : kPausedForManualText)
                                         : std::string(error);
    (*batch)["paused_for_manual"] = for_stop_request && stop_request == 1 && !recovery;
    (*batch)["paused_for_fence"] = for_stop_request && stop_request == 2 && !recovery;
    return Value();
  }));
  return {};
}

// Runs the batch to its end and then winds down in a fixed order: hotspot, stored pause, manual
// operation, active marker, activity flag and last the operation slot. Errors do not leave this
// function; they end up in the journal and in the paused batch.
void run_batch_worker(ManagementDocument& document, const BatchRunPorts& ports, std::string batch_id,
                      std::string session_id, ClaimedOperation operation, BatchWorkerState& registration) {
  RecorderService& service = *document.service();
  // On the heap so that it can be ended by hand before the slot is given back, and still clears
  // the marker if the run unwinds.
  auto guard = std::make_unique<BatchWorkerGuard>(batch_id, registration);
  const std::optional<Value> snapshot = find_batch(document, batch_id);
  // A batch that is already gone becomes null, and its members read as null; the run then does
  // nothing and still winds down fully.
  const Value batch = snapshot ? *snapshot : Value(nullptr);
  service.journal_event("batch_worker_start", Value{{"batch_id", batch_id},
                                                    {"session_id", session_id},
                                                    {"transport", json::member(batch, "transport")},
                                                    {"cleanup_recovery_blocked", json::member(batch, "cleanup_recovery_blocked")}});
  const bool wifi = json::text_is(json::member(batch, "transport"), "wifi");
  core::Status result;
  if (wifi) {
    // The hotspot is prepared only when an item may still need a transfer. Items with "saved" and
    // "failed" need none; one more with "pending" does.
    bool to_transfer = false;
    const Value& items = json::member(batch, "items");
    if (items.is_array())
      for (const Value& item : items) {
        const Value& status = json::member(item, "download_status");
        to_transfer = to_transfer || !(json::text_is(status, "saved") || json::text_is(status, "failed"));
      }
    if (to_transfer && ports.prepare_wifi) result = ports.prepare_wifi(session_id, operation.cancel);
  }
  // If the Wi-Fi preparation failed, no item is started and the batch goes straight to the pause
  // below.
  if (result) result = run_batch_items(document, ports, batch_id, session_id, operation.cancel);
  // The hotspot is closed after a successful or canceled run; a run that pauses leaves it as it
  // is.
  bool close = result.has_value();
  if (!result) {
    const auto status = batch_status(document, batch_id);
    close = status && json::text_is(*status, "canceled");
  }
  if (close && wifi && ports.close_hotspot) ports.close_hotspot();
  if (!result) {
    service.journal_event("batch_worker_paused", Value{{"batch_id", batch_id},
                                                       {"session_id", session_id},
                                                       {"transport", json::member(batch, "transport")},
                                                       {"error", result.error().message}});
    // Only an automatic batch is marked as paused for the stop request; another one keeps the
    // plain error text. The result of the pause is dropped, because the steps below must follow
    // even if it could not be stored.
    const uint8_t stop = ports.stop_request ? ports.stop_request() : 0;
    const bool for_stop = stop != 0 && json::is_true(json::member(batch, "automatic"));
    (void)pause_batch(document, batch_id, for_stop, stop, result.error().message);
  }
  // Told on success and on failure alike, so the owner's manual operation does not stay open after
  // a pause.
  if (const auto owner = json::as_string(json::member(batch, "manual_owner")); owner && ports.finish_manual_operation)
    ports.finish_manual_operation(*owner);
  // The marker goes first. If a newer run has registered meanwhile, `active` is still true and the
  // service's flag is left on for it. The slot is released last, at the end of the block below, so
  // the next operation finds these flags already settled.
  guard.reset();
  if (!registration.active.load(std::memory_order_acquire))
    service.batch_active_flag().store(false, std::memory_order_release);
  { ClaimedOperation ended = std::move(operation); }
}

// Registers the run before handing it to `spawn`, so the batch counts as active even before the
// worker gets to run. The worker shares ownership of the document and the ports but holds `state`
// by reference only, so `state` must outlive it.
void spawn_batch_worker(std::shared_ptr<ManagementDocument> document, std::shared_ptr<const BatchRunPorts> ports,
                        BatchWorkerState& state, const std::function<void(std::function<void()>)>& spawn,
                        std::string batch_id, std::string session_id, ClaimedOperation operation) {
  {
    // Released before `spawn` is called: a spawn function that ran the worker at once would
    // otherwise block on this mutex when BatchWorkerGuard ends.
    std::lock_guard lock(state.mu);
    state.active_marker = batch_id;
  }
  state.active.store(true, std::memory_order_release);
  // std::function needs a callable that can be copied; through the shared pointer all copies refer
  // to the one slot, which the worker then moves out.
  auto held = std::make_shared<ClaimedOperation>(std::move(operation));
  spawn([document, ports, &state, batch_id, session_id, held]() mutable {
    run_batch_worker(*document, *ports, batch_id, session_id, std::move(*held), state);
  });
}

}  // namespace external_recorder::batches

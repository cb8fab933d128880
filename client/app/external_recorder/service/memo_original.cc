/*
 * Walks through a chain of refusals before a recorder original may be deleted, going from cheap
 * checks on a state snapshot to a full comparison over the link. The snapshot taken at the start
 * supplies the phase, device, file list and session id for the whole run. The source check happens
 * under a claimed operation, and a lost link is taken down there. Only when it passes are the plan
 * and its confirmation requested, in that order.
 */
#include "external_recorder/service/memo_original.h"

#include <fmt/format.h>

#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/service/action_entry.h"
#include "external_recorder/service/operation_check.h"
#include "external_recorder/transport/device_file.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder::service {

using core::json::Value;
namespace json = core::json;
namespace tr = transport;

namespace {

// The original read again over the held link against the history record's source copy; a failed
// read asks whether the link survived and takes a lost one down.
core::Status verify_original_on_link(const MemoOriginalPorts& ports, std::unique_ptr<tr::RecorderLink>& link,
                                     const tr::DeviceFile& file, const Value& source_copy,
                                     const std::atomic<uint32_t>& cancel) {
  if (!link) return core::fail(kWentOfflineText);
  if (!ports.check_source_integrity) return core::fail(kOriginalRecorderText);
  auto same = ports.check_source_integrity(*link, file, source_copy, cancel);
  if (!same) {
    // The text is copied once because the wire check, the disconnect notice and the returned error
    // all use it.
    const std::string error = same.error().message;
    if (!run_operation(*ports.service, link.get(), error, "source_verification")) {
      // The link parameter is a reference to the caller's slot, so moving out of it leaves the
      // slot empty before the disconnect. The disconnect's own result is dropped, since the
      // session is given up either way.
      std::unique_ptr<tr::RecorderLink> gone = std::move(link);
      (void)tr::disconnect(*gone);
      ports.service->publish_disconnected(
          fmt::format("Source verification failed: {}. Connect the recorder again before continuing.", error));
    }
    return core::fail(error);
  }
  // A completed comparison that finds a difference is not a link failure, so it skips the wire
  // check and leaves the link in place.
  if (!*same) return core::fail(kSourceChangedText);
  return {};
}

}  // namespace

core::Status delete_memo_original(const MemoOriginalPorts& ports, const Value& body) {
  const std::string memo_id = TRY(required_json_str(body, "memo_id"));
  RecorderService& service = *ports.service;
  const Value snapshot = service.state_snapshot();
  // The recording flag must be exactly false: an absent or non-boolean value also refuses the
  // deletion, because the recorder is then not known to be idle.
  if (!json::text_is(json::member(snapshot, "phase"), "ready") || json::member(snapshot, "recording") != Value(false))
    return core::fail(kKeepWhileCapturingText);
  if (!ports.load_memo || !ports.document || !ports.with_link || !ports.prepare_deletion || !ports.confirm_deletion)
    return core::fail(kOriginalRecorderText);
  const files::RecordingWithHistory loaded = TRY(ports.load_memo(memo_id));
  const Value& memo = loaded.recording;
  // The history record written when the memo was imported is its source record.
  const Value& device = json::member(snapshot, "device");
  // Two absent ids could compare equal, so the connected device's id must also be a string.
  if (json::member(loaded.history, "device_id") != json::member(device, "id") ||
      !json::member(device, "id").is_string() || !json::member(memo, "deleted_at").is_null())
    return core::fail(kOriginalRecorderText);
  const tr::DeviceFile recorded = TRY(batches::device_file_from_json(json::member(loaded.history, "file")));
  // Found by its place and name; a recording replaced under that name is told by its receipt below.
  std::optional<tr::DeviceFile> listed;
  if (const Value& files = json::member(snapshot, "files"); files.is_array())
    for (const Value& f : files)
      if (json::text_is(json::member(f, "directory"), recorded.directory) &&
          json::text_is(json::member(f, "name"), recorded.name)) {
        listed = TRY(batches::device_file_from_json(f));
        break;
      }
  if (!listed) return core::fail(kOriginalAbsentText);
  // From here on the listed entry is used, not the recorded one: its fields form the copy key and
  // its id goes into the deletion request.
  const tr::DeviceFile file = std::move(*listed);
  const std::string device_id = TRY(required_json_str(device, "id"));
  const std::optional<std::string> key = batches::recorder_source_key(device_id, file);
  if (!key) return core::fail(kSourceMetadataText);
  // The checksum is read through the document at this moment, under the key built from the current
  // listing. An entry that differs from the imported one in what the key covers therefore does not
  // find the old receipt.
  const Value copy_sha = ports.document->read(
      [&](const Value& d) { return json::member(json::member(json::member(d, "copies"), *key), "sha256"); });
  if (copy_sha != json::member(memo, "recorder_source_sha256")) return core::fail(kReceiptMismatchText);
  {
    // The claim lives only in this block, so it has ended before the deletion steps are called.
    const ClaimedOperation claimed = TRY(service.begin_unowned_operation());
    TRY(ports.with_link([&](std::unique_ptr<tr::RecorderLink>& link) {
      return verify_original_on_link(ports, link, file, json::member(loaded.history, "source_copy"), *claimed.cancel);
    }));
  }
  // Both steps receive the session id of the snapshot that was checked, not a newly read one,
  // which ties the request to the session whose file list was used.
  const Value session_id = json::member(snapshot, "session_id");
  const Value file_ids = Value::array({Value(file.id)});
  const std::string plan_id = TRY(ports.prepare_deletion(Value{{"session_id", session_id}, {"file_ids", file_ids}}));
  return ports.confirm_deletion(Value{{"plan_id", plan_id}, {"session_id", session_id}, {"file_ids", file_ids}});
}

}  // namespace external_recorder::service

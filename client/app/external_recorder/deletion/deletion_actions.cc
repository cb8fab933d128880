/*
 * Takes selected recordings off a recorder in two stages, with a close that can end either one.
 * Preparation reserves the manual owner, waits for automatic sync to drain, compares the selection
 * with a new device listing and leaves a plan in the desk, with its id noted on the owner.
 * Confirmation must name that plan id, takes the plan out of the desk, and hands its items to
 * run_confirmation with ports bound to the link slot. A successful preparation keeps the owner
 * reserved until a confirmation or a close ends it. A failed link is settled through the slot,
 * which may be empty afterwards, so code that goes on using the link tests the slot first.
 */
#include "external_recorder/deletion/deletion_actions.h"

#include <algorithm>

#include "core/time.h"
#include "core/uuid.h"
#include "external_recorder/batches/batch_run.h"
#include "external_recorder/batches/recorder_access.h"
#include "external_recorder/batches/recorder_files.h"
#include "external_recorder/deletion/file_keys.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/service/action_entry.h"
#include "external_recorder/service/operation_check.h"
#include "external_recorder/service/value_builders.h"
#include "external_recorder/transport/protocol.h"

namespace external_recorder::deletion {

namespace cj = core::json;
using cj::Value;
namespace tr = transport;

std::optional<Value> DeletionDesk::take_plan() {
  std::lock_guard lock(plan_mu_);
  std::optional<Value> out = std::move(plan_);
  // Moving from an optional leaves it engaged with a moved-from value, so without this reset a
  // second take would return a hollow plan instead of none.
  plan_.reset();
  return out;
}

std::optional<Value> DeletionDesk::copy_plan() const {
  std::lock_guard lock(plan_mu_);
  return plan_;
}

void DeletionDesk::store_plan(Value plan) {
  std::lock_guard lock(plan_mu_);
  plan_ = std::move(plan);
}

void DeletionDesk::close_request(const std::string& request_id) {
  std::lock_guard lock(closed_mu_);
  closed_.insert(request_id);
}

bool DeletionDesk::request_closed(const std::string& request_id) const {
  std::lock_guard lock(closed_mu_);
  return closed_.contains(request_id);
}

namespace {

int64_t deletion_now_seconds(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

bool deletion_cancel_set(const std::atomic<uint32_t>& cancel) { return cancel.load(std::memory_order_acquire) != 0; }

// The two arguments have three states: nullopt leaves the live member as it is, a null Value
// overwrites it with null, and anything else replaces it. So (Value(), nullopt) clears the plan
// but keeps the last result on show.
void publish_deletion_members(RecorderService& service, std::optional<Value> plan, std::optional<Value> result) {
  service.update_and_publish([&](Value& live) {
    if (plan) live["deletion_plan"] = *plan;
    if (result) live["deletion_result"] = *result;
  });
}

// A missing or malformed list becomes an empty array, so callers can iterate without a check and
// simply find nothing selected.
Value listed_files_of(const Value& snapshot) {
  const Value& files = cj::member(snapshot, "files");
  return files.is_array() ? files : Value::array();
}

// The listed entries whose id is selected, in list order.
std::vector<tr::DeviceFile> selected_in_list(const Value& files, const std::vector<std::string>& ids) {
  std::vector<tr::DeviceFile> out;
  for (const Value& entry : files) {
    // An entry that cannot be read is skipped without an error; plan_body notices it because fewer
    // files come back than ids were asked for.
    auto file = tr::read_device_file(entry);
    if (file && std::find(ids.begin(), ids.end(), file->id) != ids.end()) out.push_back(*file);
  }
  return out;
}

// Steps 2 to 10 of the plan body, with the slot claimed and the transport lock held by the caller.
core::Result<Value> plan_items_on_link(const DeletionActionPorts& ports, tr::RecorderLink& link,
                                       std::unique_ptr<tr::RecorderLink>& slot, const std::vector<tr::DeviceFile>& kept,
                                       const std::string& device_id, const std::atomic<uint32_t>& cancel) {
  auto listing = tr::list_files(link, cancel);
  // A recorder that started capturing since the list was shown has changed under the selection;
  // the link is sound.
  if (!listing && listing.error().message == tr::kStillRecordingText) return core::fail(kDeviceChangedText);
  // Other listing errors may mean a broken link. Settling can reset the slot and destroy the
  // object that `link` refers to, so the function must return without touching `link` again.
  if (!listing) {
    const std::string text = listing.error().message;
    settle_link_after_failure(*ports.service, slot, text);
    return core::fail(text);
  }
  // Capture can show up in two ways, as the error text above or as this flag on a successful
  // listing, and both refuse the plan.
  if (listing->recording) return core::fail(kDeviceChangedText);
  // Each selected file must still be on the device with the same directory, name, size and
  // duration. One mismatch refuses the whole plan, not just that file.
  for (const tr::DeviceFile& file : kept)
    if (std::none_of(listing->files.begin(), listing->files.end(),
                     [&](const tr::DeviceFile& f) { return same_recorder_file(f, file); }))
      return core::fail(kDeviceChangedText);
  Value items = Value::array();
  for (const tr::DeviceFile& file : kept) {
    // This turns true on a single path: local copies verified, device content equal to them, and
    // local copies verified once more. Each other outcome that stays in the loop keeps false and
    // says why in `reason`.
    bool verified = false;
    std::string reason;
    auto local = ports.has_verified_copy(file, device_id);
    // A local check that fails or says no does not end the plan. The item is listed as unverified,
    // and confirming it later needs an explicit acknowledgement.
    if (!local) {
      reason = "Recorder archive and workspace backup could not be verified: " + local.error().message;
    } else if (!*local) {
      reason =
          "A complete recorder archive and live workspace audio could not both be verified. Import or restore the "
          "recording before protected cleanup";
    } else {
      reason = "A complete recorder archive and live workspace audio were verified";
      // `link` is owned by the slot, so it may be used only while the slot is filled.
      if (!slot) return core::fail(kRecorderDisconnectedText);
      auto matches = ports.verify_item_copy(link, file, device_id, cancel);
      // Unlike a failed local check, an error while reading the device ends the whole plan,
      // because the remaining items depend on the same link.
      if (!matches) {
        const std::string text = matches.error().message;
        settle_link_after_failure(*ports.service, slot, text);
        return core::fail(text);
      }
      if (!*matches) {
        reason = "Device content does not match the saved copy";
      } else {
        // Reading the device takes time in which the local copies may change, so the answer from
        // before the read is not enough to mark the item verified.
        auto again = ports.has_verified_copy(file, device_id);
        if (again && *again)
          verified = true;
        else
          reason = "The recorder archive or workspace backup changed during verification";
      }
    }
    items.push_back(Value{{"directory", file.directory},
                          {"file", tr::serialize_device_file(file)},
                          {"file_id", file.id},
                          {"name", file.name},
                          {"reason", reason},
                          {"verified_copy", verified}});
  }
  // A cancel that arrived during the last item is caught here, and the finished items are dropped
  // rather than turned into a plan.
  if (deletion_cancel_set(cancel)) return core::fail("Recorder operation canceled");
  return items;
}

core::Result<std::string> plan_body(DeletionDesk& desk, const DeletionActionPorts& ports, const PriorityOwner& owner,
                                    const std::string& request_id, const std::vector<std::string>& ids,
                                    const std::vector<std::string>& keys, const std::string& device_id) {
  RecorderService& service = *ports.service;
  // `claimed` has to stay in scope for the whole body, since `cancel` below refers to the flag it
  // carries.
  ClaimedOperation claimed = TRY(sync::acquire_operation_with_retry(service, owner.owner_id, *ports.clock));
  // The state is read afresh after the claim. Draining and reconnecting came in between, so the
  // snapshot that prepare_deletion checked may be out of date.
  const Value snapshot = service.state_snapshot();
  // Comparing with an explicit false also refuses a missing or null `recording` member, so an
  // unknown capture state counts as capturing.
  if (!cj::text_is(cj::member(snapshot, "phase"), "ready") || cj::member(snapshot, "recording") != Value(false))
    return core::fail("Connect a recorder and stop capture before cleaning your recorder");
  const auto session = cj::as_string(cj::member(snapshot, "session_id"));
  const auto device = cj::as_string(cj::member(cj::member(snapshot, "device"), "id"));
  if (!session || !device) return core::fail(kConnectFirstText);
  if (*device != device_id) return core::fail("The connected recorder changed. Review the recording list again");
  const std::vector<tr::DeviceFile> kept = selected_in_list(listed_files_of(snapshot), ids);
  // Ids that left the list or could not be read make the counts differ: two ids with one file
  // still listed gives 1 against 2, and the plan is refused.
  if (kept.size() != ids.size()) return core::fail("The recording list changed. Select the files again");
  (void)desk.take_plan();
  // The old plan and the old result both go to null here, so the front end does not show them
  // beside a new review.
  publish_deletion_members(service, Value(), Value());
  const std::atomic<uint32_t>& cancel = *claimed.cancel;
  Value items;
  TRY(ports.with_link([&](std::unique_ptr<tr::RecorderLink>& slot) -> core::Status {
    if (!slot) return core::fail(kRecorderDisconnectedText);
    items = TRY(plan_items_on_link(ports, *slot, slot, kept, device_id, cancel));
    return {};
  }));
  Value plan = build_deletion_plan(PlanIdentity{request_id, keys, std::string(*session), device_id},
                                   deletion_now_seconds(*ports.clock), std::move(items));
  // From here to the publish a close has to wait. It either came earlier and the next check sees
  // it, or it comes later and finds a stored plan to empty.
  const auto step = desk.hold_step();
  TRY(preparation_open(desk, service, request_id, owner.owner_id));
  const std::string plan_id = cj::member_text(plan, "id");
  // The owner must carry the plan id before the plan is published, because confirm_deletion
  // compares the id it is given with the one noted here.
  if (!service.note_deletion_owner(owner.owner_id, request_id, plan_id)) return core::fail(kPreparationClosedText);
  desk.store_plan(plan);
  publish_deletion_members(service, plan, std::nullopt);
  return plan_id;
}

}  // namespace

core::Status ensure_device_ready(RecorderService& service, std::string_view device_id, std::string_view owner_id,
                                 const DeviceReconnect& reconnect) {
  const Value live = service.live_state_copy();
  // Capture is not tested here; plan_body does that on its own snapshot after the operation is
  // claimed.
  if (cj::text_is(cj::member(live, "phase"), "ready") && cj::text_is(cj::member(cj::member(live, "device"), "id"), device_id) &&
      cj::member(live, "session_id").is_string())
    return {};
  if (!reconnect) return core::fail(kConnectFirstText);
  return reconnect(device_id, owner_id);
}

core::Result<std::string> check_ready_session(const Value& snapshot, const Value& request) {
  const Value& session = cj::member(snapshot, "session_id");
  // The session must equal the one the request was made in. After a reconnect the same device has
  // to be selected from again if its session id differs.
  if (!cj::text_is(cj::member(snapshot, "phase"), "ready") || cj::member(snapshot, "recording") != Value(false) ||
      !session.is_string() || session != cj::member(request, "session_id"))
    return core::fail(kReconnectSelectText);
  auto device = cj::as_string(cj::member(cj::member(snapshot, "device"), "id"));
  if (!device) return core::fail(kConnectFirstText);
  return std::string(*device);
}

core::Status preparation_open(const DeletionDesk& desk, RecorderService& service, const std::string& request_id,
                              const std::string& owner_id) {
  // Two separate signs end a preparation: its request id was closed, or the reserved owner is gone
  // or replaced by another. Both give the same text.
  if (desk.request_closed(request_id)) return core::fail(kPreparationClosedText);
  auto owner = service.priority_owner_snapshot();
  if (!owner || owner->owner_id != owner_id) return core::fail(kPreparationClosedText);
  return {};
}

std::vector<std::string> collect_file_keys(const std::vector<std::string>& file_ids, const Value& files,
                                           std::string_view device_id) {
  std::vector<std::string> keys;
  for (const std::string& id : file_ids)
    if (auto key = file_key_of_item(files, device_id, id)) keys.push_back(*key);
  return keys;
}

core::Result<std::string> prepare_deletion(DeletionDesk& desk, const DeletionActionPorts& ports, const Value& body) {
  RecorderService& service = *ports.service;
  const std::vector<std::string> ids = TRY(service::parse_selected_file_ids(body));
  const Value snapshot = service.state_snapshot();
  const std::string device_id = TRY(check_ready_session(snapshot, body));
  const Value& given = cj::member(body, "request_id");
  // A caller that wants to close the request while it is being prepared must send its own id,
  // since a generated one is not part of the returned plan id.
  const std::string request_id = given.is_string() ? given.get<std::string>() : core::new_uuid_v4();
  if (!core::Uuid::parse(request_id)) return core::fail(kInvalidRequestIdText);
  const std::vector<std::string> keys = collect_file_keys(ids, listed_files_of(snapshot), device_id);
  // Two ids that yield one key mean a selected file is not in the list or has no key, and nothing
  // has been reserved yet at this point.
  if (keys.size() != ids.size()) return core::fail(kExactSelectionText);
  const PriorityOwner owner = TRY(sync::reserve_manual_owner(service, PriorityOwnerKind::Deletion));
  // Noting the request id now lets close_deletion_request match this owner while no plan exists;
  // the plan id follows in plan_body.
  service.note_deletion_owner(owner.owner_id, request_id, std::nullopt);
  // The lambda gathers the early returns of TRY in one place, so each failure after the
  // reservation reaches the cleanup below it.
  auto outcome = [&]() -> core::Result<std::string> {
    TRY(preparation_open(desk, service, request_id, owner.owner_id));
    TRY(sync::drain_for_manual_operation(*ports.priority));
    // Draining and reconnecting can both take a while, so the closed check is repeated after each
    // of them before the next step starts.
    TRY(preparation_open(desk, service, request_id, owner.owner_id));
    TRY(ensure_device_ready(service, device_id, owner.owner_id, ports.reconnect_device));
    TRY(preparation_open(desk, service, request_id, owner.owner_id));
    return plan_body(desk, ports, owner, request_id, ids, keys, device_id);
  }();
  // Only a failure ends the manual operation here. After success the owner stays reserved, which
  // keeps the review ahead of automatic sync.
  if (!outcome) sync::finish_manual_operation(*ports.priority, owner.owner_id);
  return outcome;
}

core::Status confirm_deletion(DeletionDesk& desk, const DeletionActionPorts& ports, const Value& body) {
  RecorderService& service = *ports.service;
  const std::string plan_id = TRY(service::required_json_str(body, "plan_id"));
  const auto owner = service.priority_owner_snapshot();
  // The plan id on the owner decides, not the desk's content, so an id from an earlier preparation
  // or a closed one is turned away before anything changes.
  if (!owner || owner->kind != PriorityOwnerKind::Deletion || owner->deletion_plan_id != plan_id)
    return core::fail(kReviewAgainText);
  // exchange sets the flag and returns its old value in one step, so of two simultaneous calls one
  // goes on. The other returns here without clearing the flag or finishing the owner, which belong
  // to the first.
  if (service.deletion_confirmation_flag().exchange(true)) return core::fail(kConfirmationRunningText);
  core::Status outcome = [&]() -> core::Status {
    (void)TRY(service::parse_selected_file_ids(body));
    ClaimedOperation claimed = TRY(sync::acquire_operation_with_retry(service, owner->owner_id, *ports.clock));
    const std::string device_id = TRY(check_ready_session(service.state_snapshot(), body));
    // The plan leaves the desk before it is validated, so it can be used once: an expired plan or
    // a missing acknowledgement spends it too.
    std::optional<Value> plan = desk.take_plan();
    publish_deletion_members(service, Value(), std::nullopt);
    const std::vector<Value> items =
        TRY(confirmed_plan_items(plan, body, device_id, deletion_now_seconds(*ports.clock)));
    // The result is published before the first delete, with the items at "not_attempted", so
    // progress can be shown from the start.
    publish_deletion_members(service, std::nullopt,
                             Value{{"items", initial_result_items(items)}, {"phase", "running"}, {"plan_id", plan_id}});
    const std::atomic<uint32_t>& cancel = *claimed.cancel;
    return ports.with_link([&](std::unique_ptr<tr::RecorderLink>& slot) -> core::Status {
      // The ports capture the slot by reference, not the link. settle_link_after_failure may empty
      // it between two calls, which is why those that use the link test it again.
      DeletionPorts run;
      run.connected = [&] { return slot != nullptr; };
      run.list_files = [&]() -> core::Result<Listing> {
        if (!slot) return core::fail(kRecorderDisconnectedText);
        auto listing = tr::list_files(*slot, cancel);
        // A recorder that captures is a listing that says so, not a failed one: the run stops in
        // its own words and keeps the link.
        if (!listing && listing.error().message == tr::kStillRecordingText) return Listing{true, {}};
        if (!listing) return std::unexpected(listing.error());
        return Listing{listing->recording, std::move(listing->files)};
      };
      run.recording_state = [&]() -> core::Result<bool> {
        if (!slot) return core::fail(kRecorderDisconnectedText);
        return tr::check_recording_state(*slot, cancel);
      };
      run.send_delete = [&](const tr::DeviceFile& file) -> core::Result<DeleteReply> {
        if (!slot) return core::fail(kRecorderDisconnectedText);
        return send_delete_command(*slot, file);
      };
      run.verify_item_copy = [&](const tr::DeviceFile& file) -> core::Result<bool> {
        if (!slot) return core::fail(kRecorderDisconnectedText);
        return ports.verify_item_copy(*slot, file, device_id, cancel);
      };
      run.has_verified_copy = [&](const tr::DeviceFile& file) { return ports.has_verified_copy(file, device_id); };
      run.settle_link_after_failure = [&](std::string_view text) { settle_link_after_failure(service, slot, text); };
      run.publish_items = [&](const Value& results) {
        publish_deletion_members(service, std::nullopt,
                                 Value{{"items", results}, {"phase", "running"}, {"plan_id", plan_id}});
      };
      // The deleted file is removed from the live list at once, so the front end need not wait for
      // another listing. The other entries keep their order.
      run.file_deleted = [&](std::string_view file_id) {
        service.update_and_publish([&](Value& live) {
          Value& files = live["files"];
          if (!files.is_array()) return;
          Value kept = Value::array();
          for (const Value& f : files)
            if (!cj::text_is(cj::member(f, "id"), file_id)) kept.push_back(f);
          files = std::move(kept);
        });
      };
      // Device trouble during the run does not come back as an error here; it is in the `error`
      // member of the value, beside the items already settled.
      const Value outcome_of_run = TRY(run_confirmation(items, run, cancel));
      // Free space is read only while the link is still there and no cancel is pending.
      if (!deletion_cancel_set(cancel) && slot) {
        auto storage = tr::read_storage(*slot, cancel);
        if (storage) {
          service.publish_storage_after_deletion(service::storage_value(*storage), slot->recording);
        } else if (!service::run_operation(service, slot.get(), storage.error().message, "storage")) {
          (void)tr::disconnect(*slot);
          slot.reset();
          service.publish_disconnected(storage.error().message);
        }
      }
      // "completed" means that the run has ended, not that each file was deleted: `error` is null
      // after a full pass and holds the stop text otherwise.
      publish_deletion_members(service, std::nullopt,
                               Value{{"error", cj::member(outcome_of_run, "error")},
                                     {"items", cj::member(outcome_of_run, "items")},
                                     {"phase", "completed"},
                                     {"plan_id", plan_id}});
      return {};
    });
  }();
  // Reached by each return inside the lambda. Without it one failed confirmation would block all
  // later ones with the already running text.
  service.deletion_confirmation_flag().store(false);
  // The manual operation's own end, not a bare release and resume: the preparation's drain said
  // automatic sync was paused for it, and only the end says otherwise when no batch was waiting.
  sync::finish_manual_operation(*ports.priority, owner->owner_id);
  return outcome;
}

core::Status close_deletion_request(DeletionDesk& desk, const DeletionActionPorts& ports, const Value& body) {
  RecorderService& service = *ports.service;
  const std::string request_id = TRY(service::required_json_str(body, "request_id"));
  if (!core::Uuid::parse(request_id)) return core::fail(kInvalidRequestIdText);
  {
    // Held until the owner is released and the plan emptied, so plan_body cannot store a plan
    // halfway through the close.
    const auto step = desk.hold_step();
    // The id is recorded even when no owner matches, so a close that overtakes its own preparation
    // still stops it at the first open check.
    desk.close_request(request_id);
    const auto owner = service.priority_owner_snapshot();
    // Nothing left to release counts as success, so closing twice or closing a finished request is
    // harmless to the caller.
    if (!owner || owner->kind != PriorityOwnerKind::Deletion || owner->deletion_request_id != request_id) return {};
    // A running confirmation is only asked to stop. It has taken the plan already and finishes its
    // owner itself, so releasing the owner here would do that work twice.
    if (service.deletion_confirmation_flag().load()) {
      service.request_operation_cancel();
      return {};
    }
    // Released now, so that a preparation still running finds the owner gone at its next check.
    if (!sync::journal_manual_owner(service, owner->owner_id)) return {};
    (void)desk.take_plan();
    publish_deletion_members(service, Value(), std::nullopt);
  }
  service.stop_request_flag().store(0, std::memory_order_release);
  // The task may run after this function has returned, so it captures this pointer by value and
  // not `ports`. The object it points to must outlive the task.
  const sync::ManualPriority* priority = ports.priority;
  auto resume = [priority] { sync::resume_automatic_sync(*priority); };
  if (ports.spawn)
    ports.spawn(resume);
  else
    resume();
  return {};
}

core::Result<bool> verify_item_copy_on_link(batches::ManagementDocument& document,
                                            const batches::RecorderAccess& access, std::string_view session_id,
                                            const tr::DeviceFile& file, std::string_view device_id,
                                            const std::atomic<uint32_t>& cancel) {
  const auto key = batches::recorder_source_key(device_id, file);
  // No key, no copy or a copy that fails its own check all answer false, not an error, and the
  // recorder is not read at all.
  if (!key) return false;
  // The lambda returns the entry by value, so `copy` stays usable after the document read has
  // ended.
  const Value copy = document.read([&](const Value& d) { return cj::member(cj::member(d, "copies"), *key); });
  auto verified = files::verified_computer_copy(copy);
  if (!verified || !*verified) return false;
  return batches::check_source_integrity(document, access, session_id, file, cancel, cj::member(copy, "source_copy"));
}

core::Result<DeleteReply> send_delete_command(tr::RecorderLink& link, const tr::DeviceFile& file) {
  const std::string directory = TRY(tr::RecorderCommand::check_argument(file.directory));
  const std::string name = TRY(tr::RecorderCommand::check_argument(file.name));
  // The arguments are joined with "&", so both go through check_argument first. Directory "A" and
  // name "B" give "TRLM_BLE&D&A&B".
  TRY(tr::write_command(link, "TRLM_BLE&D&" + directory + "&" + name));
  // One deadline covers the whole wait. A skipped reply after 3 seconds leaves 5 for the real
  // answer, so stray replies cannot prolong it.
  const auto deadline = link.clock.mono_now() + kDeleteReplyLimit;
  while (true) {
    tr::RecorderReply reply = TRY(tr::await_reply(link, deadline));
    if (reply.is<tr::reply::DeleteDone>() || reply.is<tr::reply::DeleteFailed>()) {
      // Cleared only when the delete got its own answer; a timeout or an unexpected reply leaves
      // the flag as it was.
      link.response_boundary.store(false, std::memory_order_release);
      return reply.is<tr::reply::DeleteDone>() ? DeleteReply::Acknowledged : DeleteReply::Refused;
    }
    if (reply.is<tr::reply::Unrecognised>()) continue;
    // A report that the recorder is idle says nothing about the delete and is skipped. A report
    // that it is capturing falls through to the error.
    if (const auto* state = reply.get<tr::reply::RecordingState>(); state && !state->capturing) continue;
    return core::fail(kUnexpectedDeleteReplyText);
  }
}

void settle_link_after_failure(RecorderService& service, std::unique_ptr<tr::RecorderLink>& link,
                               std::string_view text) {
  // True means the link may stay. The link pointer may be null here, as the slot could have been
  // emptied before.
  if (service::run_operation(service, link.get(), text, "deletion")) return;
  if (link) (void)tr::disconnect(*link);
  // Emptying the slot is how the rest of a run learns of the loss: `connected` turns false and the
  // slot tests fail from now on.
  link.reset();
  service.publish_disconnected(std::string(text));
}

}  // namespace external_recorder::deletion

/*
 * Builds a deletion plan, checks a confirmation against it, and carries out the deletes one file
 * at a time through the callbacks in DeletionPorts. Plan items become result items in the same
 * order, and run_confirmation pairs them by index. A problem with one file marks that item and
 * moves on, while a problem with the link, a capture or a cancel stops the run and leaves later
 * items at "not_attempted". A file counts as deleted only when the recorder acknowledged the
 * command and a new listing no longer shows it.
 */
#include "external_recorder/deletion/deletion_run.h"

#include <algorithm>
#include <limits>

#include "core/uuid.h"

namespace external_recorder::deletion {

namespace cj = core::json;
using cj::Value;

namespace {

bool run_cancel_set(const std::atomic<uint32_t>& cancel) { return cancel.load(std::memory_order_acquire) != 0; }

Value& result_item(Value& items, size_t i) { return items[i]; }

void set_outcome(Value& item, std::string_view status, std::optional<std::string> error) {
  item["status"] = status;
  item["error"] = error ? Value(*error) : Value();
}

// Looser than same_recorder_file on purpose of the question asked: after a delete, an entry with
// the same directory and name counts as still there even if its size or duration differs.
bool still_listed(const Listing& listing, const transport::DeviceFile& file) {
  return std::any_of(listing.files.begin(), listing.files.end(), [&](const transport::DeviceFile& f) {
    return f.directory == file.directory && f.name == file.name;
  });
}

// The command with the checks right before it; an error text containing "before command
// issuance" means nothing was sent.
core::Result<DeleteReply> issue_delete(const transport::DeviceFile& file, const DeletionPorts& ports,
                                       const std::atomic<uint32_t>& cancel) {
  if (run_cancel_set(cancel)) return core::fail(kCanceledBeforeCommandText);
  auto capturing = ports.recording_state();
  if (!capturing) {
    if (capturing.error().message.find("canceled") != std::string::npos) return core::fail(kCanceledBeforeCommandText);
    return std::unexpected(capturing.error());
  }
  if (*capturing)
    return core::fail("End the recording on your device before deleting files; cleanup stopped before command issuance");
  // Asking for the recording state takes a round trip, so a cancel may have arrived meanwhile.
  // This is the last point at which the command can be held back.
  if (run_cancel_set(cancel)) return core::fail(kCanceledBeforeCommandText);
  return ports.send_delete(file);
}

}  // namespace

// The id is not compared, so two entries with equal ids but a different size are different files
// here.
bool same_recorder_file(const transport::DeviceFile& a, const transport::DeviceFile& b) {
  return a.directory == b.directory && a.name == b.name && a.size_bytes == b.size_bytes &&
         a.duration_sec == b.duration_sec;
}

Value build_deletion_plan(const PlanIdentity& identity, int64_t now_seconds, Value items) {
  return Value{{"device_id", identity.device_id},
               {"expires_at", now_seconds + kPlanLifetimeSeconds},
               {"id", core::new_uuid_v4()},
               {"items", std::move(items)},
               {"request_id", identity.request_id},
               {"session_id", identity.session_id},
               {"source_keys", identity.source_keys}};
}

// Index i here must stay the result of plan item i, because run_confirmation writes outcomes by
// position.
Value initial_result_items(const std::vector<Value>& plan_items) {
  Value out = Value::array();
  for (const Value& item : plan_items)
    out.push_back(Value{{"error", nullptr},
                        {"file_id", cj::member(item, "file_id")},
                        {"name", cj::member(item, "name")},
                        {"status", "not_attempted"}});
  return out;
}

core::Result<std::vector<Value>> confirmed_plan_items(const std::optional<Value>& plan, const Value& request,
                                                      std::string_view device_id, int64_t now_seconds) {
  if (!plan) return core::fail(kReviewAgainText);
  // Anything but a non-negative integer counts as 0: long expired.
  const auto expires = cj::as_unsigned(cj::member(*plan, "expires_at"));
  // The range test comes before the cast, since a larger unsigned value would not fit into
  // int64_t.
  const int64_t expires_at =
      expires && *expires <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? static_cast<int64_t>(*expires) : 0;
  // The expiry second itself still counts: a plan with expires_at 1000 is accepted at 1000 and
  // refused at 1001.
  if (cj::member(*plan, "id") != cj::member(request, "plan_id") ||
      cj::member(*plan, "session_id") != cj::member(request, "session_id") ||
      !cj::text_is(cj::member(*plan, "device_id"), device_id) || expires_at < now_seconds)
    return core::fail(kPlanExpiredText);
  const Value& items = cj::member(*plan, "items");
  if (!items.is_array()) return core::fail("Invalid deletion plan");
  std::vector<Value> mapped;
  bool unverified = false;
  // The request may confirm part of the plan, and its order becomes the order of deletion. An id
  // outside the plan refuses the whole request.
  for (const Value& id : cj::member(request, "file_ids")) {
    auto found = std::find_if(items.begin(), items.end(), [&](const Value& item) { return cj::member(item, "file_id") == id; });
    if (found == items.end()) return core::fail(kOutsidePlanText);
    unverified |= !cj::is_true(cj::member(*found, "verified_copy"));
    mapped.push_back(*found);
  }
  // One acknowledgement covers the whole selection: with three files and one of them unverified,
  // it must be true or none is deleted. A missing `verified_copy` counts as unverified.
  if (unverified && !cj::is_true(cj::member(request, "acknowledge_unverified"))) return core::fail(kAcknowledgeUnverifiedText);
  return mapped;
}

core::Result<Value> run_confirmation(const std::vector<Value>& items, const DeletionPorts& ports,
                                     const std::atomic<uint32_t>& cancel) {
  Value results = initial_result_items(items);
  std::optional<std::string> run_error;
  auto stop_with = [&](std::string text) { run_error = std::move(text); };
  auto settle = [&](const std::string& text) {
    if (ports.settle_link_after_failure) ports.settle_link_after_failure(text);
  };
  auto publish = [&] {
    if (ports.publish_items) ports.publish_items(results);
  };
  // Setting run_error ends the run, while `continue` gives up on one file only.
  for (size_t i = 0; i < items.size() && !run_error; ++i) {
    Value& out = result_item(results, i);
    if (run_cancel_set(cancel)) {
      stop_with(kCleanupStoppedText);
      break;
    }
    auto file = transport::read_device_file(cj::member(items[i], "file"));
    if (!file) return core::fail("Invalid planned recording");
    // The plan's verification may be old by now, so it is repeated just before the delete. Items
    // without it were acknowledged by the user and go straight to the listing.
    if (cj::is_true(cj::member(items[i], "verified_copy"))) {
      if (!ports.connected()) {
        stop_with("Recorder disconnected");
        break;
      }
      auto matches = ports.verify_item_copy(*file);
      // The item keeps "not_attempted", since no command was sent for it; the error is reported
      // for the run.
      if (!matches) {
        settle(matches.error().message);
        stop_with(matches.error().message);
        break;
      }
      if (!*matches) {
        set_outcome(out, "failed", "Device content no longer matches the verified copy; not deleted");
        continue;
      }
      // Asked after the device read, so that a local copy lost during that read still prevents the
      // delete.
      auto kept = ports.has_verified_copy(*file);
      if (!kept || !*kept) {
        set_outcome(out, "failed",
                    "The recorder archive and live workspace audio can no longer both be verified. Review this recording again");
        continue;
      }
    }
    if (!ports.connected()) {
      stop_with("Recorder disconnected");
      break;
    }
    // Listed anew for each file, so the match below is made against the device as it is right
    // before the command.
    auto listing = ports.list_files();
    if (!listing) {
      settle(listing.error().message);
      stop_with(listing.error().message);
      break;
    }
    if (listing->recording) {
      stop_with("Recorder started recording. Cleanup stopped");
      break;
    }
    const bool present = std::any_of(listing->files.begin(), listing->files.end(),
                                     [&](const transport::DeviceFile& f) { return same_recorder_file(f, *file); });
    if (!present) {
      set_outcome(out, "failed", "Recording changed or is no longer present; not deleted");
      continue;
    }
    auto reply = issue_delete(*file, ports, cancel);
    if (!reply) {
      const std::string text = reply.error().message;
      // The phrase in the error text decides the status: with it nothing was sent, without it the
      // command may have reached the recorder.
      set_outcome(out, text.find("before command issuance") != std::string::npos ? "not_attempted" : "unknown", text);
      settle(text);
      stop_with(text);
      break;
    }
    // A refusal is a clear answer over a working link, so the next file can still be tried.
    if (*reply == DeleteReply::Refused) {
      set_outcome(out, "failed", "Recorder refused deletion");
      publish();
      continue;
    }
    // An acknowledgement is not enough for "deleted"; the recorder is listed again to see that the
    // file is gone.
    auto after = ports.list_files();
    if (!after) {
      set_outcome(out, "unknown", after.error().message);
      settle(after.error().message);
      stop_with(after.error().message);
      break;
    }
    if (after->recording || still_listed(*after, *file)) {
      set_outcome(out, "unknown", kNotConfirmedText);
      settle(kNotConfirmedText);
      stop_with(kNotConfirmedText);
      break;
    }
    set_outcome(out, "deleted", std::nullopt);
    if (ports.file_deleted) ports.file_deleted(file->id);
    publish();
  }
  // With files A, B and C, where A is deleted and the listing after B's command fails, the items
  // read "deleted", "unknown" and "not_attempted", and `error` holds the listing's text.
  return Value{{"error", run_error ? Value(*run_error) : Value()}, {"items", results}};
}

}  // namespace external_recorder::deletion

#pragma once
// The two steps of deleting originals on the recorder: a plan that says for every selected file
// whether a verified local copy exists (confirmable for 300 s), and its confirmation, which sends
// one delete command per file only after the file was found unchanged in a fresh listing, the
// recorder was read as not capturing and the cancel flag was checked twice, and which confirms
// every acknowledged delete against the next listing. Any doubt after a command stops the run.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::deletion {

inline constexpr int64_t kPlanLifetimeSeconds = 300;
inline constexpr const char* kReviewAgainText = "Review the deletion list again before confirming";
inline constexpr const char* kPlanExpiredText = "Deletion confirmation expired or the device changed. Review the list again";
inline constexpr const char* kOutsidePlanText = "Selection is outside the reviewed deletion list";
inline constexpr const char* kAcknowledgeUnverifiedText =
    "Confirm the risk of permanent loss for recordings without a verified local copy";
inline constexpr const char* kNotConfirmedText = "Deletion could not be confirmed. Reconnect and check the device";
inline constexpr const char* kCleanupStoppedText = "Cleanup stopped; remaining files were not deleted";
inline constexpr const char* kCanceledBeforeCommandText = "Recorder cleanup canceled before command issuance";

struct PlanIdentity {
  std::string request_id;
  std::vector<std::string> source_keys;
  std::string session_id;
  std::string device_id;
};

// {id, request_id, source_keys, session_id, device_id, expires_at = now + 300, items}.
core::json::Value build_deletion_plan(const PlanIdentity& identity, int64_t now_seconds, core::json::Value items);
core::json::Value initial_result_items(const std::vector<core::json::Value>& plan_items);

// The checks of a confirmation against the plan it consumes: the plan items it confirms, in the
// request's order. `plan` is none when the slot was empty.
core::Result<std::vector<core::json::Value>> confirmed_plan_items(const std::optional<core::json::Value>& plan,
                                                                  const core::json::Value& request,
                                                                  std::string_view device_id, int64_t now_seconds);

enum class DeleteReply : uint8_t { Acknowledged, Refused };

struct Listing {
  bool recording = false;
  std::vector<transport::DeviceFile> files;
};

// The recorder and the copies as one confirmation run uses them.
struct DeletionPorts {
  std::function<bool()> connected;
  std::function<core::Result<Listing>()> list_files;
  // True while the recorder is capturing.
  std::function<core::Result<bool>()> recording_state;
  // Sends "TRLM_BLE&D&<directory>&<name>" and waits for its answer (8 s).
  std::function<core::Result<DeleteReply>(const transport::DeviceFile& file)> send_delete;
  // The original read again equals the kept copy.
  std::function<core::Result<bool>(const transport::DeviceFile& file)> verify_item_copy;
  // The library copy and the workspace audio both still verify.
  std::function<core::Result<bool>(const transport::DeviceFile& file)> has_verified_copy;
  std::function<void(std::string_view text)> settle_link_after_failure;
  // The result items after each answered command, and a deleted file's id.
  std::function<void(const core::json::Value& items)> publish_items;
  std::function<void(std::string_view file_id)> file_deleted;
};

// Runs the confirmed items in order; the answer is {items, error}: the per-file outcomes and the
// reason the run stopped early, or null.
core::Result<core::json::Value> run_confirmation(const std::vector<core::json::Value>& items, const DeletionPorts& ports,
                                                 const std::atomic<uint32_t>& cancel);

// Same directory, name, size and duration (a missing size or duration matches only a missing one).
bool same_recorder_file(const transport::DeviceFile& a, const transport::DeviceFile& b);

}  // namespace external_recorder::deletion

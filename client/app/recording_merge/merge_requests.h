#pragma once
// What a merge request carries, the key that makes a repeated request return what it made, the
// claims that tie a key to its published recording, and the process-wide controls every running
// merge passes: four slots, the cancel registry and the free-space ledger.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "media_core_binding/media_ops.h"
#include "storage/sqlite.h"
#include "workspace/workspace.h"

namespace recording_merge {

using core::json::Value;

inline constexpr size_t kMaxMergeSources = 64;
inline constexpr unsigned kMaxRunningMerges = 4;
inline constexpr std::string_view kInvalidSelection = "Invalid merge selection";
inline constexpr std::string_view kTooFewSources = "Select at least two recordings to merge";
inline constexpr std::string_view kTooManyMerges = "Too many merges are running at once. Try again shortly";
inline constexpr std::string_view kRequestMismatch =
    "This merge request already belongs to a different selection or name. Start a new request";
inline constexpr std::string_view kRequestInTrash =
    "This merge request already created a recording that is now in Trash. Restore it or start a new request";
inline constexpr std::string_view kStillFinishing = "A merge with this request is still finishing. Try again";

struct MergeSelection {
  std::vector<std::string> ids;
  Value payload;                          // {"source_memo_ids": [...], "title": text or null}
  std::optional<std::string> manual_key;  // "manual:<trimmed request_id>"
};

// Steps 1-5 of every merge: the selection without repeats, the payload and the manual key.
core::Result<MergeSelection> normalize_request(const Value& request);
// "auto:" + SHA-256 of the payload, the first source's folder and each source's id and revision.
std::string automatic_request_key(const Value& payload, std::span<const Value> sources);
std::string claim_record_id(std::string_view request_key);

// One of the four merge slots, given back when destroyed.
class MergeSlot {
 public:
  MergeSlot(MergeSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  MergeSlot& operator=(MergeSlot&&) = delete;
  ~MergeSlot();

 private:
  friend core::Result<MergeSlot> admit_merge();
  MergeSlot() : held_(true) {}
  bool held_;
};
core::Result<MergeSlot> admit_merge();
unsigned running_merges();

// A running merge's hold on its key's cancel flag.
class CancelRegistration {
 public:
  CancelRegistration(CancelRegistration&&) noexcept = default;
  CancelRegistration& operator=(CancelRegistration&&) = delete;
  ~CancelRegistration();
  const media_core::SharedCancelFlag& flag() const { return flag_; }

 private:
  friend core::Result<CancelRegistration> register_cancel(const std::string& key,
                                                          media_core::SharedCancelFlag caller_flag);
  CancelRegistration(std::string key, media_core::SharedCancelFlag flag, bool own)
      : key_(std::move(key)), flag_(std::move(flag)), caller_owned_(own) {}
  std::string key_;
  media_core::SharedCancelFlag flag_;
  bool caller_owned_ = false;
};
core::Result<CancelRegistration> register_cancel(const std::string& key, media_core::SharedCancelFlag caller_flag);
core::Status check_cancelled(const CancelRegistration& registration);
void request_cancel(const std::string& key);
// Whether the registry holds an entry for the key (tests).
bool cancel_registered(const std::string& key);

// Free bytes of the volume holding a path; tests replace it (an empty function restores
// media_core::available_disk_bytes).
using DiskSpaceProbe = std::function<core::Result<uint64_t>(const std::filesystem::path&)>;
void set_disk_space_probe(DiskSpaceProbe probe);
core::Result<uint64_t> available_disk_bytes(const std::filesystem::path& path);

class DiskSpaceReservation {
 public:
  DiskSpaceReservation(DiskSpaceReservation&& other) noexcept : bytes_(std::exchange(other.bytes_, 0)) {}
  DiskSpaceReservation& operator=(DiskSpaceReservation&&) = delete;
  ~DiskSpaceReservation();
  uint64_t bytes() const { return bytes_; }

 private:
  friend core::Result<DiskSpaceReservation> reserve_disk_space(const std::filesystem::path& path, uint64_t bytes);
  explicit DiskSpaceReservation(uint64_t bytes) : bytes_(bytes) {}
  uint64_t bytes_;
};
core::Result<DiskSpaceReservation> reserve_disk_space(const std::filesystem::path& path, uint64_t bytes);
uint64_t reserved_disk_bytes();

core::Result<Value> check_request_reuse(const Value& found, const Value& payload);
// The recording another merge of the key published, polled every 20 ms for 20 s.
core::Result<Value> await_request_result(workspace::Workspace& ws, const std::string& key, const Value& payload,
                                         const core::Clock& clock = core::real_clock());
std::optional<Value> load_memo_following_merge(storage::Connection& conn, const std::string& key);
core::Status detach_merged_recording(storage::Connection& conn, std::string_view merged_id);

std::string database_error_text(const core::Error& error);

}  // namespace recording_merge

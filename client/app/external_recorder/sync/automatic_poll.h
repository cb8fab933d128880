#pragma once
// The automatic sync pass the recorder service runs every 30 seconds: it does at most one of
// three things, in this order — reconnect the confirmed recorder while its link is down, restore
// an automatic queue a manual operation paused, or queue the recordings made after the device's
// boundary as one automatic batch. It never reports an error to its caller.
//
// Reconnection states: waiting for the Bluetooth authorisation (journalled once) -> attempt ->
// back-off 30 s, 60 s, 120 s after each failure -> no more attempts until a reconnect succeeds
// (the connect actions reset the counter). A recovery that gave way to a changed situation sets
// no back-off.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/sync_boundary.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::sync {

inline constexpr const char* kRecoveryChangedText = "Recorder recovery authorization changed";
inline constexpr uint64_t kAutomaticReconnectAttempts = 3;
inline constexpr std::chrono::seconds kFirstReconnectBackoff{30};

class TrustedReconnectSchedule {
 public:
  struct Ports {
    // True while the user has not yet decided on the program's Bluetooth access.
    std::function<bool()> authorization_undetermined;
    std::function<core::Status(std::string_view device_id)> reconnect;
  };
  TrustedReconnectSchedule(RecorderService& service, const core::Clock& clock, Ports ports)
      : service_(service), clock_(clock), ports_(std::move(ports)) {}

  // The reconnection branch of one pass while the link is down.
  void run(std::string_view device_id);
  // A connect the user asked for starts the attempts afresh.
  void reset();
  uint64_t attempts() const { return attempts_.load(std::memory_order_acquire); }
  // The reconnect counts its own attempt before it tries: the attempt's number.
  uint64_t count_attempt() { return attempts_.fetch_add(1) + 1; }
  // A superseded attempt `n` takes its count back, unless a reset or a later count came meanwhile.
  void uncount_attempt(uint64_t n) {
    uint64_t expected = n;
    (void)attempts_.compare_exchange_strong(expected, n - 1);
  }

 private:
  RecorderService& service_;
  const core::Clock& clock_;
  Ports ports_;
  std::atomic<bool> waiting_authorization_{false};
  std::atomic<uint64_t> attempts_{0};
  std::mutex backoff_mu_;
  std::optional<core::Clock::MonoTime> backoff_until_;  // guarded by backoff_mu_
};

// What the candidate selection judges one listing by.
struct CandidateInput {
  std::string device_id;
  std::vector<transport::DeviceFile> files;
  core::json::Value excluded;
  core::json::Value canceled;
  bool policy_in_force = false;
  std::optional<int64_t> boundary_ms;
  ClockReading clock;
  int64_t started_ms = 0;
  core::json::Value batches;
  std::string session_id;
  // The workspace's history records by their `source_identity`.
  std::map<std::string, std::vector<core::json::Value>, std::less<>> history;
  // Source key -> the original's SHA-256 as read in this session.
  std::map<std::string, std::string, std::less<>> observed_hashes;
  // Source keys imported in this session (the service's set).
  std::vector<std::string> imported_this_session;
  // Whether the service's set holds the key at this moment: another task may have added it since
  // the copy above was taken. Unset, the copy and what this selection added are all there is.
  std::function<bool(const std::string& key)> imported_now;
  // Shows the user that a listed recording lacks the metadata automatic import needs; called for
  // each such file as the selection meets it.
  std::function<void()> publish_incomplete_metadata;
  // What the workspace still holds of a source; each error ends the selection. Unset, a source
  // imported in this session counts as intact and nothing else is asked.
  std::function<core::Result<bool>(const std::string& key)> imported_copy_intact;
  // True registers the source as imported in this session.
  std::function<core::Result<bool>(const transport::DeviceFile& file)> confirm_retained_copy;
  // The live memo bound to the source that has that playable copy, if any.
  std::function<core::Result<std::optional<std::string>>(const std::string& key, std::string_view playable_sha256)>
      memo_for_source;
  std::function<void(const std::string& key)> note_imported;
  // The memo found for the source, entered into the service's association table.
  std::function<void(const std::string& key, const std::string& memo_id, std::string_view playable_sha256)>
      note_association;
};

struct CandidateChoice {
  std::vector<std::string> file_ids;  // in listing order
  size_t unverifiable = 0;
  bool incomplete_metadata = false;  // a listed file had no source key
};

core::Result<CandidateChoice> select_automatic_candidates(const CandidateInput& input);

// An `excluded` or `canceled` entry of a device record applies to the source unless its
// `source_sha256` and the hash read in this session are both known and differ: a changed
// recording under the same key is a new one. An entry that is no object never applies.
bool exclusion_applies(const core::json::Value& entry, const std::optional<std::string>& observed_sha256);

// The history records of this recorder from all of them, by source key.
using SourceHistory = std::map<std::string, std::vector<core::json::Value>, std::less<>>;
SourceHistory history_by_source(const std::vector<core::json::Value>& records, std::string_view device_id);
// The same read from the workspace (none without one); a failed read is the error: without the
// history nothing can be told apart from a new recording.
core::Result<SourceHistory> read_source_history(batches::ManagementDocument& document, std::string_view device_id);

// The automatic batch request for the chosen files.
core::json::Value automatic_batch_request(const core::json::Value& snapshot, const core::json::Value& preferences,
                                          const std::vector<std::string>& file_ids);

// The device's boundary as the selection reads it: an integer that fits, else none.
std::optional<int64_t> boundary_of(const core::json::Value& preferences);

}  // namespace external_recorder::sync

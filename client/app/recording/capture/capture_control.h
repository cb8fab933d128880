#pragma once
// The capture sources of one recording: the capture worker thread "vesperlyn-capture" that starts,
// swaps and stops the sources of a session through the capture library, the process-wide registry
// that maps the library's 64-bit handles back to their session, the route of audio into the
// session's queue, and the queue of source failures.
//
// Slots: 0 is the microphone, 1 the system audio (the library's source kinds).
//
// Worker states: starting (spawn_capture_worker waits for it) -> serving change
// requests -> ended (its control was dropped, stop was requested, or start-up failed). When it
// ends no source of its session runs and none is registered.
//
// Lock order: the pending-failure queue, then a session's CaptureShared, then the last-failure
// record. A failure cell is released before the queue lock is taken. No lock is held across a
// call into the capture library or across a blocking wait.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/oneshot.h"

namespace recording::capture {

inline constexpr const char* kCaptureUnavailable = "Audio capture is unavailable.";
inline constexpr const char* kCaptureStoppedResponding = "Audio capture stopped responding.";
inline constexpr const char* kChangeCancelled = "Audio source change was cancelled.";
inline constexpr const char* kFellBehind = "Audio capture fell behind. Captured audio will be preserved.";
inline constexpr std::chrono::seconds kStopWait{1};
inline constexpr size_t kChangeQueueCapacity = 4;
inline constexpr size_t kPendingFailureLimit = 16;

// One delivery of captured audio on its way to the session.
struct AudioChunk {
  std::vector<float> samples;  // mono
  int slot = 0;
  uint64_t generation = 0;  // the slot's generation at delivery
  double sample_rate = 0;
};
using AudioQueue = core::BoundedQueue<AudioChunk>;
// The sending end of a session's audio queue; a closed queue counts as a gone receiver.
using AudioSink = std::shared_ptr<AudioQueue>;

// Shared by a session's CaptureControl, its worker and its registry entries.
struct CaptureShared {
  std::mutex mu;
  std::array<uint64_t, 2> current_handle{};  // guarded by mu; 0 = none
  std::array<uint64_t, 2> generation{};      // guarded by mu
  std::array<bool, 2> enabled{};             // guarded by mu
  bool stop_requested = false;               // guarded by mu; never cleared
};

// The first failure recorded for one source; later ones are ignored.
struct FailureCell {
  std::mutex mu;
  std::optional<std::string> text;  // guarded by mu
};

struct SourceEntry {
  AudioSink audio_sink;
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<FailureCell> failure;
  int slot = 0;
  uint64_t handle = 0;
};

// 0 open, 1 applied by the worker, 2 abandoned by the requester or a stopping session; the first
// compare-and-swap away from 0 decides.
using Claim = std::atomic<uint8_t>;
inline constexpr uint8_t kClaimOpen = 0, kClaimApplied = 1, kClaimAbandoned = 2;

struct SourceChangeRequest {
  core::OneShotSender<bool> reply;  // success, or an error text
  std::string device_id;
  std::shared_ptr<Claim> claim;
  core::Clock::MonoTime deadline;
  int slot = 0;
  bool enabled = true;
  bool recovery = false;
  bool stop = false;  // stop the slot's source; no deadline or claim applies
};

struct SourceChangeTicket {
  core::OneShot<bool> reply;
  std::shared_ptr<Claim> claim;
};

struct ChangeQueue;

// Held by the session. Dropping it requests stop and closes the change queue, which ends the worker.
class CaptureControl {
 public:
  CaptureControl(std::shared_ptr<ChangeQueue> queue, std::shared_ptr<CaptureShared> shared);
  CaptureControl(CaptureControl&&) noexcept = default;
  CaptureControl& operator=(CaptureControl&&) noexcept;
  CaptureControl(const CaptureControl&) = delete;
  CaptureControl& operator=(const CaptureControl&) = delete;
  ~CaptureControl();

  const std::shared_ptr<CaptureShared>& shared() const { return shared_; }
  const std::shared_ptr<ChangeQueue>& queue() const { return queue_; }

 private:
  void release();
  std::shared_ptr<ChangeQueue> queue_;
  std::shared_ptr<CaptureShared> shared_;
};

struct SpawnOptions {
  const core::Clock* clock = nullptr;  // the change deadlines; real when unset
};

// Starts the worker and waits, without a time limit, for it to have started the sources
// ("Audio capture stopped responding." when it ended without answering).
// A start failure whose text is a JSON object with a "message" string answers that string.
core::Result<CaptureControl> spawn_capture_worker(std::string_view microphone_device, bool system_audio,
                                                  std::string_view system_device, AudioSink audio_sink,
                                                  std::string_view session_id, const SpawnOptions& options = {});

// Never blocks: "Audio capture is unavailable." when 4 requests are queued or the worker ended.
// The deadline is 8 s from now for a recovery, else 120 s.
core::Result<SourceChangeTicket> request_source_change(const CaptureControl& control, int slot,
                                                       std::string_view device_id, bool enabled, bool recovery);
void set_source_enabled(const CaptureControl& control, int slot, bool enabled);
// Disables the slot at once, then has the worker stop its source (the device is released) and
// waits for that, at most `kStopWait` on the control's clock; true when the worker confirmed it. A
// stop not confirmed in time still runs before any later request, and the slot's audio is dropped
// from now on either way.
bool stop_source(const CaptureControl& control, int slot);
bool is_current_generation(const CaptureControl& control, int slot, uint64_t generation);

// The message of the next pending failure whose source is still current, or "".
std::string take_pending_failure();
std::string last_failure_kind();
int last_failure_slot();

// One of the seven audio-control reason codes.
std::string classify_audio_control_error(std::string_view text);

std::optional<SourceEntry> find_source(uint64_t handle);
// On the library's audio thread: never blocks.
void deliver_source_audio(const SourceEntry& entry, std::vector<float> samples, double sample_rate);
void record_source_failure(const SourceEntry& entry, const std::string& message, const std::string& kind);
SourceEntry register_source(int slot, std::shared_ptr<CaptureShared> shared, AudioSink audio_sink);
void unregister_source(const SourceEntry& entry);
core::Result<uint64_t> start_source(std::string_view device_id, const SourceEntry& entry, std::string_view session_id);

// Tests: forget the queued failures and the last failure.
void reset_failures_for_tests();

}  // namespace recording::capture

/*
 * Runs microphone and system-audio capture on one detached worker thread that starts, swaps and
 * stops the sources of an external capture library. Callers queue requests through a
 * CaptureControl and wait on one-shot replies, while library callbacks reach a source through a
 * process-wide registry keyed by handle. CaptureShared joins the two sides: its mutex guards the
 * enabled flags, current handles and generations that decide whether a chunk reaches the sink. A
 * source must be registered before it is started and unregistered before it is stopped. Failures
 * collect in a bounded process-wide list that take_pending_failure drains.
 */
#include "recording/capture/capture_control.h"

#include <condition_variable>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>

#include "capture_callbacks/capture_callbacks.h"
#include "core/clock_wait.h"
#include "core/journal.h"
#include "core/json.h"
#include "core/thread_names.h"

namespace recording::capture {

using namespace std::chrono_literals;

// Carries the clock along with the requests, so the deadline set by the requester and the check
// made by the worker read the same time source.
struct ChangeQueue {
  core::BoundedQueue<SourceChangeRequest> requests{kChangeQueueCapacity};
  const core::Clock* clock = &core::real_clock();
};

namespace {

// ---- process-wide state ----

std::atomic<uint64_t> g_next_handle{1};

std::mutex g_registry_mu;
// Allocated once and not destroyed at exit, so a callback arriving during static destruction still
// finds a valid map.
std::unordered_map<uint64_t, SourceEntry>& registry() {  // guarded by g_registry_mu
  static auto* map = new std::unordered_map<uint64_t, SourceEntry>();
  return *map;
}

// Holds a copy of the entry, which keeps the session's CaptureShared alive until
// take_pending_failure has checked whether the failure still matters.
struct PendingFailure {
  SourceEntry entry;
  std::string message;
  std::string kind;
};
std::mutex g_pending_mu;
std::deque<PendingFailure>& pending() {  // guarded by g_pending_mu
  static auto* q = new std::deque<PendingFailure>();
  return *q;
}

std::mutex g_last_mu;
std::string g_last_kind;  // guarded by g_last_mu
int g_last_slot = 0;      // guarded by g_last_mu

const char* source_name(int slot) { return slot == 0 ? "microphone" : "system"; }

// The start-up answer, awaited by the starter for as long as the sources take to start.
struct StartupReply {
  std::mutex mu;
  std::condition_variable cv;
  // The outer optional says whether an answer exists, the inner one whether it is an error. An
  // engaged outer with an empty inner means the start succeeded.
  std::optional<std::optional<std::string>> answer;  // guarded by mu; inner: the error text
  bool worker_gone = false;                          // guarded by mu

  void deliver(std::optional<std::string> error) {
    {
      std::lock_guard lock(mu);
      answer.emplace(std::move(error));
    }
    cv.notify_all();
  }
  // Releases a starter that would otherwise wait forever if the worker ended without delivering an
  // answer.
  void worker_ended() {
    {
      std::lock_guard lock(mu);
      worker_gone = true;
    }
    cv.notify_all();
  }
};

void stop_library_source(uint64_t handle) {
  const auto* lib = recording::capture_library();
  if (lib && lib->source_stop) lib->source_stop(handle);
}

// A running source owned by the worker. Dropping one that still holds its source stops it.
struct LiveSource {
  std::optional<SourceEntry> entry;
  ~LiveSource() { reset(); }
  // Takes the handle first because the entry is gone by the time the library is told to stop.
  // Calling it again on an empty slot does nothing.
  void reset() {
    if (!entry) return;
    const uint64_t handle = entry->handle;
    unregister_source(*entry);
    entry.reset();
    stop_library_source(handle);
  }
};

// Indexed by slot, 0 for the microphone and 1 for system audio. The device strings record what
// each slot was last opened with, so a request for the same device can be recognised.
struct WorkerSlots {
  std::array<LiveSource, 2> live;
  std::array<std::string, 2> device;
  // The microphone first, then the system audio.
  ~WorkerSlots() {
    live[0].reset();
    live[1].reset();
  }
};

bool failure_cell_empty(const SourceEntry& entry) {
  std::lock_guard lock(entry.failure->mu);
  return !entry.failure->text;
}

std::optional<std::string> failure_text(const SourceEntry& entry) {
  std::lock_guard lock(entry.failure->mu);
  return entry.failure->text;
}

// Re-arms the cell: record_source_failure ignores new failures while a text is present.
void clear_failure(const SourceEntry& entry) {
  std::lock_guard lock(entry.failure->mu);
  entry.failure->text.reset();
}

void reply_error(SourceChangeRequest& request, std::string text) { request.reply.send(core::fail(std::move(text))); }

// Settles a change in one of three ways: keep the running source and update its flags, restart the
// microphone in place, or open a new source beside the old one and swap them. Whatever fails
// before the swap leaves the old source in its slot.
void handle_change(SourceChangeRequest& request, WorkerSlots& slots, CaptureShared& shared,
                   const std::shared_ptr<CaptureShared>& shared_ref, const AudioSink& sink,
                   const std::string& session_id, const core::Clock& clock) {
  const int slot = request.slot;
  LiveSource& live = slots.live[slot];
  // A source is reusable only if it exists, has reported no failure and the request is not a
  // recovery. The device is compared separately below.
  bool keep = live.entry && failure_cell_empty(*live.entry) && !request.recovery;
  // Only the microphone on an unchanged device gets an in-place restart. When the library lacks
  // that entry point or the restart returns false, keep stays false and a new source is opened.
  if (!keep && slot == 0 && request.device_id == slots.device[0] && live.entry) {
    const auto* lib = recording::capture_library();
    if (lib && lib->source_restart && lib->source_restart(live.entry->handle)) {
      clear_failure(*live.entry);
      keep = true;
    }
  }

  if (keep && request.device_id == slots.device[slot]) {
    std::unique_lock lock(shared.mu);
    // Checked again under the lock because a restart may have used up time since the worker's
    // first check.
    if (clock.mono_now() >= request.deadline) {
      lock.unlock();
      return reply_error(request, "audio_control_timeout");
    }
    // The claim is shared with the requester's ticket, so the change applies only if it is still
    // open. Exchanging it under the same lock as stop_requested lets no shutdown slip in between
    // the check and the update.
    uint8_t open = kClaimOpen;
    if (shared.stop_requested || !request.claim->compare_exchange_strong(open, kClaimApplied)) {
      lock.unlock();
      return reply_error(request, kChangeCancelled);
    }
    shared.enabled[slot] = request.enabled;
    // Chunks already queued carry the old number, so is_current_generation rejects them from here
    // on.
    ++shared.generation[slot];
    lock.unlock();
    request.reply.send(true);
    return;
  }

  // The old source keeps running and delivering while this one starts. The new one's audio is
  // dropped meanwhile, since its handle is not yet the current one.
  LiveSource fresh;
  fresh.entry = register_source(slot, shared_ref, sink);
  auto started = start_source(request.device_id, *fresh.entry, session_id);
  if (!started) {
    unregister_source(*fresh.entry);
    fresh.entry.reset();  // never started: nothing to stop
    return reply_error(request, started.error().message);
  }
  // A refused new source is stopped before the answer, so the requester never sees it running.
  auto refuse = [&](std::string text) {
    fresh.reset();
    reply_error(request, std::move(text));
  };
  // A source can start successfully and then report a failure through its callback before the
  // swap, so the cell is read once more.
  if (auto early = failure_text(*fresh.entry)) return refuse(*early);
  {
    std::unique_lock lock(shared.mu);
    if (clock.mono_now() >= request.deadline) {
      // Unlocked before refusing, because refuse stops the source in the library and its audio
      // callback may be waiting for this same mutex.
      lock.unlock();
      return refuse("audio_control_timeout");
    }
    uint8_t open = kClaimOpen;
    if (shared.stop_requested || !request.claim->compare_exchange_strong(open, kClaimApplied)) {
      lock.unlock();
      return refuse(kChangeCancelled);
    }
    // The switch point for audio: once the lock is released, chunks from the old handle are
    // discarded and those from the new one pass with the new generation.
    shared.current_handle[slot] = fresh.entry->handle;
    ++shared.generation[slot];
    shared.enabled[slot] = request.enabled;
  }
  // Exchanged, not moved: a moved-from optional still holds an entry, which its LiveSource would stop.
  LiveSource replaced;
  replaced.entry = std::exchange(live.entry, std::nullopt);
  live.entry = std::exchange(fresh.entry, std::nullopt);
  slots.device[slot] = request.device_id;
  // Answered before the old source is stopped, so the requester does not wait for that teardown.
  request.reply.send(true);
  replaced.reset();
}

// Clears the current handle before the library stop, so chunks still arriving during the teardown
// are dropped. Neither the deadline nor the claim is consulted.
void handle_stop(SourceChangeRequest& request, WorkerSlots& slots, CaptureShared& shared) {
  const int slot = request.slot;
  {
    std::lock_guard lock(shared.mu);
    shared.enabled[slot] = false;
    shared.current_handle[slot] = 0;
    ++shared.generation[slot];
  }
  slots.live[slot].reset();  // unregistered, then stopped in the library
  request.reply.send(true);
}

// Holds its own references to the queue, the reply and the shared state, so it can finish after
// the CaptureControl is gone. The sources live in an inner scope and are stopped before
// worker_ended is signalled.
void run_worker(std::shared_ptr<ChangeQueue> queue, std::shared_ptr<StartupReply> startup,
                std::shared_ptr<CaptureShared> shared, AudioSink sink, std::string mic_device,
                std::string system_device, std::string session_id) {
  core::set_current_thread_name("vesperlyn-capture");
  std::string outcome = "error";
  {
    WorkerSlots slots;
    slots.device = {mic_device, system_device};
    bool started_ok = true;
    // Copied under the lock because starting a source can be slow and callbacks need that mutex.
    bool enabled[2];
    {
      std::lock_guard lock(shared->mu);
      enabled[0] = shared->enabled[0];
      enabled[1] = shared->enabled[1];
    }
    // Stops at the first failure. If the microphone started and system audio did not, the
    // microphone is already in its slot and the teardown below stops it.
    for (int slot = 0; slot < 2 && started_ok; ++slot) {
      if (!enabled[slot]) continue;
      SourceEntry entry = register_source(slot, shared, sink);
      auto started = start_source(slots.device[slot], entry, session_id);
      if (!started) {
        unregister_source(entry);
        startup->deliver(started.error().message);
        started_ok = false;
        break;
      }
      // Stored only after a successful start, so teardown does not stop a source that never ran.
      slots.live[slot].entry = std::move(entry);
    }
    if (started_ok) {
      {
        std::lock_guard lock(shared->mu);
        for (int slot = 0; slot < 2; ++slot) {
          // Zero stands for no source; it cannot match a real one because handles are numbered
          // from 1.
          shared->current_handle[slot] = slots.live[slot].entry ? slots.live[slot].entry->handle : 0;
        }
      }
      startup->deliver(std::nullopt);
      outcome = "ok";
      while (auto request = queue->requests.pop()) {
        {
          std::lock_guard lock(shared->mu);
          // Shutdown sets this flag before closing the queue, so requests still waiting are
          // discarded instead of opening devices for an ended session.
          if (shared->stop_requested) break;  // dropped unanswered
        }
        // Handled ahead of the deadline check, because stop_source stamps its request with the
        // current time and it would count as expired.
        if (request->stop) {
          handle_stop(*request, slots, *shared);
          continue;
        }
        if (queue->clock->mono_now() >= request->deadline) {
          reply_error(*request, "audio_control_timeout");
          continue;
        }
        handle_change(*request, slots, *shared, shared, sink, session_id, *queue->clock);
      }
    }
    {
      // Also covers a failed start, where no release has set the flag. From here audio and pending
      // failures of this session are ignored.
      std::lock_guard lock(shared->mu);
      shared->stop_requested = true;
    }
    // Both leave the registry before either is stopped, so no callback finds a source being torn down.
    std::array<std::optional<uint64_t>, 2> stopping;
    for (int slot = 0; slot < 2; ++slot) {
      if (auto& entry = slots.live[slot].entry) {
        stopping[slot] = entry->handle;
        unregister_source(*entry);
        // Emptied so that the WorkerSlots destructor does not stop the same handle twice.
        entry.reset();
      }
    }
    for (const auto& handle : stopping)
      if (handle) stop_library_source(*handle);  // the microphone first
  }
  startup->worker_ended();
  runtime_journal::record("recording.capture", "capture_worker_finished",
                          {{"session_id", session_id}, {"outcome", outcome}, {"cleanup_ok", true}});
}

}  // namespace

// ---- CaptureControl ----

CaptureControl::CaptureControl(std::shared_ptr<ChangeQueue> queue, std::shared_ptr<CaptureShared> shared)
    : queue_(std::move(queue)), shared_(std::move(shared)) {}

// Ends the session held so far before taking over the other. The source of the move is left with
// null pointers, which the request functions treat as unavailable.
CaptureControl& CaptureControl::operator=(CaptureControl&& other) noexcept {
  if (this != &other) {
    release();
    queue_ = std::move(other.queue_);
    shared_ = std::move(other.shared_);
  }
  return *this;
}

CaptureControl::~CaptureControl() { release(); }

// Sets the flag first, then closes the queue to wake the worker, which sees the flag before it
// handles another request. It does not wait for the worker to finish, and a second call finds null
// pointers and does nothing.
void CaptureControl::release() {
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    shared_->stop_requested = true;
  }
  if (queue_) queue_->requests.close();
  queue_.reset();
  shared_.reset();
}

// Blocks until the sources have started or failed. The strings are copied because the detached
// thread outlives the views, and a clock passed in options is kept as a plain pointer, so it must
// outlive the worker.
core::Result<CaptureControl> spawn_capture_worker(std::string_view microphone_device, bool system_audio,
                                                  std::string_view system_device, AudioSink audio_sink,
                                                  std::string_view session_id, const SpawnOptions& options) {
  const core::Clock& clock = options.clock ? *options.clock : core::real_clock();
  auto shared = std::make_shared<CaptureShared>();
  shared->enabled = {microphone_device != "off", system_audio};
  auto queue = std::make_shared<ChangeQueue>();
  queue->clock = &clock;
  auto startup = std::make_shared<StartupReply>();
  try {
    std::thread(run_worker, queue, startup, shared, std::move(audio_sink), std::string(microphone_device),
                std::string(system_device), std::string(session_id))
        .detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }

  // No limit: a source may take its time to start (a headset switching profile), and the worker
  // always answers or ends.
  std::unique_lock lock(startup->mu);
  startup->cv.wait(lock, [&] { return startup->answer.has_value() || startup->worker_gone; });
  // The answer is tested before the worker's end, since both may be set by the time this thread
  // wakes.
  if (!startup->answer) return core::fail(kCaptureStoppedResponding);
  std::optional<std::string> error = std::move(*startup->answer);
  lock.unlock();
  if (!error) return CaptureControl(std::move(queue), std::move(shared));
  // The error may be a JSON object: {"message":"no device"} is returned as "no device", while
  // plain text or an object without a string message is passed on unchanged.
  if (auto parsed = core::json::parse(*error); parsed && parsed->is_object()) {
    if (auto it = parsed->find("message"); it != parsed->end() && it->is_string()) {
      return core::fail(it->get<std::string>());
    }
  }
  return core::fail(std::move(*error));
}

// Only queues the change; the outcome arrives through the ticket. The deadline counts time spent
// in the queue: issued at 100 s, a recovery expires at 108 s and an ordinary change at 220 s.
core::Result<SourceChangeTicket> request_source_change(const CaptureControl& control, int slot,
                                                       std::string_view device_id, bool enabled, bool recovery) {
  if (!control.queue() || slot < 0 || slot > 1) return core::fail(kCaptureUnavailable);
  auto [sender, receiver] = core::make_oneshot<bool>();
  auto claim = std::make_shared<Claim>(kClaimOpen);
  SourceChangeRequest request{
      .reply = std::move(sender),
      .device_id = std::string(device_id),
      .claim = claim,
      .deadline = control.queue()->clock->mono_now() + (recovery ? 8s : 120s),
      .slot = slot,
      .enabled = enabled,
      .recovery = recovery,
  };
  if (!control.queue()->requests.try_push(std::move(request))) return core::fail(kCaptureUnavailable);
  return SourceChangeTicket{std::move(receiver), std::move(claim)};
}

// Takes effect at once without going through the worker. The source itself keeps running while
// disabled and its chunks are dropped on delivery. The generation advances even when the flag does
// not change.
void set_source_enabled(const CaptureControl& control, int slot, bool enabled) {
  if (!control.shared() || slot < 0 || slot > 1) return;
  std::lock_guard lock(control.shared()->mu);
  control.shared()->enabled[slot] = enabled;
  ++control.shared()->generation[slot];
}

// Disables the slot first, so audio ceases even while the worker is busy with an earlier request.
// False can also mean the wait ran out, in which case the request stays queued and may still be
// carried out.
bool stop_source(const CaptureControl& control, int slot) {
  if (!control.queue() || slot < 0 || slot > 1) return false;
  set_source_enabled(control, slot, false);
  auto [sender, receiver] = core::make_oneshot<bool>();
  const core::Clock& clock = *control.queue()->clock;
  SourceChangeRequest request{
      .reply = std::move(sender),
      .device_id = {},
      .claim = std::make_shared<Claim>(kClaimOpen),
      .deadline = clock.mono_now(),
      .slot = slot,
      .enabled = false,
      .stop = true,
  };
  if (!control.queue()->requests.try_push(std::move(request))) return false;
  auto stopped = receiver.wait(kStopWait, clock);
  return stopped && *stopped;
}

// Lets a consumer reject chunks that were queued before the latest switch, disable or stop.
bool is_current_generation(const CaptureControl& control, int slot, uint64_t generation) {
  if (!control.shared() || slot < 0 || slot > 1) return false;
  std::lock_guard lock(control.shared()->mu);
  const auto& s = *control.shared();
  return !s.stop_requested && s.enabled[slot] && s.generation[slot] == generation;
}

// ---- registry and delivery ----

SourceEntry register_source(int slot, std::shared_ptr<CaptureShared> shared, AudioSink audio_sink) {
  SourceEntry entry{std::move(audio_sink), std::move(shared), std::make_shared<FailureCell>(), slot,
                    g_next_handle.fetch_add(1, std::memory_order_relaxed)};
  std::lock_guard lock(g_registry_mu);
  registry().emplace(entry.handle, entry);
  return entry;
}

void unregister_source(const SourceEntry& entry) {
  // Declared before the lock guard, so it is destroyed after the mutex is released. An unknown
  // handle is simply ignored.
  std::optional<SourceEntry> gone;  // released outside the lock
  std::lock_guard lock(g_registry_mu);
  auto it = registry().find(entry.handle);
  if (it == registry().end()) return;
  gone = std::move(it->second);
  registry().erase(it);
}

// Returns a copy, so a callback can go on using the entry even if it is unregistered meanwhile.
std::optional<SourceEntry> find_source(uint64_t handle) {
  std::lock_guard lock(g_registry_mu);
  auto it = registry().find(handle);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

// The entry must already be registered, since callbacks identify the source by its handle and may
// arrive before this returns.
core::Result<uint64_t> start_source(std::string_view device_id, const SourceEntry& entry, std::string_view session_id) {
  // The library takes a C string, which would end at the first NUL and name a different device.
  if (device_id.find('\0') != std::string_view::npos) return core::fail("Audio device id contains a NUL character");
  const auto* lib = recording::capture_library();
  if (lib == nullptr || lib->source_start == nullptr) return core::fail(kCaptureUnavailable);
  const std::string id(device_id);
  const std::string error = recording::take_capture_string(
      lib->source_start(id.c_str(), entry.slot, entry.handle, &on_source_audio, &on_source_failure));
  if (!error.empty()) return core::fail(error);
  runtime_journal::record("recording.capture", "capture_stream_opened",
                          {{"session_id", std::string(session_id)},
                           {"source", source_name(entry.slot)},
                           {"stream_index", entry.slot}});
  return entry.handle;
}

// Checks and pushes under one lock, so the generation stamped on the chunk is the one that was
// checked. Chunks from disabled or replaced sources vanish without counting as failures.
void deliver_source_audio(const SourceEntry& entry, std::vector<float> samples, double sample_rate) {
  bool refused = false;
  {
    std::lock_guard lock(entry.shared->mu);
    const auto& s = *entry.shared;
    if (s.stop_requested || !s.enabled[entry.slot] || s.current_handle[entry.slot] != entry.handle) return;
    refused = !entry.audio_sink ||
              !entry.audio_sink->try_push(AudioChunk{std::move(samples), entry.slot, s.generation[entry.slot], sample_rate});
  }
  // Recorded after the lock is released: take_pending_failure locks the pending list and then the
  // shared state, so recording under the shared lock would reverse that order and could deadlock.
  if (refused) record_source_failure(entry, kFellBehind, "backpressure");
}

// Only the first failure of a source is queued until its cell is cleared, so a sink that refuses
// chunk after chunk yields one report.
void record_source_failure(const SourceEntry& entry, const std::string& message, const std::string& kind) {
  {
    std::lock_guard lock(entry.failure->mu);
    if (entry.failure->text) return;
    entry.failure->text = message;
  }
  std::lock_guard lock(g_pending_mu);
  // At the limit the oldest report gives way to the newest.
  if (pending().size() >= kPendingFailureLimit) pending().pop_front();
  pending().push_back(PendingFailure{entry, message, kind});
}

// Returns the oldest failure that still concerns a current, enabled source and discards the stale
// ones before it. An empty result means there is none.
std::string take_pending_failure() {
  std::lock_guard lock(g_pending_mu);
  while (!pending().empty()) {
    // Moved out before its session is locked, and it outlives that guard, so the mutex stays alive
    // until it is unlocked.
    PendingFailure next = std::move(pending().front());
    pending().pop_front();
    std::lock_guard session(next.entry.shared->mu);
    const auto& s = *next.entry.shared;
    if (s.stop_requested || !s.enabled[next.entry.slot] || s.current_handle[next.entry.slot] != next.entry.handle) {
      continue;
    }
    std::lock_guard last(g_last_mu);
    // Updated only for a failure actually handed out, so the kind and slot describe the message
    // last returned, not the last one recorded.
    g_last_kind = next.kind;
    g_last_slot = next.entry.slot;
    return next.message;
  }
  return {};
}

std::string last_failure_kind() {
  std::lock_guard lock(g_last_mu);
  return g_last_kind;
}

int last_failure_slot() {
  std::lock_guard lock(g_last_mu);
  return g_last_slot;
}

// Maps an error text to one of a fixed set of codes. A known code is returned as is,
// {"audio_control_error":"permission"} becomes audio_control_permission, and other text falls back
// to audio_control_unavailable.
std::string classify_audio_control_error(std::string_view text) {
  static constexpr std::string_view kCodes[] = {
      "audio_control_timeout",         "audio_control_cancelled", "audio_control_permission",
      "audio_control_unavailable",     "audio_control_recovery_failed", "audio_control_stale",
      "device_query_failed",
  };
  for (auto code : kCodes) {
    if (text == code) return std::string(code);
  }
  if (auto parsed = core::json::parse(text); parsed && parsed->is_object()) {
    if (auto it = parsed->find("audio_control_error"); it != parsed->end() && *it == "permission") {
      return "audio_control_permission";
    }
  }
  return "audio_control_unavailable";
}

// Leaves the registry and the sources' own failure cells untouched, so a source that has already
// failed still does not report again.
void reset_failures_for_tests() {
  {
    std::lock_guard lock(g_pending_mu);
    pending().clear();
  }
  std::lock_guard lock(g_last_mu);
  g_last_kind.clear();
  g_last_slot = 0;
}

}  // namespace recording::capture

/*
 * Plays the Bluetooth bridge for tests without any radio. Callers only queue JSON requests; one
 * worker thread takes them in order, records each and answers it through on_bridge_event, the same
 * callback that carries notifications. A written command goes to the hotspot or the recorder
 * simulator, image pieces are stored, and over-the-air frames go to the simulated recorder. The
 * mutex covers the queue and the records but is not held while a request is handled, so a test can
 * submit, cancel or read records during a long stream.
 */
#include "fake_bridge_support.h"

#include <algorithm>

#include "core/base64.h"

#include "external_recorder/transport/bridge_events.h"
#include "external_recorder/transport/bluetooth_bridge.h"

namespace external_recorder::transport::test {

using core::json::Value;

// The creator has to be installed before the shared bridge is first asked for, so that the bridge
// is made through one that succeeds without loading anything. Both results are dropped, which lets
// every fixture call this on each start.
void use_test_bridge_state() {
  struct NoLibrary final : external_recorder::transport::BluetoothBridgeCreator {
    core::Status create(uint64_t) override { return {}; }
  };
  (void)external_recorder::transport::install_bluetooth_bridge_creator(std::make_unique<NoLibrary>());
  (void)external_recorder::transport::shared_bluetooth_bridge();
}

// Counts from the clock's construction rather than from today's date, on the same start as
// mono_now. The factor is applied before the cast, so no precision is lost to rounding first.
core::Clock::WallTime FastClock::wall_now() const {
  return core::Clock::WallTime(std::chrono::duration_cast<core::Clock::WallTime::duration>(
      (std::chrono::steady_clock::now() - start_) * kFactor));
}

core::Clock::MonoTime FastClock::mono_now() const {
  return core::Clock::MonoTime(std::chrono::duration_cast<core::Clock::MonoTime::duration>(
      (std::chrono::steady_clock::now() - start_) * kFactor));
}

// Waits on this clock sleep in short steps, so that a waiter sees its reply within a millisecond.
bool FastClock::sleep_for(std::chrono::nanoseconds d, const core::CancelFlag*) const {
  // A wait of 100 ms scales to 5 ms and is cut to 1 ms, about 20 ms on this clock, so a caller
  // that needs the full time must loop on mono_now. The cancel flag is not looked at here.
  std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(d / kFactor, std::chrono::milliseconds(1)));
  return true;
}

// The thread starts inside the initializer list. worker_ is declared last in the class, so the
// mutex, the queue and the flags already exist when run first touches them.
FakeBridge::FakeBridge(vtest::RecorderSimulator& recorder) : recorder_(recorder), worker_([this] { run(); }) {}

FakeBridge::~FakeBridge() {
  {
    // Setting the flag under the lock keeps the worker from missing it between testing its wait
    // condition and going to sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  worker_.join();
  // A transfer the hotspot still serves answers through this bridge: it ends before the bridge.
  if (hotspot) hotspot->wait_idle();
}

void FakeBridge::submit(uint64_t request_id, std::string_view json) {
  // The recorder stops a running stream the moment a shutdown arrives, not after the stream.
  if (json.find(R"("command":"TRLM_BLE&SHUT")") != std::string_view::npos) recorder_.stop_stream();
  {
    std::lock_guard lock(mu_);
    // A shutdown is queued like any other command. The worker first leaves the stream it is still
    // sending, then answers the shutdown in its turn.
    queue_.emplace_back(request_id, std::string(json));
  }
  cv_.notify_all();
}

// Only records the id: a request that is already queued is still answered.
void FakeBridge::cancel(uint64_t request_id) {
  std::lock_guard lock(mu_);
  cancelled_.push_back(request_id);
}

std::vector<uint64_t> FakeBridge::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

std::vector<Value> FakeBridge::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::pair<core::Clock::MonoTime, std::vector<uint8_t>>> FakeBridge::pieces() const {
  std::lock_guard lock(mu_);
  return pieces_;
}

uint64_t FakeBridge::last_session() const { return session_.load(); }

// Notifications carry request id 0 and the session of the latest connect, while replies carry
// their request id and session 0.
int32_t FakeBridge::notify(int32_t kind, const std::string& bytes) {
  return on_bridge_event(external_recorder::transport::kBluetoothBridgeHandle, 0, session_.load(), kind,
                         reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<intptr_t>(bytes.size()));
}

void FakeBridge::reply(uint64_t id, const Value& value) {
  const std::string text = core::json::write_compact(value);
  (void)on_bridge_event(external_recorder::transport::kBluetoothBridgeHandle, id, 0, 1,
                        reinterpret_cast<const uint8_t*>(text.data()), static_cast<intptr_t>(text.size()));
}

void FakeBridge::run() {
  while (true) {
    std::pair<uint64_t, std::string> next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping wins over waiting requests, which are dropped unanswered.
      if (stop_) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    auto request = core::json::parse(next.second);
    if (!request) continue;
    {
      std::lock_guard lock(mu_);
      // Recorded before it is handled, so requests() also shows the ops that silent_ops leaves
      // unanswered.
      requests_.push_back(*request);
    }
    handle(next.first, *request);
  }
}

void FakeBridge::handle(uint64_t id, const Value& r) {
  const std::string op = r.value("op", "");
  if (silent_ops.contains(op)) return;
  if (op == "candidates") {
    Value list = Value::array();
    for (const auto& c : candidates)
      list.push_back(Value{{"id", c.id}, {"name", c.name}, {"rssi", c.rssi ? Value(*c.rssi) : Value(nullptr)}});
    return reply(id, Value{{"candidates", list},
                           {"error", candidates_error ? Value(*candidates_error) : Value(nullptr)},
                           {"scan", {{"candidate_count", candidates.size()}}}});
  }
  if (op == "connect") {
    // Stored before the reply, so that whoever sees the connect answered can already rely on
    // last_session and notify.
    session_.store(r.value("session", uint64_t{0}));
    return reply(id, nullptr);
  }
  if (op == "connected") return reply(id, connected.load());
  if (op == "write") {
    // The reply comes before any notification: it frees the writer to start reading, and the
    // pacing below waits for a reader to drain the queue.
    reply(id, nullptr);
    // The hotspot is offered the command first; one it takes never reaches the recorder simulator.
    if (hotspot && hotspot->take_command(r.value("command", ""), [this](std::string n) { (void)notify(3, n); })) return;
    const auto session = find_bridge_session(session_.load());
    for (const auto& n : recorder_.answer(r.value("command", ""))) {
      // Only stream notifications are dropped after a stop; other answers still go out. The test
      // is repeated after the delay and the pacing, because a shutdown can arrive during either.
      const auto stopped = [&] { return n.stream && recorder_.stream_stopped(); };
      if (stopped()) continue;
      if (n.delay.count() > 0) std::this_thread::sleep_for(n.delay);
      // The radio paces a recorder: it never outruns a reader that keeps reading. A reader that
      // stops reading to shut the stream down waits for this worker to answer its write, so a
      // stopped stream is not waited on, nor one whose reader has gone.
      while (session && session->queue.size() > kMaxQueuedSessionEvents / 2 && !stopped() && !stop_.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (stop_.load()) return;
      if (stopped()) continue;
      (void)notify(n.audio ? 4 : 3, n.payload());
    }
    return;
  }
  if (op == "standardOtaOpen") return reply(id, ota_open_reply);
  if (op == "writeCapacity") return reply(id, write_capacity);
  if (op == "writeBytes") {
    if (auto piece = core::decode_base64_strict(r.value("bytes", ""))) {
      std::lock_guard lock(mu_);
      pieces_.emplace_back(clock ? clock->mono_now() : core::Clock::MonoTime{}, std::move(*piece));
    }
    return reply(id, nullptr);
  }
  if (op == "standardOtaWrite") {
    reply(id, nullptr);
    const auto frame = core::decode_base64_strict(r.value("frame", ""));
    if (!ota || !frame) return;
    const auto answer = ota->take(std::string(frame->begin(), frame->end()));
    // The exchange empties the field, so the stray notification goes out once, ahead of the
    // frame's own answers.
    if (auto stray = std::exchange(stray_after_ota_write, std::nullopt)) (void)notify(3, *stray);
    for (const auto& n : answer.notifications) (void)notify(6, n);
    if (answer.leave) {
      // A recorder leaves a moment after its result, once the result has been read.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      (void)notify(7, "");
      (void)notify(5, "The recorder disconnected");
    }
    return;
  }
  reply(id, nullptr);  // scanStart, scanStop, disconnect, dispose
}

}  // namespace external_recorder::transport::test

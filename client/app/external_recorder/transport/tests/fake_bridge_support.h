#pragma once
// The capture library's Bluetooth bridge stood in for in-process: requests are answered on a
// thread of its own, as the library's queue does, and a written command goes to the recorder
// simulator, whose notifications come back through the program's own callback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "external_recorder/transport/bridge_channel.h"
#include "testing/recorder_hotspot.h"
#include "testing/recorder_simulator.h"

namespace external_recorder::transport::test {

// Creates the process-wide bridge state without the capture library (once per process).
void use_test_bridge_state();

// Real time, 20 times faster: a recorder's 8-second deadline passes in 0.4 s.
class FastClock final : public core::Clock {
 public:
  static constexpr int kFactor = 20;
  core::Clock::WallTime wall_now() const override;
  core::Clock::MonoTime mono_now() const override;
  bool sleep_for(std::chrono::nanoseconds d, const core::CancelFlag* cancel = nullptr) const override;

 private:
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

struct FakeCandidate {
  std::string id;
  std::string name;
  std::optional<int16_t> rssi;
};

class FakeBridge : public BridgeWire {
 public:
  explicit FakeBridge(vtest::RecorderSimulator& recorder);
  ~FakeBridge() override;

  void submit(uint64_t request_id, std::string_view json) override;
  void cancel(uint64_t request_id) override;

  std::vector<FakeCandidate> candidates;
  // Requests of these ops are never answered; a test adds one while the worker answers others.
  class OpSet {
   public:
    void insert(std::string op) {
      std::lock_guard lock(mu_);
      ops_.insert(std::move(op));
    }
    bool contains(const std::string& op) const {
      std::lock_guard lock(mu_);
      return ops_.contains(op);
    }
    OpSet& operator=(std::initializer_list<std::string> ops) {
      std::lock_guard lock(mu_);
      ops_ = ops;
      return *this;
    }

   private:
    mutable std::mutex mu_;
    std::set<std::string> ops_;
  };
  OpSet silent_ops;
  std::atomic<bool> connected{true};  // the answer to the link status query
  std::optional<std::string> candidates_error;
  // The recorder's over-the-air service: frames written go to it, its answers come back as
  // over-the-air notifications (and a disconnect when it leaves).
  vtest::SimulatedOtaRecorder* ota = nullptr;
  core::json::Value ota_open_reply = core::json::Value{{"ota_write_capacity", 244}};
  // The command transfer's raw image pieces ("writeBytes"), each with when it came on `clock`.
  uint64_t write_capacity = 244;
  const core::Clock* clock = nullptr;
  std::vector<std::pair<core::Clock::MonoTime, std::vector<uint8_t>>> pieces() const;
  // The recorder's hotspot: file requests over Wi-Fi go to it, its control notifications come back.
  vtest::SimulatedHotspot* hotspot = nullptr;
  // Sent on the command channel right after the next over-the-air write is answered.
  std::optional<std::string> stray_after_ota_write;

  std::vector<uint64_t> cancelled() const;
  std::vector<core::json::Value> requests() const;
  uint64_t last_session() const;
  // Sends a notification of the connected session as the library would.
  int32_t notify(int32_t kind, const std::string& bytes);

 private:
  void run();
  void handle(uint64_t id, const core::json::Value& request);
  void reply(uint64_t id, const core::json::Value& value);

  vtest::RecorderSimulator& recorder_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<uint64_t, std::string>> queue_;  // guarded by mu_
  std::vector<uint64_t> cancelled_;                     // guarded by mu_
  std::vector<core::json::Value> requests_;             // guarded by mu_
  std::vector<std::pair<core::Clock::MonoTime, std::vector<uint8_t>>> pieces_;  // guarded by mu_
  std::atomic<bool> stop_{false};                       // set under mu_; read unlocked while pacing
  std::atomic<uint64_t> session_{0};
  std::thread worker_;
};

}  // namespace external_recorder::transport::test

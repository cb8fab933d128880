// The test build's bus: devices a test describes in JSON, transfers answered by a handler the
// test installs, and a clock that moves only when the library waits.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "backend.h"
#include "shared_library.h"
#include "vesperlyn_usb_fake.h"

namespace usb {

namespace {

// The state that the test's controls and the backend share. mu guards the device list, the handler
// with its context and the hold fields; the other switches are atomics that their setters flip
// without it.
struct FakeBus {
  std::mutex mu;
  std::vector<BusDevice> devices;  // guarded by mu
  ql_usb_fake_io_handler handler = nullptr;
  void* handler_context = nullptr;
  std::atomic<bool> unsupported{false};
  std::atomic<bool> open_refused{false};
  std::atomic<bool> open_changed{false};
  std::atomic<bool> close_fails{false};
  std::atomic<int32_t> open_sessions{0};
  std::condition_variable opens_released;
  bool hold_opens = false;  // guarded by mu
  int32_t held_opens = 0;   // guarded by mu
};

// Built on first use, so the C functions and the backend reach the same bus whichever runs first.
FakeBus& fake_bus() {
  static FakeBus bus;
  return bus;
}

// Takes two digits at a time, so 1201 gives 0x12 and 0x01, and an odd last digit is dropped. stoul
// throws on a pair such as zz, which ql_usb_fake_set_bus turns into -1.
std::vector<uint8_t> bytes_from_hex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// A null, a number and a missing member all read as no string.
std::optional<std::string> optional_text(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

class FakeConnection final : public Connection {
 public:
  FakeConnection() { ++fake_bus().open_sessions; }
  ~FakeConnection() override {
    // A session dropped without close still leaves the count, and closed_ keeps it from being
    // taken off twice.
    if (!closed_) --fake_bus().open_sessions;
  }
  bool transfer(uint8_t endpoint, uint8_t* buffer, size_t length, std::chrono::milliseconds) override {
    ql_usb_fake_io_handler handler;
    void* context;
    {
      // Handler and context are copied as a pair under the lock and called after it, because the
      // handler may call ql_usb_fake_set_bus, which takes the same mutex.
      std::lock_guard lock(fake_bus().mu);
      handler = fake_bus().handler;
      context = fake_bus().handler_context;
    }
    if (handler == nullptr) return false;
    // A short count fails the whole transfer: 511 of 512 bytes gives false.
    return handler(context, endpoint == 0x81 ? 1 : 0, buffer, length) == static_cast<int32_t>(length);
  }
  bool close() override {
    if (!closed_) --fake_bus().open_sessions;
    closed_ = true;
    // The session is already counted as ended here, even when the answer is false.
    return !fake_bus().close_fails;
  }

 private:
  bool closed_ = false;
};

class FakeBackend final : public Backend {
 public:
  Platform platform() override { return fake_bus().unsupported ? Platform::unsupported : Platform::supported; }
  std::vector<BusDevice> devices() override {
    std::lock_guard lock(fake_bus().mu);
    return fake_bus().devices;
  }
  Opened open(const BusDevice& device) override {
    std::unique_lock lock(fake_bus().mu);
    ++fake_bus().held_opens;
    // Waiting gives up mu, so a test can read the held count or replace the bus meanwhile. Without
    // a hold the wait returns at once.
    fake_bus().opens_released.wait(lock, [] { return !fake_bus().hold_opens; });
    --fake_bus().held_opens;
    // Looked up after the wait, so a device taken off the bus during a hold is refused.
    const bool present = std::any_of(fake_bus().devices.begin(), fake_bus().devices.end(),
                                     [&](const BusDevice& d) { return d.registry == device.registry; });
    if (!present || fake_bus().open_refused) return {nullptr, "usb_authorization_failed"};
    // The opened device may describe itself otherwise than the bus did.
    return {std::make_unique<FakeConnection>(), fake_bus().open_changed ? "usb_device_changed" : ""};
  }
  bool mounted(const std::string& bsd) override {
    std::lock_guard lock(fake_bus().mu);
    for (const BusDevice& d : fake_bus().devices)
      if (d.volume && d.volume->bsd == bsd && d.volume->mounted) return true;
    return false;
  }
  const core::Clock& clock() override { return clock_; }

 private:
  core::ManualClock clock_;
};

}  // namespace

Backend& backend() {
  static FakeBackend b;
  return b;
}

}  // namespace usb

extern "C" {

int32_t ql_usb_fake_set_bus(const char* devices_json) {
  using usb::BusDevice;
  try {
    const auto j = nlohmann::json::parse(devices_json != nullptr ? devices_json : "", nullptr, false);
    if (!j.is_array()) return -1;
    std::vector<BusDevice> devices;
    for (const auto& e : j) {
      if (!e.is_object()) return -1;
      BusDevice d;
      // A missing member takes its default, while one of the wrong kind, such as text for a
      // number, throws and ends in -1.
      d.registry = e.value("registry", uint64_t{0});
      d.port = e.value("port", uint32_t{0});
      d.vendor = e.value("vendor", uint16_t{0});
      d.product = e.value("product", uint16_t{0});
      d.serial = usb::optional_text(e, "serial");
      d.product_name = usb::optional_text(e, "product_name");
      d.device_descriptor = usb::bytes_from_hex(e.value("device_descriptor", std::string()));
      d.config_descriptor = usb::bytes_from_hex(e.value("config_descriptor", std::string()));
      d.accessible = e.value("accessible", true);
      if (const auto v = e.find("volume"); v != e.end() && v->is_object()) {
        d.volume = usb::Volume{v->value("bsd", std::string()), v->value("capacity", uint64_t{0}),
                               v->value("volume_bsd", std::string()), v->value("volume_uuid", std::string()),
                               v->value("mounted", false)};
      }
      devices.push_back(std::move(d));
    }
    // The bus changes only once the whole array has been read, so a bad entry leaves the old one
    // in place.
    std::lock_guard lock(usb::fake_bus().mu);
    usb::fake_bus().devices = std::move(devices);
    return 0;
  } catch (...) {
    return -1;
  }
}

void ql_usb_fake_set_io_handler(ql_usb_fake_io_handler handler, void* context) {
  std::lock_guard lock(usb::fake_bus().mu);
  usb::fake_bus().handler = handler;
  usb::fake_bus().handler_context = context;
}

// Only 1 means unsupported; any other value is normal.
void ql_usb_fake_set_platform(int32_t mode) { usb::fake_bus().unsupported = mode == 1; }
void ql_usb_fake_set_open_refused(int32_t refused) { usb::fake_bus().open_refused = refused != 0; }
void ql_usb_fake_set_open_changed(int32_t changed) { usb::fake_bus().open_changed = changed != 0; }
void ql_usb_fake_set_close_fails(int32_t fails) { usb::fake_bus().close_fails = fails != 0; }
int32_t ql_usb_fake_open_sessions(void) { return usb::fake_bus().open_sessions; }

void ql_usb_fake_hold_opens(int32_t hold) {
  {
    std::lock_guard lock(usb::fake_bus().mu);
    usb::fake_bus().hold_opens = hold != 0;
  }
  // All waiting opens are woken, since one release lets every one of them through.
  usb::fake_bus().opens_released.notify_all();
}

int32_t ql_usb_fake_held_opens(void) {
  std::lock_guard lock(usb::fake_bus().mu);
  return usb::fake_bus().held_opens;
}

// ql_usb_fake_reset does not rewind this clock, so compare two readings instead of expecting zero
// after a reset.
int64_t ql_usb_fake_clock_ms(void) {
  const auto since_start = usb::backend().clock().mono_now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count();
}

void ql_usb_fake_reset(void) {
  ql_usb_fake_hold_opens(0);
  // Destroying the library also drops a connection it still holds, which brings the session count
  // down; the count is therefore not cleared here.
  usb::reset_shared_library();
  {
    std::lock_guard lock(usb::fake_bus().mu);
    usb::fake_bus().devices.clear();
    usb::fake_bus().handler = nullptr;
    usb::fake_bus().handler_context = nullptr;
  }
  usb::fake_bus().unsupported = false;
  usb::fake_bus().open_refused = false;
  usb::fake_bus().open_changed = false;
  usb::fake_bus().close_fails = false;
}

}  // extern "C"

#pragma once
// The seam between the library's state machine and the machine's USB bus: the real build reads
// the bus from sysfs and talks through libusb, the test build keeps a bus in memory.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace usb {

inline constexpr uint16_t kVendorId = 0x10D6;
inline constexpr uint16_t kNormalProductId = 0xB00B;
inline constexpr uint16_t kRomProductId = 0x10D6;
inline constexpr const char* kNormalSerial = "0.01";
inline constexpr const char* kNormalProduct = "MSC Sample";

// The storage volume a normal-mode recorder carries.
struct Volume {
  std::string bsd;          // whole disk, e.g. "sdb"
  uint64_t capacity = 0;    // bytes of the whole disk
  std::string volume_bsd;   // the medium with the file system, e.g. "sdb1"
  std::string volume_uuid;  // upper case
  bool mounted = false;
};

// One USB device as the bus presents it now.
struct BusDevice {
  uint64_t registry = 0;  // changes whenever the device enumerates anew
  uint32_t port = 0;      // where it is plugged in: bus and hub ports, stable across re-enumeration
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::optional<std::string> serial;
  std::optional<std::string> product_name;
  std::vector<uint8_t> device_descriptor;
  std::vector<uint8_t> config_descriptor;  // the active configuration, whole
  std::optional<Volume> volume;
  bool accessible = true;  // this process may open the device node
};

// A claimed interface 0 with its two bulk endpoints.
class Connection {
 public:
  virtual ~Connection() = default;
  // True when exactly `length` bytes moved within `timeout`.
  virtual bool transfer(uint8_t endpoint, uint8_t* buffer, size_t length, std::chrono::milliseconds timeout) = 0;
  // Releases the interface and the device; false when the release could not be confirmed.
  virtual bool close() = 0;
};

enum class Platform { supported, unsupported };

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Platform platform() = 0;
  virtual std::vector<BusDevice> devices() = 0;
  // Opens the device (by `registry`) and claims interface 0. No connection: the open was refused.
  // A device that opened but cannot serve (it no longer matches its descriptors, or its interface
  // could not be claimed) still gives its connection, with the outcome code: the library closes it
  // as any other, so that a release that fails is seen.
  struct Opened {
    std::unique_ptr<Connection> connection;
    std::string failure;  // empty: the session is usable
  };
  virtual Opened open(const BusDevice& device) = 0;
  // Whether a file system on the whole disk `bsd` (or a partition of it) is mounted.
  virtual bool mounted(const std::string& bsd) = 0;
  virtual const core::Clock& clock() = 0;
};

// The backend of this build.
Backend& backend();

}  // namespace usb

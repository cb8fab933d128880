#pragma once
// The one shared object of the library: the table of recorders seen on USB, the selected
// recorder, its authorisation, the open session and the outcome words the status reports.
//
// Authorisation states and who sets them (on this platform access is granted by the device node's
// permissions, which the udev rule sets, so there is no operating-system dialog to wait for):
//   not_requested        initial; cancel that confirmed the release
//   awaiting_attachment  authorize; the bound recorder unplugged while no command holds it; an open
//                        round that found no matching recorder
//   attached             a rescan while authorised found the bound recorder in a form it can open
//   opening              an open (normal or ROM) is running
//   open                 the interface is claimed; ql_usb_io works
//   releasing            a close started, or release/close/cancel ended
//   failed               an open was refused, or a close could not be confirmed
// Hot-plug is seen by rescanning the bus at every command and every 0.2-second round of an open's
// wait, so nothing runs between calls.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend.h"

namespace usb {

// What the library keeps of one recorder, and what `binding` answers.
struct DeviceRecord {
  uint64_t registry = 0;
  uint32_t port = 0;
  std::string serial;
  std::string product;
  std::string bsd;
  uint64_t capacity = 0;
  std::string volume_bsd;
  std::string volume_uuid;
  bool mounted = false;

  nlohmann::json to_json() const;
};

class Library {
 public:
  explicit Library(Backend& backend) : backend_(backend) {}
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // One command after the gates; `arguments` is any JSON value (non-objects count as empty).
  nlohmann::json call(std::string_view command, const nlohmann::json& arguments);
  int32_t io(int32_t direction, uint8_t* buffer, size_t length);

 private:
  nlohmann::json status();
  nlohmann::json select(const nlohmann::json& arguments);
  nlohmann::json binding();
  nlohmann::json authorize();
  nlohmann::json open(const nlohmann::json& arguments);
  nlohmann::json rom();
  nlohmann::json release();
  nlohmann::json verify(const nlohmann::json& arguments);
  nlohmann::json cancel();

  void discover_locked();
  void refresh_attached_locked(const std::vector<BusDevice>& bus);
  bool bound_matches_locked(const BusDevice& device, bool rom) const;
  bool can_open_locked(const BusDevice& device, bool& rom) const;
  bool normal_locked(const nlohmann::json& record, const std::vector<BusDevice>& bus) const;
  nlohmann::json status_locked() const;
  // None on success, else the open's outcome code.
  std::optional<std::string> open_mode(bool rom);
  bool close_connection();
  // Closes a connection no longer (or never) published; called without the lock.
  bool release_connection(Connection& connection);

  Backend& backend_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Everything below is guarded by mu_.
  bool registered_ = false;  // authorize ran and no cancel since
  bool opening_ = false;     // an open is between its wait and its result
  bool closing_ = false;     // a close runs, or could not be confirmed: then for the life of the process
  bool active_ = false;      // the open command holds the session
  bool cancelled_ = false;   // cleared only by select
  std::vector<std::pair<std::string, DeviceRecord>> devices_;  // by device id, in order of discovery
  std::map<uint64_t, BusDevice> attached_;                     // by registry
  std::optional<std::string> selected_;
  std::optional<std::string> session_;
  std::string authorization_ = "not_requested";
  std::string reason_ = "usb_authorization_required";
  std::optional<DeviceRecord> bound_;
  uint64_t generation_ = 0;
  uint64_t close_token_ = 0;  // raised by every close started
  std::shared_ptr<Connection> connection_;
  std::optional<uint64_t> connection_registry_;
};

}  // namespace usb

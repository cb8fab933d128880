#pragma once
// The recorder actions of the front end over Bluetooth: scan, pick and connect (with the binding
// key when the recorder asks for one), the file list, storage and device information, disconnect.
// Each action claims the operation slot, runs its exchanges under the connection lock and reports
// through the named updates of the state store; the answer of every action is the new snapshot.
//
// Connection states as published: disconnected -> connecting -> ready, or auth_required (the
// link is kept so that the key can be given), or back to disconnected with the error.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "external_recorder/recorder_service.h"
#include "external_recorder/transport/recorder_link.h"

namespace external_recorder {

class RecorderController {
 public:
  RecorderController(std::shared_ptr<RecorderService> service, const core::Clock& clock = core::real_clock());
  ~RecorderController();

  // One front-end action ("snapshot", "capabilities", "scan/start", "scan/candidates",
  // "scan/stop", "connect" {id, key?}, "authenticate" {key}, "files/refresh",
  // "device-info/refresh", "disconnect"); the answer is the new state snapshot.
  core::Result<core::json::Value> handle(std::string_view action, const core::json::Value& body);

  const std::shared_ptr<RecorderService>& service() const { return service_; }

  // The recorder's part of a quit: stops the running operation (waiting up to 60 s), closes a
  // hotspot we opened, then ends the Bluetooth session. A message means the quit must not go on.
  core::Status begin_shutdown();

 private:
  core::Status scan_start();
  core::Status scan_candidates();
  core::Status connect(const core::json::Value& body);
  core::Status authenticate(const core::json::Value& body);
  core::Status finish_session(std::optional<std::string_view> key, const CancelFlag& cancel);
  core::Status refresh_files(const CancelFlag& cancel);
  void read_device_info(const CancelFlag& cancel);
  void drop_link(std::optional<std::string_view> error);

  std::shared_ptr<RecorderService> service_;
  const core::Clock& clock_;
  std::mutex connection_mu_;  // one exchange at a time on the link
  transport::ScanState scan_;                      // guarded by connection_mu_
  std::string scan_id_;                            // guarded by connection_mu_
  std::vector<transport::ScanCandidate> found_;    // guarded by connection_mu_
  std::unique_ptr<transport::RecorderLink> link_;  // guarded by connection_mu_
};

}  // namespace external_recorder

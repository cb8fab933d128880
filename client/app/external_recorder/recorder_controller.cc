#include "external_recorder/recorder_controller.h"

#include "core/time.h"
#include "external_recorder/wifi/hotspot.h"
#include "core/uuid.h"

namespace external_recorder {

using core::json::Value;
namespace tr = transport;

namespace {

constexpr const char* kNotConnectedText = "Connect a recorder first";
constexpr const char* kUnknownActionText = "Unknown recorder action";
constexpr const char* kFirmwareRunsText = "firmware_upgrade_operation_in_progress";
constexpr const char* kCleanupRunsText =
    "Recorder cleanup is still running. Vesperlyn will stay open; try Quit again after it finishes";
constexpr auto kShutdownWait = std::chrono::seconds(60);

std::optional<std::string> text_member(const Value& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

bool needs_key(const std::string& error) {
  return error.find("authentication") != std::string::npos || error.find(tr::kKeyRejectedText) != std::string::npos;
}

Value device_value_json(const tr::DeviceValue& v) {
  if (const auto* n = std::get_if<uint64_t>(&v)) return *n;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  return nullptr;
}

}  // namespace

RecorderController::RecorderController(std::shared_ptr<RecorderService> service, const core::Clock& clock)
    : service_(std::move(service)), clock_(clock) {}

RecorderController::~RecorderController() {
  std::lock_guard lock(connection_mu_);
  link_.reset();
}

core::Result<Value> RecorderController::handle(std::string_view action, const Value& body) {
  if (action == "snapshot") return service_->state_snapshot();
  if (action == "capabilities") return Value{{"bluetooth", true}, {"usb", false}, {"wifi", false}};
  if (quit_in_progress()) return core::fail(kQuitRefusalText);
  // A firmware upgrade owns the recorder until it is verified; only the diagnostics stay reachable.
  if (service_->firmware_fence_raised() && action != "diagnostics/show") return core::fail(kFenceRefusalText);
  if (action == "scan/start") {
    TRY(scan_start());
  } else if (action == "scan/candidates") {
    TRY(scan_candidates());
  } else if (action == "scan/stop") {
    std::lock_guard lock(connection_mu_);
    TRY(tr::stop_scan(scan_, clock_));
  } else if (action == "connect") {
    TRY(connect(body));
  } else if (action == "authenticate") {
    TRY(authenticate(body));
  } else if (action == "files/refresh") {
    auto op = TRY(service_->begin_unowned_operation());
    TRY(refresh_files(op.cancel));
  } else if (action == "device-info/refresh") {
    auto op = TRY(service_->begin_unowned_operation());
    std::lock_guard lock(connection_mu_);
    if (!link_) return core::fail(kNotConnectedText);
    read_device_info(op.cancel);
  } else if (action == "disconnect") {
    service_->request_operation_cancel();
    std::lock_guard lock(connection_mu_);
    if (link_) (void)tr::disconnect(*link_);
    drop_link(std::nullopt);
  } else {
    return core::fail(kUnknownActionText);
  }
  return service_->state_snapshot();
}

core::Status RecorderController::scan_start() {
  auto op = TRY(service_->begin_unowned_operation());
  std::lock_guard lock(connection_mu_);
  scan_id_ = core::new_uuid_v4();
  service_->publish_scan_started(scan_id_);
  TRY(tr::start_scan(scan_, clock_));
  return {};
}

core::Status RecorderController::scan_candidates() {
  std::lock_guard lock(connection_mu_);
  found_ = TRY(tr::read_scan_candidates(scan_, clock_));
  Value list = Value::array();
  for (const auto& c : found_) list.push_back(tr::serialize_candidate(c));
  service_->publish_scan_observation(scan_id_, list, scan_.scan_status.is_object() ? scan_.scan_status : Value::object());
  return {};
}

core::Status RecorderController::connect(const Value& body) {
  const std::optional<std::string> id = text_member(body, "id");
  const std::optional<std::string> key = text_member(body, "key");
  if (!id) return core::fail(tr::kScanAgainText);
  // A key the recorder would refuse is refused before anything is sent.
  if (key) TRY(tr::check_binding_key(*key));
  auto op = TRY(service_->begin_unowned_operation());
  std::lock_guard lock(connection_mu_);
  Value candidate{{"id", *id}, {"name", *id}, {"rssi", nullptr}};
  for (const auto& c : found_)
    if (c.id == *id) candidate = tr::serialize_candidate(c);
  if (link_) {
    (void)tr::disconnect(*link_);
    link_.reset();
  }
  auto link = tr::connect(scan_, *id, clock_);
  if (!link) {
    service_->publish_disconnected(link.error().message);
    return std::unexpected(link.error());
  }
  link_ = std::move(*link);
  service_->publish_connecting(candidate, link_->session_id);
  return finish_session(key, op.cancel);
}

core::Status RecorderController::authenticate(const Value& body) {
  const std::optional<std::string> key = text_member(body, "key");
  if (!key) return core::fail(tr::kBindingKeyRuleText);
  TRY(tr::check_binding_key(*key));
  auto op = TRY(service_->begin_unowned_operation());
  std::lock_guard lock(connection_mu_);
  if (!link_) return core::fail(kNotConnectedText);
  return finish_session(key, op.cancel);
}

core::Status RecorderController::finish_session(std::optional<std::string_view> key, const CancelFlag& cancel) {
  service_->publish_list_loading(true);
  auto listing = tr::authenticate_and_list(*link_, key, *cancel);
  if (!listing) {
    const std::string error = listing.error().message;
    if (needs_key(error) && tr::ensure_command_ready(*link_, *cancel)) {
      // The link is still good: keep it so that the key can be given.
      service_->publish_connected(link_->recording, false, error);
      service_->publish_auth_required();
    } else {
      (void)tr::disconnect(*link_);
      drop_link(error);
      if (needs_key(error)) service_->publish_auth_required();
    }
    return std::unexpected(listing.error());
  }
  auto storage = tr::read_storage(*link_, *cancel);
  Value files = Value::array();
  for (const auto& f : listing->files) files.push_back(tr::serialize_device_file(f));
  service_->publish_session_ready(link_->session_id, files, listing->recording,
                                  service::storage_value(storage ? *storage : service::StorageReading{}));
  read_device_info(cancel);
  return {};
}

core::Status RecorderController::refresh_files(const CancelFlag& cancel) {
  std::lock_guard lock(connection_mu_);
  if (!link_) return core::fail(kNotConnectedText);
  service_->publish_list_loading(true);
  auto listing = tr::list_files(*link_, *cancel);
  if (!listing) {
    service_->publish_list_loading(false);
    return std::unexpected(listing.error());
  }
  Value files = Value::array();
  for (const auto& f : listing->files) files.push_back(tr::serialize_device_file(f));
  service_->publish_automatic_file_list(files);
  if (auto storage = tr::read_storage(*link_, *cancel)) service_->publish_storage(service::storage_value(*storage));
  return {};
}

void RecorderController::read_device_info(const CancelFlag& cancel) {
  service_->update_and_publish([](Value& live) {
    if (!live["device_info"].is_object()) live["device_info"] = Value::object();
  });
  service_->publish_device_info_refreshing();
  std::optional<std::string> failure;
  for (size_t kind = 0; kind < service::kDeviceInfoFields.size(); ++kind) {
    const std::string_view field = service::kDeviceInfoFields[kind];
    if (field == "wifi_state") continue;  // read on a full read only
    const Value previous = service_->state_snapshot()["device_info"].value(std::string(field), Value::object());
    const Value& attempts = previous.is_object() && previous.contains("attempts") ? previous["attempts"] : Value();
    service_->publish_device_info_attempts(field, attempts.is_number_unsigned() ? attempts.get<uint64_t>() + 1 : 1);
    auto value = tr::query_device_info(*link_, static_cast<tr::DeviceValueKind>(kind), *cancel);
    if (!value) {
      failure = value.error().message;
      break;
    }
    Value entry = service::unknown_device_info_field();
    entry["read_at"] = core::unix_millis(clock_);
    if (value->has_value()) {
      entry["state"] = "known";
      entry["value"] = device_value_json(**value);
    } else {
      entry["state"] = "not_reported";
    }
    service_->publish_device_info_field(field, std::move(entry));
  }
  service_->publish_device_info_done(failure);
}

core::Status RecorderController::begin_shutdown() {
  service_->journal_event("shutdown_requested", service_->state_snapshot());
  // A firmware upgrade is never cut short by a quit.
  if (service_->firmware_fence_raised() && service_->operation_running()) return core::fail(kFirmwareRunsText);
  service_->request_operation_cancel();
  if (!service_->wait_for_operations_to_end(clock_, kShutdownWait)) return core::fail(kCleanupRunsText);
  std::unique_ptr<tr::RecorderLink> link;
  {
    std::lock_guard lock(connection_mu_);
    // The hotspot goes before the link that controls it; its outcome never holds up the quit.
    if (!service_->firmware_fence_raised())
      wifi::close_hotspot(*service_, wifi::Connection{link_.get(), link_ ? link_->session_id : std::string()});
    link = std::move(link_);
  }
  service_->publish_disconnected(std::nullopt);
  if (link) {
    if (auto ended = tr::disconnect(*link); !ended) {
      service_->publish_disconnected(ended.error().message);
      return ended;
    }
  }
  service_->journal_event("shutdown_completed", Value{{"ok", true}});
  service_->journal_flush();
  return {};
}

void RecorderController::drop_link(std::optional<std::string_view> error) {
  link_.reset();
  service_->publish_disconnected(error);
}

}  // namespace external_recorder

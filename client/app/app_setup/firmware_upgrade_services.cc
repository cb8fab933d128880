/*
 * Connects the firmware upgrade service to the program. service_ports builds the callbacks through
 * which the service reaches the recorder, the USB library and the journal, and run_firmware_action
 * turns an action word into one service call. Start-up creates the service and puts it in
 * `app.state`, where the command handler later looks it up. The callbacks hold the recorder
 * weakly, so an upgrade service that outlives the recorder answers without it instead of keeping
 * it alive.
 */
#include "app_setup/firmware_upgrade_services.h"

#include "app_runtime/app.h"
#include "commands/handlers.h"
#include "external_recorder/diagnostics/journal.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "external_recorder/recorder_controller.h"
#include "firmware_upgrade/ble_upgrade.h"
#include "firmware_upgrade/device_view.h"
#include "firmware_upgrade/service.h"
#include "firmware_usb/usb_library.h"

namespace app_setup {

using core::json::Value;
using R = core::Result<Value>;

namespace {

// A member taken only when it is a JSON string.
std::optional<std::string> body_text(const Value& body, std::string_view name) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Without a managed controller the five ports set in the first block keep their defaults, while
// the two Bluetooth ports are set regardless and answer that the device is unavailable.
firmware_upgrade::FirmwareUpgradePorts service_ports(app::App& app, const firmware_upgrade::FirmwareIdentity& identity) {
  firmware_upgrade::FirmwareUpgradePorts ports;
  // Stays empty without a controller; locking it then gives null, which is how `reach` below knows
  // there is no recorder.
  std::weak_ptr<external_recorder::RecorderController> weak_controller;
  if (auto controller = app.state.get<external_recorder::RecorderController>()) {
    std::weak_ptr<external_recorder::RecorderService> recorder = controller->service();
    weak_controller = controller;
    // Locks the recorder afresh on each call; a fence change that comes after the recorder service
    // has ended does nothing.
    ports.set_fence = [recorder](bool on) {
      if (auto s = recorder.lock()) on ? s->raise_firmware_fence() : s->lower_firmware_fence();
    };
    ports.device_view = [recorder]() -> Value {
      auto s = recorder.lock();
      return s ? firmware_upgrade::firmware_device_view(*s) : firmware_upgrade::no_recorder_device_view();
    };
    // Tells whether the service object still exists, not whether a device is connected.
    ports.recorder_running = [recorder] { return !recorder.expired(); };
    ports.claim_recorder = [recorder]() -> core::Result<std::shared_ptr<void>> {
      auto s = recorder.lock();
      if (!s) return core::fail("firmware_upgrade_device_unavailable", "firmware_upgrade_device_unavailable");
      auto claimed = TRY(s->begin_firmware_upgrade_operation());
      // The claim travels as an untyped pointer. A shared_ptr<void> made this way still destroys
      // it as a ClaimedOperation when the last copy goes.
      return std::shared_ptr<void>(std::make_shared<external_recorder::ClaimedOperation>(std::move(claimed)));
    };
    // A USB write reads the claim's cancel flag before it opens the recorder and at its first step.
    ports.operation_cancelled = [](const std::shared_ptr<void>& operation) {
      // The cast holds only for pointers that claim_recorder made. A null operation or a claim
      // without a cancel flag counts as not cancelled; a flag with any value but 0 counts as
      // cancelled.
      const auto* claimed = static_cast<const external_recorder::ClaimedOperation*>(operation.get());
      return claimed != nullptr && claimed->cancel && claimed->cancel->load() != 0;
    };
  }
  // The recorder's link slot, lent under its gate; an ended (or never started) controller lends
  // nothing, so a Bluetooth run answers the device as unavailable.
  const auto reach = [weak_controller]() -> std::optional<firmware_upgrade::RecorderReach> {
    // The strong reference lasts only while the reach is built. The callback inside locks again,
    // so if the controller ends in between, `work` is not run at all.
    auto c = weak_controller.lock();
    if (!c) return std::nullopt;
    return firmware_upgrade::RecorderReach{
        c->service(), [weak_controller](const firmware_upgrade::LinkSlotWork& work) {
          if (auto held = weak_controller.lock()) held->with_link(work);
        }};
  };
  // This port answers with an outcome, not a core::Result, so a missing recorder is reported in
  // its `result` member.
  ports.run_ble_transfer = [reach](firmware_upgrade::BleTransfer& transfer) {
    auto r = reach();
    if (!r) {
      firmware_upgrade::BleTransferOutcome none;
      none.result = core::fail("firmware_upgrade_device_unavailable", "firmware_upgrade_device_unavailable");
      return none;
    }
    return firmware_upgrade::run_ble_transfer(*r, transfer);
  };
  // Asks for the reach anew, so a controller that ended after the transfer is noticed here.
  ports.read_back_version = [reach](const firmware_upgrade::BleReadBack& request) -> core::Result<std::string> {
    auto r = reach();
    if (!r) return core::fail("firmware_upgrade_device_unavailable", "firmware_upgrade_device_unavailable");
    return firmware_upgrade::read_back_version(*r, request);
  };
  // `identity` is captured by copy because the ports live on in the service, after the caller's
  // reference may have ended.
  ports.inspect = [identity](const std::string& path, bool usb) {
    return firmware_upgrade::inspect_for_preflight(path, usb, identity);
  };
  ports.usb_call = [](std::string_view command, const Value& args) { return firmware_usb::usb_call(command, args); };
  ports.usb_status = [] { return firmware_usb::usb_status(); };
  ports.journal_event = [](std::string_view event, Value fields) {
    external_recorder::diagnostics::append_event(event, fields);
  };
  return ports;
}

}  // namespace

std::shared_ptr<firmware_upgrade::FirmwareUpgradeService> make_firmware_upgrade_service(
    app::App& app, const core::Result<std::filesystem::path>& data_dir, const firmware_upgrade::FirmwareIdentity& identity) {
  return firmware_upgrade::FirmwareUpgradeService::create(data_dir, identity, service_ports(app, identity));
}

// The action word must match exactly. A member of the wrong type counts as missing:
// select_transport with {"transport": 5} reaches the service as "", while preflight with the same
// body falls back to "ble".
R run_firmware_action(firmware_upgrade::FirmwareUpgradeService& service, std::string_view action, const Value& body) {
  if (action == "snapshot") return service.snapshot();
  if (action == "reset") return service.reset();
  if (action == "cancel") return service.cancel();
  if (action == "select_transport") return service.select_transport(body_text(body, "transport").value_or(""));
  if (action == "select_usb_device") return service.select_usb_device(body_text(body, "device_id").value_or(""));
  if (action == "preflight") {
    const auto path = body_text(body, "path");
    if (!path || core::unicode::is_blank(*path)) return core::fail("firmware_inspect_missing", "firmware_inspect_missing");
    return service.preflight(*path, body_text(body, "transport").value_or("ble"));
  }
  if (action == "start") return service.start(body);
  // Passed as an optional, so an absent key stays distinct from an empty one, unlike in the two
  // selections above.
  if (action == "verify") return service.verify(body_text(body, "binding_key"));
  if (action == "usb_authorize") return service.usb_authorize();
  return core::fail("Unknown firmware action");
}

// Call this after the recorder's controller is managed: the ports take the controller they find
// now, and as a second call returns early, a service made too soon stays without a recorder.
core::Status recover_firmware_upgrade_at_startup(app::App& app, const std::string& data_dir) {
  if (app.state.get<firmware_upgrade::FirmwareUpgradeService>()) return {};
  // A failure to find the data folder is not returned from here; it goes into the service's
  // creation inside the Result.
  const core::Result<std::filesystem::path> folder =
      data_dir.empty() ? core::paths::app_data_dir() : core::Result<std::filesystem::path>(data_dir);
  app.state.manage(make_firmware_upgrade_service(app, folder, firmware_upgrade::release_identity()));
  return {};
}

R run_firmware_command(app::App& app, std::string_view action, const Value& body) {
  auto service = app.state.get<firmware_upgrade::FirmwareUpgradeService>();
  if (!service) return core::fail("firmware_upgrade_device_unavailable", "firmware_upgrade_device_unavailable");
  return run_firmware_action(*service, action, body);
}

void install_firmware_upgrade_commands(app::App& app) {
  // The upgrade talks to the recorder over USB: it answers from the blocking pool.
  commands::handlers(app).voice_firmware_upgrade =
      commands::answer_blocking([](app::App& a, const app::CallArgs& args) -> R {
        // An action that is not a string becomes the empty word, which matches no action and ends
        // as "Unknown firmware action".
        const Value& action = core::json::member(args.values, "action");
        return run_firmware_command(a, action.is_string() ? action.get<std::string>() : std::string(),
                                    core::json::member(args.values, "body"));
      });
}

}  // namespace app_setup

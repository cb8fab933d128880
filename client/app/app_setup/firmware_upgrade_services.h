#pragma once
// The recorder's firmware upgrade in the program: the service restored from its recovery record at
// start-up, managed as state of the shell, and the `voice_firmware_upgrade` command's actions.
#include <filesystem>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace app {
struct App;
class ServiceRegistry;
}  // namespace app
namespace firmware_upgrade {
class FirmwareUpgradeService;
struct FirmwareIdentity;
}  // namespace firmware_upgrade

namespace app_setup {

// Installed with every registry, so the start-up step and the command find them by name.
void install_firmware_upgrade_services(app::ServiceRegistry& services);

// The service over the program's recorder service and USB library, restored from the recovery
// record in `data_dir`; packages are recognised with `identity` (the build's own values at start-up).
std::shared_ptr<firmware_upgrade::FirmwareUpgradeService> make_firmware_upgrade_service(
    app::App& app, const core::Result<std::filesystem::path>& data_dir, const firmware_upgrade::FirmwareIdentity& identity);

// The command's own part: the action word, the members it reads from `body` and the checks it
// makes, then the service's answer.
core::Result<core::json::Value> run_firmware_action(firmware_upgrade::FirmwareUpgradeService& service,
                                                    std::string_view action, const core::json::Value& body);

}  // namespace app_setup

#pragma once
// The recorder's firmware upgrade in the program: the service restored from its recovery record at
// start-up, managed as state of the shell, and the `voice_firmware_upgrade` command's actions.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace app {
struct App;
}  // namespace app
namespace firmware_upgrade {
class FirmwareUpgradeService;
struct FirmwareIdentity;
}  // namespace firmware_upgrade

namespace app_setup {

// `firmware_upgrade::recover_at_startup`: the service restored from the recovery record in
// `data_dir` (the program's data folder when empty) and managed in `app.state`, once.
core::Status recover_firmware_upgrade_at_startup(app::App& app, const std::string& data_dir = {});
// The `voice_firmware_upgrade` command's work over the managed service; fails
// "firmware_upgrade_device_unavailable" before the service was restored.
core::Result<core::json::Value> run_firmware_command(app::App& app, std::string_view action,
                                                     const core::json::Value& body);
// Fills the `voice_firmware_upgrade` command's handler; before the event loop.
void install_firmware_upgrade_commands(app::App& app);

// The service over the program's recorder service and USB library, restored from the recovery
// record in `data_dir`; packages are recognised with `identity` (the build's own values at start-up).
std::shared_ptr<firmware_upgrade::FirmwareUpgradeService> make_firmware_upgrade_service(
    app::App& app, const core::Result<std::filesystem::path>& data_dir, const firmware_upgrade::FirmwareIdentity& identity);

// The command's own part: the action word, the members it reads from `body` and the checks it
// makes, then the service's answer.
core::Result<core::json::Value> run_firmware_action(firmware_upgrade::FirmwareUpgradeService& service,
                                                    std::string_view action, const core::json::Value& body);

}  // namespace app_setup

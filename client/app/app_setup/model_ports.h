#pragma once
// The model modules' wiring over the application: the installers' ports, the model commands'
// ports and the commands' handlers.
// Services that appear only during set-up (the processing service) are looked up at each call.
#include <memory>

#include "app_runtime/model_commands.h"
#include "model_catalog/model_catalog.h"

namespace app {
struct App;
}

namespace app_setup {

model_catalog::InstallPorts make_model_install_ports(app::App& app);
// The application's installer ports: built on first use, kept in `app.state`. A caller holds the
// pointer for as long as it uses them, so a late call during teardown keeps them alive.
std::shared_ptr<const model_catalog::InstallPorts> model_ports(app::App& app);

app::ModelCommandPorts make_model_command_ports(app::App& app);
std::shared_ptr<const app::ModelCommandPorts> model_command_ports(app::App& app);

// Fills the model commands' handlers; runs once, before the event loop.
void install_model_commands(app::App& app);

}  // namespace app_setup

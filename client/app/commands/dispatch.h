#pragma once
// The command handler the shell calls for every request of the web front end.
#include "app_runtime/app.h"
#include "shell/shell.h"

namespace commands {

// True when `request.name` is one of the 58 commands: the request is then consumed and answered
// exactly once (here, in a synchronous wrapper, or later by its task). False for any other name:
// the request is left unanswered and the shell rejects it as unknown. Never throws.
bool dispatch_command(app::App& app, shell::CommandRequest request);

}  // namespace commands

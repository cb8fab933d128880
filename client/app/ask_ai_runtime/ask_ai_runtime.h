#pragma once
// The private language-model server children of this process: their start for one catalogue model
// (ProgramStartHost gives the program's surroundings), the registry that stops them all at quit
// (shutdown_all), the restart after a lost server and the running port for the status. A start
// blocks its caller; a watcher thread cancels it. It never installs a model or a runtime package.
#include "ask_ai_runtime/child_registry.h"
#include "ask_ai_runtime/program_host.h"
#include "ask_ai_runtime/running_server_port.h"
#include "ask_ai_runtime/runtime_restart.h"
#include "ask_ai_runtime/server_start.h"
#include "ask_ai_runtime/start_wrappers.h"

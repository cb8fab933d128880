#pragma once
// The program's entry, on the process's main thread: the worker modes first, the generated context
// on an 8 MiB-stack thread, the evaluation modes, the data directory, the single-instance lock
// (`mcp/instance.lock`) with the hand-over to a running instance over a private per-user Unix
// socket, the backend configuration resolved on a thread of its own, then the shell, the App and
// the event loop; it answers the exit status. What stops start-up is said on standard error and in
// a native dialog; the services are installed by app_runtime and started by app_setup.
#include "main_entry/entry.h"

#pragma once
// The web front end's 58 commands: their table (names, where each runs, the parameters read in
// order), the argument reading, the bodies it serves itself and the dispatcher the shell calls on
// the main thread for every page request. Inline and synchronous commands finish there, task
// commands move to the task runtime; each accepted request is answered once, an unknown name is
// left to the shell. Other commands reach their module only through CommandHandlers.
#include "commands/call_args.h"
#include "commands/command_table.h"
#include "commands/dispatch.h"
#include "commands/handlers.h"
#include "commands/voice_recording.h"

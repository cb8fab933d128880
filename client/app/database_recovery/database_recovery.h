#pragma once
// The user's answer to the dialog shown when the workspace database cannot be opened at start: at a
// custom location OK removes `workspace-location.json`, the one file it touches, and restarts;
// every other answer quits with status 1. The decision is journalled once, the flushes it is handed
// run with 2 s bounds, and the single-instance lock is closed before the restart or the exit. It
// runs on the main thread, where the dialog's answer arrives, and ends nothing itself: the restart
// and the exit go through RecoveryEffects (in the program, the shell's event loop).
#include "database_recovery/recovery_answer.h"

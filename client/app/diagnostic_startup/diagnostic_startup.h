#pragma once
// The diagnostics of start-up and quit: the process-wide quit state (generation, flags and the
// pending decision) with the journalled outcome of every quit request, and the buffer of up to
// 256 diagnostic events held until the diagnostic SDK is published. Any thread may call it; an
// event never waits on the buffer lock (what cannot be kept is counted). It writes no file (its
// records go through the journal), opens no SDK and never quits the program itself.
#include "diagnostic_startup/quit_decision.h"
#include "diagnostic_startup/startup_buffer.h"

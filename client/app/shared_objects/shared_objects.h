#pragma once
// The process-wide shared objects: the set-once roots (model storage, local model data), the
// locale slots, the capture-control outcomes, the Whisper download state, and the one
// "task-diagnostics" writer thread with its queue of 256 task events. Each is built on first use
// by whichever thread gets there and is safe to use from any thread; the slots live until the
// process ends and the writer is never destroyed. Callers of the writer only enqueue and never
// wait; a set-once root, once stored, is never replaced.
#include "shared_objects/diagnostics_writers.h"
#include "shared_objects/service_slots.h"

#pragma once
// The registry of the local model servers this run started, and the start-up sweep that stops
// those an earlier run left behind. Nothing is signalled unless pid, start time and executable all
// match the record; it never stops a process that is not one of ours.
#include "local_runtime_orphans/child_process_record.h"
#include "local_runtime_orphans/reaper.h"

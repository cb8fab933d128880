#pragma once
// Crash metadata: the running build's identity (image UUID from the ELF build-id, process start
// time) and the summary of an earlier run's crash reports, matched to the previous session and
// reduced to counters, fixed words, UUIDs, times and validated frames. It owns no files, state or
// threads: every call runs on its caller's thread. It only reads the crash spool and its raw
// folder: it never writes, moves or removes a report, and passes on no raw report, path or memory.
#include "crash_metadata/build_identity.h"
#include "crash_metadata/native_frame.h"
#include "crash_metadata/os_crashes.h"
#include "crash_metadata/stack_check.h"

#pragma once
// The local model servers' runtime: the capability gate and launch sizes, the installed runtime
// record, the runtime manifest's package choice, the shared speech server child on a loopback port
// (trusted only while our child owns it) and its output kept as counts only. Its calls block the
// caller; its reader threads belong to each child. It never downloads a package.
#include "local_ai_runtime/capability_gate.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/loopback_owner.h"
#include "local_ai_runtime/runtime_manifest.h"
#include "local_ai_runtime/runtime_output.h"
#include "local_ai_runtime/server_launch.h"
#include "local_ai_runtime/speech_runtime.h"
#include "local_ai_runtime/speech_runtime_host.h"

#pragma once
// The application handle App (shell, data folder, managed state, clock and the task runtime with
// its "app-task" workers and "app-blocking" pool), the managed service objects commands reach by
// type, native texts, the quit coordination and exit clean-up, and the services the entry installs.
// The entry makes one App on the main thread; commands reach it there and from task threads, the
// exit clean-up may run on its own thread. Its end stops the tasks before the managed objects go
// (newest first); it draws nothing itself: everything on screen goes through shell::Shell.
#include "app_runtime/analytics_services.h"
#include "app_runtime/app.h"
#include "app_runtime/bridge_services.h"
#include "app_runtime/built_services.h"
#include "app_runtime/diagnostics_commands.h"
#include "app_runtime/model_commands.h"
#include "app_runtime/native_text.h"
#include "app_runtime/quit_services.h"
#include "app_runtime/service_state.h"
#include "app_runtime/shell_event_emitter.h"
#include "app_runtime/speaker_model_services.h"
#include "app_runtime/task_runtime.h"

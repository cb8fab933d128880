#pragma once
// The generated application context (identity, windows, assets, permissions) and what it plugs
// into the program: the app and asset schemes, the page bridge, and the typed locale, start-up
// window and asset-scope calls behind the page's commands. Everything here runs before the event
// loop or on the thread that dispatches the page's commands; it never starts a thread of its own.
#include "app_context/application_context.h"
#include "app_context/context_services.h"

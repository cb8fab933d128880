#pragma once
// The set-up sequence and the wiring of every subsystem into the program: setup_application runs
// its steps once, in a fixed order, on the main thread in the shell's ready hook, and each install
// hands a module its ports, routes, command handlers and workspace hooks, filled once and only read
// afterwards. When the workspace database cannot be opened it shows the recovery dialog and starts
// nothing further. It owns the private MCP socket folder and the recorder worker's thread (joined
// when the application goes); windows and dialogs go only through shell::Shell.
#include "app_setup/cloud_index_install.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/firmware_upgrade_services.h"
#include "app_setup/location_dialogs.h"
#include "app_setup/media_probe.h"
#include "app_setup/memory_install.h"
#include "app_setup/model_ports.h"
#include "app_setup/page_launcher.h"
#include "app_setup/pdf_print.h"
#include "app_setup/pipeline_register.h"
#include "app_setup/processing_install.h"
#include "app_setup/recorder_service.h"
#include "app_setup/recorder_windows.h"
#include "app_setup/recording_merge_install.h"
#include "app_setup/router_wiring.h"
#include "app_setup/setup.h"
#include "app_setup/speaker_install.h"
#include "app_setup/startup_flags.h"
#include "app_setup/translation_install.h"
#include "app_setup/update_install.h"

#pragma once
// The platform layers below the program, each a library or program of its own folder: crash-core
// (the crash-report spool: capture, import, reconcile, listing, upload) and crash-helper (its
// command-line program); desktop-runtime (the backend client: runtime configuration, install
// identity, session and crash-upload tickets over one bounded request); download-core (resumable
// HTTPS downloads in byte ranges) and download-helper; update-helper-core and update-helper (the
// sealed update image verified, installed by exchange, relaunched); secret-store (the Secret
// Service store, no plain-text fallback). The libraries include only client/core and each other
// and block their caller until done; the helpers run as processes of their own, one job each.
#include "platform/crash-core/spool_import.h"
#include "platform/crash-core/spool_listing.h"
#include "platform/crash-core/spool_records.h"
#include "platform/desktop-runtime/backend_request.h"
#include "platform/desktop-runtime/crash_upload.h"
#include "platform/desktop-runtime/runtime_config.h"
#include "platform/desktop-runtime/runtime_install.h"
#include "platform/download-core/download_driver.h"
#include "platform/secret-store/secret_store.h"

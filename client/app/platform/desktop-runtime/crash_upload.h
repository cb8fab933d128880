#pragma once
// The backend side of crash-report upload: for each spooled report that may leave the machine, one
// ticket request, then the spool's own upload with that ticket. A ticket's addresses must be https
// and its header names and values free of CR, LF and NUL, checked before the report is sent.
#include <cstdint>

#include "core/error.h"
#include "runtime_config.h"
#include "runtime_install.h"
#include "spool_records.h"

namespace calbrest_desktop_runtime {

// The number of reports handled, or "{n} crash report(s) failed to upload" after trying them all.
core::Result<uint64_t> upload_pending(const RuntimeConfig& config, bool consent, const RequestOptions& options = {});

// Reports whose upload status is not "uploaded".
core::Result<uint64_t> pending_report_count(const RuntimeConfig& config);

// The addresses and headers of a ticket as the backend gave them, before anything is sent.
core::Status check_upload_ticket(const calbrest_crash_core::UploadTicket& ticket);

}  // namespace calbrest_desktop_runtime

#pragma once
// Sending one spooled report with a one-shot ticket. The report's upload policy and the user's
// consent decide whether it may leave the machine, a failed report waits out its back-off
// (1 min doubling to at most 6 h), the stored file (one plain name in the report folder, never a
// link) must still match its manifest, and every attempt is written to upload-state.json before
// anything is sent ("uploading") and after it ends ("uploaded" or "failed").
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "spool_records.h"

namespace calbrest_crash_core {

// https, or http to localhost, 127.0.0.1 or [::1]; else "crash upload URL is invalid" or
// "crash upload URL must use HTTPS".
core::Status validate_upload_url(std::string_view url);

// The back-off after a failed attempt that brought `attempts` to this count.
uint64_t retry_delay_ms(uint32_t attempts);

// "name: value" lines for the request: names must be tokens (sent in lower case), values free of
// control bytes other than tab.
core::Result<std::vector<std::string>> header_lines(const std::map<std::string, std::string>& headers);

// One PUT of the file (streamed) and, when the ticket names one, one POST of the manifest.
// `ca_file`: the trust store in place of the system's (the backend's test CA).
core::Status perform_upload(const std::filesystem::path& report_file, const CrashManifest& manifest,
                            const UploadTicket& ticket, const std::optional<std::filesystem::path>& ca_file = {});

core::Result<UploadResult> upload_report(const std::filesystem::path& spool, std::string_view report_id,
                                         UploadTicket ticket, bool consent_granted,
                                         const core::Clock& clock = core::real_clock(),
                                         const std::optional<std::filesystem::path>& ca_file = {});

}  // namespace calbrest_crash_core

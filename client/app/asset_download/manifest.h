#pragma once
// The runtime manifest download: one small JSON document fetched whole into memory, at most three
// guarded attempts, a size limit.
//
// The manifest chooses the server programs that the program later runs, so it is accepted only
// over HTTPS (plain HTTP only to a loopback host where the test build allows it) and only when its
// SHA-256 is one of the trusted manifest digests.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "core/error.h"

namespace asset_download {

inline constexpr uint64_t kMaxRuntimeManifestBytes = 524'288;
inline constexpr std::string_view kManifestNotHttps = "Runtime manifest must be fetched over HTTPS";
inline constexpr std::string_view kManifestNotPinned = "Runtime manifest does not match a trusted digest";

// The trusted digests: the built-in ones and those of the setting
// VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256 (comma-separated, lower-case hexadecimal).
std::set<std::string> trusted_runtime_manifest_digests();
// Test build: plain HTTP to 127.0.0.0/8 counts as secure.
void allow_loopback_http_manifest(bool on);

// The manifest's bytes exactly as received, or the error text. Must run on a plain worker thread.
core::Result<std::string> download_runtime_manifest_blocking(std::string_view url, std::string_view proxy_mode,
                                                             uint64_t max_size, std::string_view cancel_key);
// The download alone, without the transport and digest checks (the steps of the routine).
core::Result<std::string> download_runtime_manifest(std::string_view url, std::string_view proxy_mode,
                                                    uint64_t max_size, std::string_view cancel_key);

// "503 Service Unavailable".
std::string status_with_reason(long status);

}  // namespace asset_download

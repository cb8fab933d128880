#pragma once
// The backend's signed configuration snapshot and its last known good copy
// (`quarrix-config-lkg.json` in the application data directory).
//
// The signature is Ed25519 over the canonical JSON text of the other four members. The public key
// is a deployment value: callers pass it in (a PEM SubjectPublicKeyInfo block); none is built in.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/record.h"

namespace quarrix_config {

struct Snapshot {
  uint64_t revision = 0;
  std::string etag;        // sent back in "If-None-Match"
  std::string expires_at;  // RFC 3339
  std::map<std::string, core::json::Value> values;
  std::string signature;  // standard Base64 of a 64-byte Ed25519 signature

  static const core::json::Schema<Snapshot>& schema();
  static core::Result<Snapshot> from_json(std::string_view text);
  // Compact, members in declared order: the last known good file's form.
  std::string to_json() const;
};

inline constexpr const char* kTelemetryEnabledKey = "app.telemetry_enabled";
inline constexpr uint64_t kMaxSnapshotBytes = 65536;

// The text that is signed: canonical JSON of `etag`, `expires_at`, `revision` and `values`.
std::string signed_message(const Snapshot& snapshot);

// Standard Base64 (RFC 4648) with padding required and non-canonical trailing bits refused.
using core::decode_base64_strict;

// The 32-byte Ed25519 key of a PEM SubjectPublicKeyInfo block (RFC 8410), or nothing.
std::optional<std::vector<uint8_t>> ed25519_key_from_pem(std::string_view pem);

// The backend client's acceptance checks in order: revision not 0, etag and signature not blank,
// `values` only `app.telemetry_enabled` with a boolean, `expires_at` an RFC 3339 time (and after
// `now` when the expiry is checked), then the signature against `public_key_pem`.
bool verify_snapshot(const Snapshot& snapshot, bool check_expiry, std::string_view public_key_pem,
                     core::Clock::WallTime now);

// Writes the compact form atomically; false when it is above 65,536 bytes or the write failed (the
// previous file then stays whole).
bool write_last_known_good(const std::filesystem::path& path, const Snapshot& snapshot);

// The stored snapshot when it is a regular file (not a link) of at most 65,536 bytes that reads and
// verifies (without the expiry check).
std::optional<Snapshot> read_last_known_good(const std::filesystem::path& path, std::string_view public_key_pem);

}  // namespace quarrix_config

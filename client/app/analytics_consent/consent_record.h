#pragma once
// The user's analytics consent, `analytics-consent.json` in the application data directory.
// Read strictly: both members required, no other member allowed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace analytics {

inline constexpr const char* kConsentFileName = "analytics-consent.json";
inline constexpr uint32_t kAnalyticsPolicyVersion = 1;
inline constexpr uint64_t kMaxConsentBytes = 1024;

struct Consent {
  uint32_t policy_version = kAnalyticsPolicyVersion;
  bool enabled = false;

  static const core::json::Schema<Consent>& schema();
  static core::Result<Consent> from_json(std::string_view text);
  std::string to_json() const;
};

enum class ConsentFileState { Disabled, Enabled, Missing, Unusable };

// Nothing at the path (not following a link) is `Missing`; a link, a non-regular file, more than
// 1024 bytes, a read failure, an invalid record or a policy version other than 1 is `Unusable`.
ConsentFileState read_consent(const std::filesystem::path& path);

// Writes policy version 1 and `enabled` through the atomic file writer; any failure is
// "analytics_save_failed" and leaves the previous file whole.
core::Status save_consent(const std::filesystem::path& path, bool enabled);

}  // namespace analytics

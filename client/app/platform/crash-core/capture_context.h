#pragma once
// The crash capture context shared by the program and the crash helper: who the application is,
// where the crash-report spool lives, which bundle identifiers are its own and how uploads are
// allowed. Its JSON form is one compact object with the ten members in declaration order; readers
// match members by name and ignore unknown ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace calbrest_crash_core {

enum class UploadPolicy { Never, Ask, Always };
std::string_view upload_policy_text(UploadPolicy policy);
std::optional<UploadPolicy> parse_upload_policy(std::string_view text);

struct CaptureContext {
  uint32_t schema_version = 1;
  std::string app_id;
  std::string app_version;
  std::string environment;
  std::string platform;
  std::string architecture;
  std::filesystem::path spool_directory;
  std::optional<std::string> installation_id;
  std::vector<std::string> macos_bundle_ids;
  UploadPolicy upload_policy = UploadPolicy::Ask;

  bool operator==(const CaptureContext&) const = default;
  // Reading: the six texts and the spool are required, installationId optional, macosBundleIds
  // defaults to [] and uploadPolicy to "ask" (neither may be null).
  static const core::json::Schema<CaptureContext>& schema();
};

// The first failing check's message, in the fixed order: schema, the five texts, the spool
// folder, then each bundle identifier.
core::Status validate_context(const CaptureContext& context);

// "path contains invalid UTF-8 characters" for a spool folder that is not UTF-8.
core::Result<std::string> encode_context(const CaptureContext& context);
// The record reader's message ("missing field `spoolDirectory` at line 1 column 9", ...).
core::Result<CaptureContext> decode_context(std::string_view json_text);

// The stricter of two policies (never, then ask, then always).
UploadPolicy stricter_policy(UploadPolicy a, UploadPolicy b);

}  // namespace calbrest_crash_core

template <>
struct core::json::EnumNames<calbrest_crash_core::UploadPolicy> {
  static constexpr std::pair<calbrest_crash_core::UploadPolicy, std::string_view> names[] = {
      {calbrest_crash_core::UploadPolicy::Never, "never"},
      {calbrest_crash_core::UploadPolicy::Ask, "ask"},
      {calbrest_crash_core::UploadPolicy::Always, "always"}};
};

#include "capture_context.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/unicode.h"

namespace calbrest_crash_core {
namespace {

bool has_control_character(std::string_view text) {
  for (char32_t c : core::unicode::decode_utf8(text))
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  return false;
}

// Rule T (limit 128, inclusive) and rule B (limit 256, exclusive) share the shape.
bool text_ok(std::string_view text, size_t max_bytes) {
  return !core::unicode::is_blank(text) && text.size() <= max_bytes && !has_control_character(text);
}

}  // namespace

std::string_view upload_policy_text(UploadPolicy policy) {
  static constexpr std::array<std::string_view, 3> kTexts{"never", "ask", "always"};
  return kTexts[static_cast<size_t>(policy)];
}

std::optional<UploadPolicy> parse_upload_policy(std::string_view text) {
  for (auto p : {UploadPolicy::Never, UploadPolicy::Ask, UploadPolicy::Always})
    if (upload_policy_text(p) == text) return p;
  return std::nullopt;
}

core::Status validate_context(const CaptureContext& c) {
  if (c.schema_version != 1) return core::fail("unsupported crash capture context schema");
  const std::pair<const char*, const std::string*> texts[] = {{"appId", &c.app_id},
                                                              {"appVersion", &c.app_version},
                                                              {"environment", &c.environment},
                                                              {"platform", &c.platform},
                                                              {"architecture", &c.architecture}};
  for (const auto& [name, value] : texts)
    if (!text_ok(*value, 128)) return core::fail(std::string("crash capture ") + name + " is invalid");
  if (c.spool_directory.empty()) return core::fail("crash spool directory is required");
  for (const auto& id : c.macos_bundle_ids)
    if (!text_ok(id, 255)) return core::fail("macOS bundle ID is invalid");
  return {};
}

core::Result<std::string> encode_context(const CaptureContext& c) {
  const std::string spool = c.spool_directory.string();
  if (!core::unicode::is_valid_utf8(spool)) return core::fail("path contains invalid UTF-8 characters");
  nlohmann::ordered_json j;
  j["schemaVersion"] = c.schema_version;
  j["appId"] = c.app_id;
  j["appVersion"] = c.app_version;
  j["environment"] = c.environment;
  j["platform"] = c.platform;
  j["architecture"] = c.architecture;
  j["spoolDirectory"] = spool;
  j["installationId"] = c.installation_id ? nlohmann::ordered_json(*c.installation_id) : nlohmann::ordered_json(nullptr);
  j["macosBundleIds"] = nlohmann::ordered_json::array();
  for (const auto& id : c.macos_bundle_ids) j["macosBundleIds"].push_back(id);
  j["uploadPolicy"] = std::string(upload_policy_text(c.upload_policy));
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

core::Result<CaptureContext> decode_context(std::string_view text) {
  const auto parsed = TRY(core::json::parse(text));
  if (!parsed.is_object()) return core::fail("crash capture context must be an object");
  CaptureContext c;
  auto str = [&](const char* key, std::string& out) -> core::Status {
    auto it = parsed.find(key);
    if (it == parsed.end() || !it->is_string()) return core::fail(std::string("crash capture ") + key + " is invalid");
    out = it->get<std::string>();
    return {};
  };
  auto v = parsed.find("schemaVersion");
  if (v == parsed.end() || !v->is_number_unsigned() || v->get<uint64_t>() > UINT32_MAX)
    return core::fail("unsupported crash capture context schema");
  c.schema_version = static_cast<uint32_t>(v->get<uint64_t>());
  TRY(str("appId", c.app_id));
  TRY(str("appVersion", c.app_version));
  TRY(str("environment", c.environment));
  TRY(str("platform", c.platform));
  TRY(str("architecture", c.architecture));
  std::string spool;
  if (!str("spoolDirectory", spool)) return core::fail("crash spool directory is required");
  c.spool_directory = spool;
  if (auto id = parsed.find("installationId"); id != parsed.end() && id->is_string()) c.installation_id = id->get<std::string>();
  if (auto ids = parsed.find("macosBundleIds"); ids != parsed.end()) {
    if (!ids->is_array()) return core::fail("macOS bundle ID is invalid");
    for (const auto& e : *ids) {
      if (!e.is_string()) return core::fail("macOS bundle ID is invalid");
      c.macos_bundle_ids.push_back(e.get<std::string>());
    }
  }
  auto policy = parsed.find("uploadPolicy");
  if (policy == parsed.end() || !policy->is_string() || !parse_upload_policy(policy->get<std::string>()))
    return core::fail("crash capture uploadPolicy is invalid");
  c.upload_policy = *parse_upload_policy(policy->get<std::string>());
  return c;
}

}  // namespace calbrest_crash_core

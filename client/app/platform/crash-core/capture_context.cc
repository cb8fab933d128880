/*
 * Checks a capture context and turns it into JSON text and back. Writing goes through a hand-built
 * ordered object, reading through a record schema, so a new member has to be added to both.
 * Reading and writing do not apply the validation rules; callers run those separately. The upload
 * policy's numeric order carries meaning here, both for its texts and for choosing the stricter
 * value.
 */
#include "capture_context.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "core/unicode.h"

namespace calbrest_crash_core {
namespace {

// Finds C0 controls, DEL and C1 controls. It compares decoded characters, not bytes: "À" is stored
// as C3 80, and its second byte would otherwise pass for a C1 control.
bool has_control_character(std::string_view text) {
  for (char32_t c : core::unicode::decode_utf8(text))
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  return false;
}

// Rule T (limit 128, inclusive) and rule B (limit 256, exclusive) share the shape.
bool text_ok(std::string_view text, size_t max_bytes) {
  // The limit counts bytes: 64 two-byte characters make 128 and pass a limit of 128, 65 do not.
  return !core::unicode::is_blank(text) && text.size() <= max_bytes && !has_control_character(text);
}

}  // namespace

std::string_view upload_policy_text(UploadPolicy policy) {
  // Indexed by the enum's value, so the order must match the declaration, and the argument must be
  // one of the three enumerators.
  static constexpr std::array<std::string_view, 3> kTexts{"never", "ask", "always"};
  return kTexts[static_cast<size_t>(policy)];
}

// Compares exactly, so "Ask" with a capital gives nullopt.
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
  // An empty list passes; it just means that no bundle is the application's own.
  for (const auto& id : c.macos_bundle_ids)
    if (!text_ok(id, 255)) return core::fail("bundle ID is invalid");
  return {};
}

core::Result<std::string> encode_context(const CaptureContext& c) {
  const std::string spool = c.spool_directory.string();
  // The dump below replaces invalid bytes instead of failing, which would silently turn the spool
  // path into another path. Hence the check beforehand.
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
  // Created explicitly so that an empty list is written as []; without it the member would be
  // missing, as the loop would never touch it.
  j["macosBundleIds"] = nlohmann::ordered_json::array();
  for (const auto& id : c.macos_bundle_ids) j["macosBundleIds"].push_back(id);
  j["uploadPolicy"] = std::string(upload_policy_text(c.upload_policy));
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

const core::json::Schema<CaptureContext>& CaptureContext::schema() {
  namespace j = core::json;
  // Built on the first call and shared by later ones.
  static const auto s = j::Schema<CaptureContext>("CaptureContext")
                            .field(j::required("schemaVersion", &CaptureContext::schema_version))
                            .field(j::required("appId", &CaptureContext::app_id))
                            .field(j::required("appVersion", &CaptureContext::app_version))
                            .field(j::required("environment", &CaptureContext::environment))
                            .field(j::required("platform", &CaptureContext::platform))
                            .field(j::required("architecture", &CaptureContext::architecture))
                            .field(j::required("spoolDirectory", &CaptureContext::spool_directory))
                            .field(j::optional("installationId", &CaptureContext::installation_id))
                            .field(j::defaulted("macosBundleIds", &CaptureContext::macos_bundle_ids))
                            .field(j::defaulted("uploadPolicy", &CaptureContext::upload_policy, UploadPolicy::Ask));
  return s;
}

core::Result<CaptureContext> decode_context(std::string_view text) { return core::json::from_text<CaptureContext>(text); }

UploadPolicy stricter_policy(UploadPolicy a, UploadPolicy b) {
  // Relies on Never, Ask, Always being declared from strict to loose: Always and Ask give Ask.
  return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

}  // namespace calbrest_crash_core

/*
 * Turns the consent file into one of four states and writes it back. Reading goes through a
 * size-limited file read, then the strict schema, then the policy version check, and a failure at
 * any step gives a state instead of an error. Saving builds a fresh record and hands its text to
 * the atomic writer.
 */
#include "analytics_consent/consent_record.h"

#include "shared/small_file.h"
#include "updates/update_files.h"

namespace analytics {

namespace cj = core::json;

namespace {

// Whatever the record holds, the file always names the policy of this version.
cj::Field<Consent> policy_version_field() {
  auto f = cj::required("policy_version", &Consent::policy_version);
  // Ignores the record's own value: a record read with version 2 is written back with 1.
  f.write = [](const Consent&) -> std::optional<cj::Ordered> { return cj::Ordered(uint64_t{kAnalyticsPolicyVersion}); };
  return f;
}

}  // namespace

const cj::Schema<Consent>& Consent::schema() {
  static const auto s = cj::Schema<Consent>("Consent")
                            .field(policy_version_field())
                            .field(cj::required("enabled", &Consent::enabled))
                            .unknown(cj::UnknownMembers::Refuse);
  return s;
}
core::Result<Consent> Consent::from_json(std::string_view text) { return cj::from_text<Consent>(text); }
std::string Consent::to_json() const { return cj::to_text(*this); }

ConsentFileState read_consent(const std::filesystem::path& path) {
  auto text = shared::read_small_regular_file(path, {.max_bytes = kMaxConsentBytes});
  if (!text) {
    return text.error().kind == shared::SmallFileFailure::Missing ? ConsentFileState::Missing
                                                                   : ConsentFileState::Unusable;
  }
  auto consent = Consent::from_json(*text);
  // The schema accepts other versions, so consent given to another policy is turned away here.
  if (!consent || consent->policy_version != kAnalyticsPolicyVersion) return ConsentFileState::Unusable;
  return consent->enabled ? ConsentFileState::Enabled : ConsentFileState::Disabled;
}

core::Status save_consent(const std::filesystem::path& path, bool enabled) {
  const Consent consent{kAnalyticsPolicyVersion, enabled};
  if (!updates::write_update_file_atomic(path, consent.to_json())) {
    return core::fail("analytics_save_failed", "analytics_save_failed");
  }
  return {};
}

}  // namespace analytics

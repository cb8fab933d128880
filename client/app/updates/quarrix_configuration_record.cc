/*
 * Ties the JSON member names of the client configuration to the fields of its record, such as
 * "baseUrl" to base_url, and leaves the parsing to the shared record code.
 */
#include "updates/quarrix_configuration_record.h"

namespace updates {

namespace cj = core::json;

const cj::Schema<QuarrixConfiguration>& QuarrixConfiguration::schema() {
  // Built once at the first call, even when threads race for it, so the returned reference stays
  // valid between calls.
  static const auto s =
      cj::Schema<QuarrixConfiguration>("QuarrixConfiguration")
          .field(cj::required("baseUrl", &QuarrixConfiguration::base_url))
          .field(cj::required("appId", &QuarrixConfiguration::app_id))
          .field(cj::required("channel", &QuarrixConfiguration::channel))
          .field(cj::required("crashUploadPolicy", &QuarrixConfiguration::crash_upload_policy))
          .field(cj::required("telemetryEnabled", &QuarrixConfiguration::telemetry_enabled))
          .unknown(cj::UnknownMembers::Refuse)
          .allow_array_form();
  return s;
}

core::Result<QuarrixConfiguration> QuarrixConfiguration::from_json(std::string_view text) {
  return cj::from_text<QuarrixConfiguration>(text);
}

}  // namespace updates

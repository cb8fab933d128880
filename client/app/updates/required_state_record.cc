/*
 * Converts the required-update record to and from JSON through one schema with three mandatory and
 * two optional members. It covers only the shape; the rules between the versions are checked by
 * required_state_is_valid.
 */
#include "updates/required_state_record.h"

namespace updates {

namespace cj = core::json;

const cj::Schema<RequiredState>& RequiredState::schema() {
  // load_required_state lists the same five names and drops others before parsing, so a member
  // added or renamed here must change there too.
  static const auto s = cj::Schema<RequiredState>("RequiredState")
                            .field(cj::required("schema_version", &RequiredState::schema_version))
                            .field(cj::required("required", &RequiredState::required))
                            .field(cj::required("source_version", &RequiredState::source_version))
                            .field(cj::optional("target_version", &RequiredState::target_version))
                            .field(cj::optional("release_id", &RequiredState::release_id))
                            .unknown(cj::UnknownMembers::Refuse)
                            .allow_array_form();
  return s;
}

core::Result<RequiredState> RequiredState::from_json(std::string_view text) {
  return cj::from_text<RequiredState>(text);
}

std::string RequiredState::to_json() const { return cj::to_text(*this); }

}  // namespace updates

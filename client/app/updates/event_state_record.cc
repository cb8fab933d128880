#include "updates/event_state_record.h"

namespace updates {

namespace cj = core::json;

const cj::Schema<EventState>& EventState::schema() {
  static const auto s = cj::Schema<EventState>("EventState")
                            .field(cj::required("schema_version", &EventState::schema_version))
                            .field(cj::optional("release_id", &EventState::release_id))
                            .field(cj::required("from_version", &EventState::from_version))
                            .field(cj::required("to_version", &EventState::to_version))
                            .field(cj::defaulted("events", &EventState::events))
                            .field(cj::defaulted("pending", &EventState::pending))
                            .unknown(cj::UnknownMembers::Refuse)
                            .allow_array_form();
  return s;
}

core::Result<EventState> EventState::from_json(std::string_view text) { return cj::from_text<EventState>(text); }

std::string EventState::to_json() const { return cj::to_text(*this); }

}  // namespace updates

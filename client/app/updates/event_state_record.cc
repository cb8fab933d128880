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

EventState event_state_for_release(const std::optional<EventState>& stored, const EventAssociation& association) {
  EventState next;
  if (stored) {
    const EventAssociation own{stored->release_id, stored->from_version, stored->to_version};
    if (own == association) next.events = stored->events;
    for (PendingEvent p : stored->pending) {
      if (!p.association) p.association = own;
      next.pending.push_back(std::move(p));
    }
  }
  next.release_id = association.release_id;
  next.from_version = association.from_version;
  next.to_version = association.to_version;
  return next;
}

}  // namespace updates

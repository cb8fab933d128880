#pragma once
// The lifecycle events of one update, from one version to another, kept in
// `quarrix-event-v1.json` of the `updates` folder. Unknown members are refused; `events` and
// `pending` may be absent (all flags false, no pending events) but not null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "updates/update_records.h"

namespace updates {

inline constexpr std::string_view kEventStateFileName = "quarrix-event-v1.json";

struct EventState {
  uint32_t schema_version = 1;
  std::optional<std::string> release_id;
  std::string from_version;
  std::string to_version;
  SentEvents events;
  std::vector<PendingEvent> pending;

  static const core::json::Schema<EventState>& schema();
  static core::Result<EventState> from_json(std::string_view text);
  // One compact object; `events` nested as an object and `pending` as an array.
  std::string to_json() const;
};

// The event state of the release `association`: the sent flags of `stored` when it is of the same
// release (else none sent), and its pending events in order, each keeping the release it was
// recorded for (one without an association gets `stored`'s).
EventState event_state_for_release(const std::optional<EventState>& stored, const EventAssociation& association);

}  // namespace updates

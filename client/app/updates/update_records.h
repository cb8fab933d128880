#pragma once
// Records of the updates service: the helper's update state as the main program reads it, the
// user's update preferences, and the reporting state of the update lifecycle events.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace updates {

// The update helper's state file, read only (the helper writes it). Unknown members are skipped.
struct State {
  std::string state;
  std::string current_version;
  std::string target_version;
  uint64_t received_bytes = 0;
  std::optional<uint64_t> total_bytes;
  std::optional<double> progress;
  std::optional<std::string> error;

  static const core::json::Schema<State>& schema();
  static core::Result<State> from_json(std::string_view text);
};

// The helper's state names that the updates service follows ("idle" is not one of them).
bool is_followed_helper_state(std::string_view state);

// `preferences-v1.json`; written compactly with every member.
struct UpdatePreferences {
  uint32_t schema_version = 1;
  bool auto_update_enabled = false;
  std::vector<std::string> prompted_versions;

  static const core::json::Schema<UpdatePreferences>& schema();
  static core::Result<UpdatePreferences> from_json(std::string_view text);
  std::string to_json() const;
};

// Which lifecycle events were already reported for the update in hand.
struct SentEvents {
  bool offered = false;
  bool download_started = false;
  bool downloaded = false;
  bool verified = false;
  bool install_started = false;
  bool succeeded = false;
  bool failed = false;
  bool rollback = false;

  static const core::json::Schema<SentEvents>& schema();
  static core::Result<SentEvents> from_json(std::string_view text);
  std::string to_json() const;
  bool operator==(const SentEvents&) const = default;
};

// The release a lifecycle event belongs to. Unknown members are refused.
struct EventAssociation {
  std::optional<std::string> release_id;
  std::string from_version;
  std::string to_version;

  static const core::json::Schema<EventAssociation>& schema();
  static core::Result<EventAssociation> from_json(std::string_view text);
  bool operator==(const EventAssociation&) const = default;
};

// One lifecycle event waiting to be reported. Unknown members are refused. Written with
// `error_code` as null when absent and without `association` when there is none.
struct PendingEvent {
  std::string event;
  std::optional<std::string> error_code;
  std::optional<EventAssociation> association;

  static const core::json::Schema<PendingEvent>& schema();
  static core::Result<PendingEvent> from_json(std::string_view text);
  std::string to_json() const;
};

}  // namespace updates

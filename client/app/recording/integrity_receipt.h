#pragma once
// Small records of a recording session: the capture-integrity receipt stored in the workspace
// database, the capture controls it carries, and a meeting application associated with a recording.
//
// All three skip unknown members on reading. The reader checks types only; whether a receipt is
// valid for a session is `receipt_valid_for`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace recording {

// Capture controls in force for a session.
struct Controls {
  std::string microphone;
  bool microphone_muted = false;
  bool system_audio = false;
  std::string output;

  static const core::json::Schema<Controls>& schema();
  static core::Result<Controls> from_json(std::string_view text);
  std::string to_json() const;  // compact
};

struct Receipt {
  uint32_t version = 1;
  std::string session_id;
  std::string reason;        // "", "device_route_changed", "playback_route_change", "playback_change_unconfirmed"
  std::string operation_id;  // the operation that last changed the receipt
  std::string outcome;       // "", "pending", "prepared", "rejected", "confirmed", "unchanged", "unconfirmed"
  std::optional<Controls> controls;  // written as null when none

  static const core::json::Schema<Receipt>& schema();
  static core::Result<Receipt> from_json(std::string_view text);
  // Compact, all six members always present (the database payload).
  std::string to_json() const;
};

// True when a stored receipt may stand for `session_id`: layout 1, the same session, known reason
// and outcome texts, and controls (when present) naming devices of 1 to 1,024 bytes without NUL.
bool receipt_valid_for(const Receipt& receipt, std::string_view session_id);

// A meeting application associated with a recording.
struct Association {
  std::string key;       // meeting-application key, e.g. "zoom"
  std::string instance;  // the observed running instance

  static const core::json::Schema<Association>& schema();
  static core::Result<Association> from_json(std::string_view text);

  bool operator==(const Association&) const = default;
};

}  // namespace recording

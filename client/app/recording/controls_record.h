#pragma once
// The capture controls in force for a recording: the `controls` member of its integrity record
// (kind "recording_integrity" in the workspace's `records` table). All four members are required
// and none may be null; unknown members are skipped.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace recording::integrity {

struct Controls {
  std::string microphone;  // the microphone input, as the recording session names it
  bool microphone_muted = false;
  bool system_audio = false;
  std::string output;  // the audio output, as the recording session names it

  bool operator==(const Controls&) const = default;

  static const core::json::Schema<Controls>& schema();
  static core::Result<Controls> from_json(std::string_view text);
  // One compact object: `microphone`, `microphone_muted`, `system_audio`, `output`.
  std::string to_json() const;
};

}  // namespace recording::integrity

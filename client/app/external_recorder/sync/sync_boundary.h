#pragma once
// What automatic sync may take on its own: recordings the confirmed recorder made after the
// device's boundary (the moment automatic sync was switched on), judged by the capture time in
// each file name against the recorder's own clock. A recording made earlier stays manual; one
// whose start cannot be estimated is counted as unverifiable and left for the user.
//
// Also the sync activity value the live state shows, and the two setters of a device record
// whose effect depends on the value before.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "external_recorder/transport/device_file.h"

namespace external_recorder::sync {

inline constexpr int64_t kClockReadingMaxAgeMs = 15'000;
inline constexpr int64_t kNameBehindClockMaxMs = 157'680'000'000;  // 1,825 days
inline constexpr int64_t kBoundaryMarginMs = 2'000;
inline constexpr const char* kIncompleteMetadataNotice =
    "Automatic import needs complete size/duration metadata. Select recordings manually when metadata is unavailable.";
inline constexpr const char* kAutoSyncEnabledText =
    "Automatic sync now covers recordings estimated to start after this moment, using filename time and the recorder "
    "clock. Earlier or unverifiable recordings stay manual.";

// {state, message, at}: `at` in Unix milliseconds on `clock`.
core::json::Value sync_activity_value(std::string_view state, core::json::Value message,
                                      const core::Clock& clock = core::real_clock());
int64_t now_millis(const core::Clock& clock = core::real_clock());

// "Syncing 1 new recording automatically." / "Syncing N new recordings automatically."
std::string catching_up_message(size_t count);
// The message for recordings that could not be judged against the boundary.
std::string unverifiable_message(size_t count);
// "Allowed N recording(s) for automatic sync." / "Excluded N recording(s) from automatic sync."
std::string selection_message(bool allow, size_t count);

// Writes `auto_sync`; switching it from off to on starts a new boundary at `now_ms` (true then).
bool set_auto_sync(core::json::Value& record, bool wanted, int64_t now_ms);
// Copies, sets or (keep: none) carries over the source's `auto_summarize`.
void set_auto_summarize(const core::json::Value& source, core::json::Value& target, std::optional<bool> value);

// The one date and time of day written in a recorder file name or clock reply, as UTC wall-clock
// milliseconds; none when the text holds none, or more than one.
std::optional<int64_t> parse_recorder_timestamp(std::string_view text);

// The recorder's clock as read for one poll.
struct ClockReading {
  bool valid = false;
  int64_t recorder_ms = 0;      // the recorder's own clock
  int64_t local_midpoint_ms = 0;  // local time halfway between the query and its reply
};

enum class BoundaryVerdict : uint8_t { Candidate, BeforeBoundary, Unverifiable };

// One file name against the boundary; `started_ms` is when the selection began.
BoundaryVerdict judge_against_boundary(std::string_view file_name, bool policy_in_force,
                                       std::optional<int64_t> boundary_ms, const ClockReading& clock,
                                       int64_t started_ms);

}  // namespace external_recorder::sync

#pragma once
// The capture date and time a recorder writes into a file name, for ordering its fragments into
// conversations. Read as UTC wall-clock time; a name with only a date gives midnight and says so.
#include <cstdint>
#include <optional>
#include <string_view>

namespace external_recorder::reconstruction {

struct FragmentCaptureTime {
  const char* source = "filename";
  int64_t seconds = 0;  // Unix seconds of the written wall-clock time
  bool has_time_of_day = false;
  bool operator==(const FragmentCaptureTime& o) const {
    return seconds == o.seconds && has_time_of_day == o.has_time_of_day;
  }
};

// The first of four name forms (dashed date and time, fourteen digits, twelve digits, date only)
// whose year lies in 2000..2100 decides; an impossible date or time then gives none.
std::optional<FragmentCaptureTime> capture_time_from_filename(std::string_view name);

}  // namespace external_recorder::reconstruction

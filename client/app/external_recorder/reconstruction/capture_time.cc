/*
 * Turns a recorder's file name into a capture time by trying a table of regular expressions in
 * order. The first form that matches with a plausible year settles the result, and its groups
 * become seconds counted from 1970 with no time zone applied. It keeps no state between calls.
 */
#include "external_recorder/reconstruction/capture_time.h"

#include <charconv>
#include <chrono>
#include <regex>
#include <vector>

namespace external_recorder::reconstruction {

namespace {

struct CaptureNameForm {
  const char* pattern;
  bool has_time_of_day;
};

// Order matters because looser forms also match fuller names. "20240305_140709" fits the third
// form too, which would drop the 09 seconds, and the last form would find just the date in
// "2024-03-05 14-07-09".
constexpr CaptureNameForm kCaptureNameForms[] = {
    {R"((\d{4})-(\d{2})-(\d{2})[ T_]+(\d{2})[-:.]?(\d{2})(?:[-:.]?(\d{2}))?)", true},
    {R"((\d{4})(\d{2})(\d{2})[ T_]*(\d{2})(\d{2})(\d{2}))", true},
    {R"((\d{4})(\d{2})(\d{2})[ T_]+(\d{2})(\d{2}))", false},
    {R"((\d{4})[-_.](\d{2})[-_.](\d{2}))", false},
};

// A group that did not take part (or that the form lacks) counts as 0.
int64_t capture_group_value(const std::cmatch& m, size_t group) {
  if (group >= m.size() || !m[group].matched) return 0;
  int64_t v = 0;
  std::from_chars(m[group].first, m[group].second, v);
  return v;
}

}  // namespace

std::optional<FragmentCaptureTime> capture_time_from_filename(std::string_view name) {
  for (const CaptureNameForm& form : kCaptureNameForms) {
    std::regex pattern;
    try {
      pattern = std::regex(form.pattern);
    } catch (const std::regex_error&) {
      continue;
    }
    std::cmatch m;
    if (!std::regex_search(name.data(), name.data() + name.size(), m, pattern)) continue;
    const int64_t year = capture_group_value(m, 1);
    if (year < 2000 || year > 2100) continue;
    // This form decides, valid or not.
    const int64_t month = capture_group_value(m, 2), day = capture_group_value(m, 3);
    const int64_t hour = capture_group_value(m, 4), minute = capture_group_value(m, 5),
                  second = capture_group_value(m, 6);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const std::chrono::year_month_day date{std::chrono::year{static_cast<int>(year)}, std::chrono::month{static_cast<unsigned>(month)},
                              std::chrono::day{static_cast<unsigned>(day)}};
    // Catches days that pass the range check but don't exist in that month, such as 2023-02-30.
    if (!date.ok()) return std::nullopt;
    const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
    // "2024-03-05 14-07-09" gives day 19787, so 19787 * 86400 + 50829 = 1709647629.
    return FragmentCaptureTime{"filename", days * 86'400 + hour * 3'600 + minute * 60 + second, form.has_time_of_day};
  }
  return std::nullopt;
}

}  // namespace external_recorder::reconstruction

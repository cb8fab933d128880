#pragma once
// RFC 3339 time stamps in the one text form every record uses: UTC with "+00:00", a fraction only
// when not zero (3, 6 or 9 digits).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace core {

using SysNanos = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

std::string format_rfc3339(SysNanos t);
std::string now_rfc3339(const Clock& clock = real_clock());

// Accepts "Z", "z" or a numeric offset, "T", "t" or a space between date and time, and any number
// of fraction digits (beyond 9 truncated). The result is in UTC.
Result<SysNanos> parse_rfc3339(std::string_view text);

int64_t unix_millis(const Clock& clock = real_clock());
int64_t to_unix_millis(SysNanos t);

}  // namespace core

// The workspace's name for the time stamp text.
using core::now_rfc3339;

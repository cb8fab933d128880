#include "core/time.h"

#include <fmt/format.h>

#include <cstdint>

namespace core {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return at_end() ? '\0' : text_[pos_]; }

  bool digits(size_t count, int& out) {
    if (text_.size() - pos_ < count) return false;
    int value = 0;
    for (size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  bool literal(char c) {
    if (peek() != c || at_end()) return false;
    ++pos_;
    return true;
  }

  bool one_of(std::string_view set) {
    if (at_end() || set.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }

  // Any number of digits, at least one; digits past the ninth are dropped.
  bool fraction(int64_t& nanos) {
    size_t count = 0;
    int64_t value = 0;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (count < 9) value = value * 10 + (text_[pos_] - '0');
      ++count;
      ++pos_;
    }
    if (count == 0) return false;
    for (size_t i = count; i < 9; ++i) value *= 10;
    nanos = value;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

bool valid_date(int y, int m, int d) {
  const auto ymd =
      std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  return ymd.ok();
}

}  // namespace

std::string format_rfc3339(SysNanos t) {
  // Split the nanosecond count itself: the start of the first representable day lies before the
  // earliest representable instant, so converting a day back to nanoseconds would overflow.
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  constexpr int64_t kSecondsPerDay = 86'400;
  const int64_t count = t.time_since_epoch().count();
  int64_t all_secs = count / kNanosPerSecond;
  int64_t frac = count % kNanosPerSecond;
  if (frac < 0) {
    frac += kNanosPerSecond;
    --all_secs;
  }
  int64_t day_number = all_secs / kSecondsPerDay;
  int64_t s = all_secs % kSecondsPerDay;
  if (s < 0) {
    s += kSecondsPerDay;
    --day_number;
  }
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days(day_number))};

  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                s / 3600, s / 60 % 60, s % 60);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03d}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06d}", frac / 1'000);
    } else {
      out += fmt::format(".{:09d}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_rfc3339(const Clock& clock) {
  return format_rfc3339(std::chrono::time_point_cast<nanoseconds>(clock.wall_now()));
}

Result<SysNanos> parse_rfc3339(std::string_view text) {
  auto invalid = [&] { return fail(fmt::format("invalid RFC 3339 time stamp: {}", text)); };

  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t frac = 0;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') || !r.digits(2, day)) {
    return invalid();
  }
  if (!r.one_of("Tt ")) return invalid();
  if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') ||
      !r.digits(2, second)) {
    return invalid();
  }
  if (r.literal('.') && !r.fraction(frac)) return invalid();

  int offset_minutes = 0;
  if (!r.one_of("Zz")) {
    const char sign = r.peek();
    if (!r.one_of("+-")) return invalid();
    int off_h = 0, off_m = 0;
    if (!r.digits(2, off_h) || !r.literal(':') || !r.digits(2, off_m)) return invalid();
    if (off_h > 23 || off_m > 59) return invalid();
    offset_minutes = (off_h * 60 + off_m) * (sign == '-' ? -1 : 1);
  }
  if (!r.at_end()) return invalid();

  // A leap second (:60) has no place in a count of seconds since the epoch, so it is refused rather
  // than silently moved to another instant.
  if (!valid_date(year, month, day) || hour > 23 || minute > 59 || second > 59) return invalid();

  const auto date = std::chrono::sys_days(
      std::chrono::year_month_day{std::chrono::year{year}, std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))});
  const int64_t secs = static_cast<int64_t>(date.time_since_epoch().count()) * 86'400 + hour * 3600 +
                       minute * 60 + second - int64_t{offset_minutes} * 60;
  // The result counts nanoseconds in 64 bits (1677-09-21T00:12:43.145224192Z to
  // 2262-04-11T23:47:16.854775807Z); anything outside is refused. Before 1970 with a fraction the
  // whole seconds alone can lie outside while the instant does not, so those count from the next
  // second back.
  int64_t nanos = 0;
  const bool from_next = secs < 0 && frac > 0;
  if (__builtin_mul_overflow(from_next ? secs + 1 : secs, int64_t{1'000'000'000}, &nanos) ||
      __builtin_add_overflow(nanos, from_next ? frac - 1'000'000'000 : frac, &nanos)) {
    return invalid();
  }
  return SysNanos(nanoseconds(nanos));
}

int64_t unix_millis(const Clock& clock) {
  return to_unix_millis(std::chrono::time_point_cast<nanoseconds>(clock.wall_now()));
}

int64_t to_unix_millis(SysNanos t) { return floor<std::chrono::milliseconds>(t.time_since_epoch()).count(); }

}  // namespace core

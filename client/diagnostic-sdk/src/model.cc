/*
 * Holds the stateless helpers that give reports their common text forms: trigger names, device and
 * build records, identifiers, device slugs, times and redacted content. Redaction runs in layers:
 * scrub_json walks a value and passes strings and member names to scrub_text, which works line by
 * line and hands lines without a marker to scrub_line_tokens. Both text layers carry a flag
 * forward, because a secret may follow its label in the next token or on the next line. Time
 * output goes through format_time, whose fixed layout lets callers cut fields out by offset.
 */
#include "diagnostic_sdk/model.h"

#include <ctime>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "diagnostic_sdk/contract.h"
#include "text_forms.h"

namespace diagnostic_sdk {

using core::json::Value;

std::string_view trigger_name(ReportTrigger t) {
  switch (t) {
    case ReportTrigger::Error: return "error";
    case ReportTrigger::TranscriptionSucceeded: return "transcription_succeeded";
    case ReportTrigger::SummarySucceeded: return "summary_succeeded";
    case ReportTrigger::CrashIdentified: return "crash_identified";
    case ReportTrigger::PreviousSession: return "previous_session";
    case ReportTrigger::InstallOutcome: return "install_outcome";
  }
  // Reached only for a value outside the enumerators, which is then reported as a plain error.
  return "error";
}

std::optional<ReportTrigger> trigger_from_name(std::string_view name) {
  // Tries the values 0 to 5, so a trigger added beyond 5 could be written by trigger_name but not
  // read back until this bound grows.
  for (uint8_t i = 0; i <= 5; ++i) {
    const auto t = static_cast<ReportTrigger>(i);
    if (trigger_name(t) == name) return t;
  }
  return std::nullopt;
}

namespace {
Value id_or_null(const std::optional<std::string>& id) { return id ? Value(*id) : Value(nullptr); }
}  // namespace

// Absent ids are written as null, so the five members are present in every result.
Json Correlation::to_json() const {
  Value v = Value::object();
  v["operation_id"] = id_or_null(operation_id);
  v["task_id"] = id_or_null(task_id);
  v["attempt_id"] = id_or_null(attempt_id);
  v["memo_id"] = id_or_null(memo_id);
  v["generation_id"] = id_or_null(generation_id);
  return v;
}

Json to_json(const DeviceInfo& d) {
  return Value{{"name", d.name}, {"model", d.model}, {"os", d.os}, {"os_version", d.os_version}, {"arch", d.arch}};
}
Json to_json(const BuildInfo& b) {
  return Value{{"app_version", b.app_version},
               {"build_id", b.build_id},
               {"source_commit", b.source_commit},
               {"source_dirty", b.source_dirty},
               {"binary_sha256", b.binary_sha256}};
}

namespace {

// Reads five text members by name (object) or position (array), in declared order.
core::Result<std::array<std::string, 5>> read_five(const Value& v, const std::array<const char*, 5>& names,
                                                   std::string_view type_name) {
  auto type_error = [&](const Value& got) {
    return core::fail(fmt::format("invalid type: {}, expected {}", got.type_name(), type_name), "invalid_type");
  };
  std::array<std::string, 5> out;
  if (v.is_array()) {
    // An array must have exactly five elements, while an object may carry extra members, which are
    // ignored.
    if (v.size() != 5) return core::fail(fmt::format("invalid length {}, expected {}", v.size(), type_name), "invalid_length");
    for (size_t i = 0; i < 5; ++i) {
      if (!v[i].is_string()) return type_error(v[i]);
      out[i] = v[i].get<std::string>();
    }
    return out;
  }
  if (!v.is_object()) return type_error(v);
  for (size_t i = 0; i < 5; ++i) {
    const auto it = v.find(names[i]);
    if (it == v.end()) return core::fail(fmt::format("missing field `{}`", names[i]), "missing_field");
    if (!it->is_string()) return type_error(*it);
    out[i] = it->get<std::string>();
  }
  return out;
}

}  // namespace

core::Result<DeviceInfo> device_from_json(const Json& v) {
  // The result is positional: f[i] belongs to the i-th name, so this list and the initializer
  // below must keep the same order.
  auto f = TRY(read_five(v, {"name", "model", "os", "os_version", "arch"}, "struct DeviceInfo"));
  return DeviceInfo{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]), std::move(f[4])};
}
core::Result<BuildInfo> build_from_json(const Json& v) {
  auto f = TRY(read_five(v, {"app_version", "build_id", "source_commit", "source_dirty", "binary_sha256"},
                         "struct BuildInfo"));
  return BuildInfo{std::move(f[0]), std::move(f[1]), std::move(f[2]), std::move(f[3]), std::move(f[4])};
}

namespace model {

namespace {

using detail::ascii_lower;

// Does no bounds check: the caller must make sure that pos + n lies within s. On failure out holds
// a partial number.
bool digits_at(std::string_view s, size_t pos, size_t n, int& out) {
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool valid_civil(int y, int m, int d) {
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month was checked above, so the index is in range. February gains a day in leap years:
  // 2000 has 29 days, 1900 has 28.
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "%Y%m%dT%H%M%SZ", 16 characters.
bool compact_time(std::string_view s) {
  if (s.size() != 16 || s[8] != 'T' || s[15] != 'Z') return false;
  int y, mo, d, h, mi, se;
  if (!digits_at(s, 0, 4, y) || !digits_at(s, 4, 2, mo) || !digits_at(s, 6, 2, d) || !digits_at(s, 9, 2, h) ||
      !digits_at(s, 11, 2, mi) || !digits_at(s, 13, 2, se))
    return false;
  // A leap second written as 60 is refused.
  return valid_civil(y, mo, d) && h <= 23 && mi <= 59 && se <= 59;
}

// Entries must be lower case, because credential_like lowers the text it checks but not the entry.
constexpr std::string_view kCredentialPrefixes[] = {
    "sk-", "sk_live_", "hf_", "eyj", "ghp_", "gho_", "github_pat_", "akia", "asia", "akid",
    "q-sign-algorithm=", "basic", "bearer", "secret", "authorization", "password", "api_key", "access_token",
};
// Searched for in a whole lowered line, so entries may contain spaces. One hit hides the complete
// line.
constexpr std::string_view kLineMarkers[] = {
    "secret_key", "secret key", "secretid", "secretkey", "api_key", "api-key",
    "password", "authorization:", "access_token", "q-signature", "private key",
};
// Searched for inside a single token, where an entry with a space could not match.
constexpr std::string_view kTokenMarkers[] = {
    "secret_key", "secretid", "secretkey", "api-key", "api_key", "password", "authorization", "access_token", "q-signature",
};
// Matched anywhere in a lowered member name, so "path" also drops "file_path" and "token" also
// drops "token_count".
constexpr std::string_view kMemberWords[] = {
    "secret", "token", "password", "credential", "authorization", "api_key", "source_path", "destination", "url", "path",
};

template <class List>
bool contains_any(std::string_view hay, const List& list) {
  for (std::string_view w : list)
    if (hay.find(w) != std::string_view::npos) return true;
  return false;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_trailing_ascii_space(std::string_view s) {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Byte length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t seq_len(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // Judges by the lead byte alone. A stray byte, or a sequence cut off by the end of the text,
  // counts as one byte, so callers move forward at each step and stay in range.
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) n = 1;
  return n;
}
char32_t decode_at(std::string_view s, size_t i, size_t n) {
  const auto u = core::unicode::decode_utf8(s.substr(i, n));
  // Input that decodes to nothing becomes the replacement character, so callers have a character
  // to test.
  return u.empty() ? U'\uFFFD' : u[0];
}

// Pieces of a line: each ends with one white-space character, except perhaps the last.
std::vector<std::string_view> cut_after_white_space(std::string_view line) {
  // Joined together, the pieces give back the line byte for byte: "a  b" is cut into "a ", " " and
  // "b". This lets scrub_line_tokens keep the spacing.
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < line.size();) {
    const size_t n = seq_len(line, i);
    const bool ws = core::unicode::is_white_space(decode_at(line, i, n));
    i += n;
    if (ws) {
      pieces.push_back(line.substr(start, i - start));
      start = i;
    }
  }
  if (start < line.size()) pieces.push_back(line.substr(start));
  return pieces;
}

// Removes leading and trailing characters that `keep` refuses.
template <class Keep>
std::string_view strip(std::string_view s, Keep keep) {
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = seq_len(s, b);
    if (keep(decode_at(s, b, n))) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character, so
    // that a character is tested and removed whole.
    size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (keep(decode_at(s, start, e - start))) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Replaces tokens that look like a URL, a path or a credential, and the token after a bare
// credential word. For "Bearer abc def" the first two tokens are hidden and "def" stays.
std::string scrub_line_tokens(std::string_view line) {
  std::string out;
  bool hide_next = false;
  for (std::string_view piece : cut_after_white_space(line)) {
    const std::string_view token = strip(piece, [](char32_t c) { return !core::unicode::is_white_space(c); });
    if (token.empty()) {
      // A piece of pure white space leaves hide_next as it is, so a double space after a
      // credential word does not expose the value.
      out.append(piece);
      continue;
    }
    // Drops quotes and brackets around the token but keeps a leading tilde or slash, so a quoted
    // "/home/x" is still seen as a path.
    const std::string_view core_part =
        strip(token, [](char32_t c) { return core::unicode::is_alphanumeric(c) || c == U'~' || c == U'/'; });
    const std::string lowered = ascii_lower(core_part);
    const bool secret = credential_like(lowered) || contains_any(lowered, kTokenMarkers);
    const bool drive = token.size() >= 3 && token[1] == ':' && (token[2] == '\\' || token[2] == '/');
    const bool redact = token.find("://") != std::string_view::npos || lowered.starts_with('/') ||
                        token.starts_with("~/") || drive || secret || hide_next;
    if (redact) {
      out.append(kRedacted);
      // A piece holds at most one white-space character, at its end: the one to keep.
      out.append(piece.substr(static_cast<size_t>(token.data() + token.size() - piece.data())));
    } else {
      out.append(piece);
    }
    // With an equals sign the value is taken to be in this same token, now hidden; without one the
    // next token is hidden as well.
    hide_next = secret && token.find('=') == std::string_view::npos;
  }
  return out;
}

}  // namespace

// Accepts three forms and nothing else: a lower-case UUID, a compact time with a hexadecimal
// suffix, and a numbered evaluation id.
bool is_clean_id(std::string_view text) {
  // The canonical form of a UUID: lower-case hexadecimal digits in groups of 8-4-4-4-12.
  if (text.size() == 36) {
    bool canonical = true;
    for (size_t i = 0; i < 36 && canonical; ++i) {
      const char c = text[i];
      canonical = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (canonical) return true;
  }
  // 16 characters of time, a dash and 8 hexadecimal digits make 25, as in
  // "20240506T070809Z-0a1b2c3d".
  if (text.size() == 25 && compact_time(text.substr(0, 16)) && text[16] == '-' && detail::hex_text(text.substr(17)))
    return true;
  constexpr std::string_view kEval = "evaluation-live-";
  // The prefix has 16 characters, so lengths 19 to 36 leave between 3 and 20 digits, 20 being the
  // longest a uint64_t can need.
  if (text.starts_with(kEval) && text.size() >= 19 && text.size() <= 36) {
    const std::string_view rest = text.substr(kEval.size());
    // Refusing a leading zero leaves one spelling for each number.
    if (rest.size() > 20 || rest[0] == '0') return false;
    uint64_t n = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return false;
      const auto digit = static_cast<uint64_t>(c - '0');
      // Tests for overflow before multiplying. With n at 1844674407370955161 a next digit of 5
      // gives exactly UINT64_MAX and passes, while 6 is refused.
      if (n > (UINT64_MAX - digit) / 10) return false;
      n = n * 10 + digit;
    }
    return true;
  }
  return false;
}

std::optional<std::string> clean_id(std::string_view text) {
  if (!is_clean_id(text)) return std::nullopt;
  return std::string(text);
}

// Compares prefixes without regard to ASCII case and asks for no word boundary after them, so a
// longer word that starts with an entry matches too.
bool credential_like(std::string_view text) {
  if (text.empty()) return false;
  for (std::string_view p : kCredentialPrefixes) {
    if (text.size() < p.size()) continue;
    bool same = true;
    for (size_t i = 0; i < p.size() && same; ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == p[i];
    }
    if (same) return true;
  }
  return false;
}

std::string scrub_text(std::string_view text) {
  std::string out;
  bool hide_line = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // The line still includes its newline. Each branch keeps it, so the output has the same number
    // of lines as the input.
    const bool ends_nl = line.ends_with('\n');
    const std::string lowered = ascii_lower(line);
    if (contains_any(lowered, kLineMarkers)) {
      out.append(kRedacted);
      if (ends_nl) out.push_back('\n');
      const std::string_view trimmed = trim_trailing_ascii_space(line);
      // A label that ends its line with a colon or equals sign has its value on the next line, so
      // that line is hidden too: "password:" followed by "hunter2" loses both.
      hide_line = trimmed.ends_with(':') || trimmed.ends_with('=');
    } else if (hide_line) {
      out.append(kRedacted);
      if (ends_nl) out.push_back('\n');
      // The flag covers one following line; the one after that is judged by its own content.
      hide_line = false;
    } else {
      out.append(scrub_line_tokens(line));
      hide_line = false;
    }
  }
  return out;
}

Json scrub_json(Json value, size_t depth) {
  // Past the depth limit the whole subtree is replaced by a marker, which also bounds the
  // recursion on deeply nested input.
  if (depth > kScrubMaxDepth) return Json(std::string(kRedactedDepth));
  if (value.is_string()) return Json(scrub_text(value.get_ref<const std::string&>()));
  if (value.is_array()) {
    for (auto& e : value) e = scrub_json(std::move(e), depth + 1);
    return value;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (auto& [name, member] : value.items()) {
      // The member is left out together with its name, not masked.
      if (contains_any(ascii_lower(name), kMemberWords)) continue;
      // Names are scrubbed as well, since they may hold a path or a key. If two names scrub to the
      // same text, the later member replaces the earlier one.
      out[scrub_text(name)] = scrub_json(std::move(member), depth + 1);
    }
    return out;
  }
  return value;
}

// Measures the compact serialized form in bytes. A value over the limit is swapped for a small
// record of its size, not cut, so the result stays valid JSON; the flag tells the caller which
// case occurred.
std::pair<Json, bool> truncate_json(Json value, size_t limit) {
  const size_t bytes = core::json::write_compact(value).size();
  if (bytes <= limit) return {std::move(value), false};
  return {Json{{"omitted", true}, {"original_bytes", bytes}, {"reason", "attachment_exceeded_limit"}}, true};
}

std::string device_key(const DeviceInfo& d) {
  // The key depends on these fields, their order and the separator; changing one of them gives
  // existing devices a new key. The result is the first 16 hexadecimal digits of the hash.
  const std::string joined = fmt::format("{}|{}|{}|{}|{}", d.name, d.model, d.os, d.os_version, d.arch);
  return core::sha256_hex(joined).substr(0, 16);
}

// Builds a readable name plus the first 8 characters of the key: "Lab PC", "X1", "Linux" and "6.1"
// give "lab-pc-x1-linux-6-1-" and then those characters. Runs of other characters shrink to one
// dash, and none is put at the start.
std::string device_slug(const DeviceInfo& d, std::string_view key) {
  const std::string joined = fmt::format("{}-{}-{}-{}", d.name, d.model, d.os, d.os_version);
  std::string readable;
  bool last_separator = false;
  for (char32_t c : core::unicode::decode_utf8(joined)) {
    if (core::unicode::is_alphanumeric(c)) {
      readable += core::unicode::encode_utf8(core::unicode::full_lowercase(c));
      last_separator = false;
      // Tested after a whole character has been added, so the text may pass 48 bytes slightly but
      // does not end inside a UTF-8 sequence.
      if (readable.size() >= 48) break;
    } else if (!readable.empty()) {
      if (!last_separator) {
        readable.push_back('-');
        last_separator = true;
      }
      if (readable.size() >= 48) break;
    }
  }
  while (readable.ends_with('-')) readable.pop_back();
  // A name without letters or digits still needs a readable part.
  if (readable.empty()) readable = "device";
  return readable + "-" + std::string(key.substr(0, 8));
}

namespace {

// Days since 1970-01-01 to a proleptic Gregorian date (the civil-from-days algorithm): pure
// arithmetic, where gmtime_r takes the C library's time-zone lock on every call.
void civil_of_days(int64_t days, int64_t& year, unsigned& month, unsigned& day) {
  // Moves day zero to 0000-03-01. Years then start in March, which puts the leap day at the end of
  // the year, and 400-year eras of 146097 days repeat exactly.
  days += 719468;
  // Integer division rounds toward zero, so negative values are shifted first to get the floor.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 0 of 1970 has doy 306, hence mp 10, which is January;
  // January and February belong to the following calendar year, so the 1969 found so far becomes
  // 1970.
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// Fills from the right with leading zeros; digits beyond width are dropped, so the caller must
// pass a value that fits.
void put_digits(char* out, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

}  // namespace

std::string format_time(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto secs = floor<seconds>(ms);
  const auto frac = static_cast<unsigned>((ms - secs).count());
  const int64_t total = secs.time_since_epoch().count();
  // Rounds down for times before 1970 as well: a total of -1 gives day -1 and second 86399, that
  // is 1969-12-31T23:59:59.
  const int64_t days = total >= 0 ? total / 86400 : (total - 86399) / 86400;
  const auto in_day = static_cast<unsigned>(total - days * 86400);
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_of_days(days, year, month, day);
  // The template below has room for four year digits. Other years take this slower path and come
  // out with a different length.
  if (year < 0 || year > 9999)
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, in_day / 3600,
                       in_day / 60 % 60, in_day % 60, frac);
  // Digits are written over the zeros at fixed offsets, while the separators stay from the
  // template.
  std::string out = "0000-00-00T00:00:00.000Z";
  put_digits(out.data(), static_cast<unsigned>(year), 4);
  put_digits(out.data() + 5, month, 2);
  put_digits(out.data() + 8, day, 2);
  put_digits(out.data() + 11, in_day / 3600, 2);
  put_digits(out.data() + 14, in_day / 60 % 60, 2);
  put_digits(out.data() + 17, in_day % 60, 2);
  put_digits(out.data() + 20, frac, 3);
  return out;
}

std::string now_rfc3339() { return format_time(std::chrono::system_clock::now()); }

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool is_rfc3339(std::string_view text) { return core::parse_rfc3339(text).has_value(); }

// Finds the earliest and latest readable "at", whatever the order of the events. Events without
// one are skipped, so both results are empty if no time can be read.
std::pair<std::optional<std::string>, std::optional<std::string>> event_time_bounds(const std::vector<Json>& events) {
  std::optional<core::SysNanos> lo, hi;
  for (const auto& e : events) {
    const auto at = core::json::as_string(core::json::member(e, "at"));
    if (!at) continue;
    const auto t = core::parse_rfc3339(*at);
    if (!t) continue;
    if (!lo || *t < *lo) lo = *t;
    if (!hi || *t >= *hi) hi = *t;
  }
  auto text = [](const std::optional<core::SysNanos>& t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    // Comparison uses the full precision; the fraction is cut to milliseconds only for output.
    return format_time(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::floor<std::chrono::milliseconds>(*t)));
  };
  return {text(lo), text(hi)};
}

}  // namespace model
}  // namespace diagnostic_sdk

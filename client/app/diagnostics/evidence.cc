/*
 * Collects the evidence of a diagnostics bundle from logs, journals and run records on disk and
 * from the callbacks in ExportContext. The collectors take the records of the requested task or
 * time window and add them to one shared DiagnosticCollection. Sources that are absent, linked or
 * over a limit mostly become warnings there, while a failure to add an entry ends the collector
 * with an error. The collection's filter must be filled before collect_runtime_journal passes it
 * on. The history functions list, read and prune JSON files named by UUID.
 */
#include "diagnostics/evidence.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "diagnostics/credential_expressions.h"
#include "diagnostics/diagnostic_paths.h"
#include "diagnostics/memo_id_lists.h"
#include "diagnostics/workspace_evidence.h"

namespace diagnostics {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr int64_t kWeek = 604800;
constexpr int64_t kDay = 86400;
constexpr uint64_t kRetentionFiles = 2000;
constexpr uint64_t kRetentionBytes = 134'217'728;
constexpr uint64_t kRuntimeLogLimit = 8'388'608;
// The length of a stamp such as "2024-01-02 03:04:05.678".
constexpr size_t kStampLength = 23;
// The closing warning of collect_recorder_journal spells out these three limits as 2 MiB, 20,000
// rows and 16 KiB, so the text must change with them.
constexpr uint64_t kRecorderFileLimit = 2'097'152;
constexpr uint64_t kRecorderRowLimit = 20000;
constexpr size_t kRecorderLineLimit = 16384;
constexpr size_t kJournalChunk = 500;

// The text must equal its own canonical form except for letter case, so another spelling that
// canonical_uuid may accept is refused.
bool hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  const auto canonical = core::canonical_uuid(text);
  if (!canonical) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != (*canonical)[i]) return false;
  return true;
}

// Fails closed: without a field check, or for a value that is not an object, the result is an
// empty object.
Value checked_fields(const Value& object, const FieldCheck& field_ok) {
  Value out = Value::object();
  if (!object.is_object() || !field_ok) return out;
  for (const auto& [key, value] : object.items())
    if (field_ok(key, value)) out[key] = value;
  return out;
}

// The text with its own offset kept: "+hh:mm" (also for "Z").
std::optional<std::string> rfc3339_keep_offset(std::string_view text) {
  auto utc = core::parse_rfc3339(text);
  if (!utc) return std::nullopt;
  int offset_minutes = 0;
  std::string offset = "+00:00";
  if (!text.empty() && text.back() != 'Z' && text.back() != 'z' && text.size() >= 6) {
    const std::string_view tail = text.substr(text.size() - 6);
    if ((tail[0] == '+' || tail[0] == '-') && tail[3] == ':') {
      const int h = (tail[1] - '0') * 10 + (tail[2] - '0');
      const int m = (tail[4] - '0') * 10 + (tail[5] - '0');
      offset_minutes = (h * 60 + m) * (tail[0] == '-' ? -1 : 1);
      offset = std::string(tail);
    }
  }
  // The shifted time is formatted as if it were UTC, then its offset is swapped:
  // "2024-05-01T10:00:00+08:00" parses to 02:00 UTC, gains 480 minutes, and 10:00:00 gets "+08:00"
  // back.
  std::string local = core::format_rfc3339(*utc + std::chrono::minutes(offset_minutes));
  if (!local.ends_with("+00:00")) return std::nullopt;
  local.resize(local.size() - 6);
  return local + offset;
}

// At most `limit` + 1 bytes of an open file, so a caller can tell a file over its limit.
core::Result<std::string> read_up_to(int fd, uint64_t limit) {
  std::string data;
  char buf[65536];
  while (data.size() <= limit) {
    // The loop condition leaves at least one byte to ask for, so a result of 0 means the end of
    // the file. With a limit of 10, a 50-byte file yields 11 bytes.
    const ssize_t n = ::read(fd, buf, static_cast<size_t>(std::min<uint64_t>(sizeof buf, limit + 1 - data.size())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// One file's bytes, at most `limit` + 1, without following a final link.
core::Result<std::string> read_bounded(const fs::path& path, uint64_t limit, bool follow) {
  // Never waiting on a FIFO put in a file's place.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow ? 0 : O_NOFOLLOW);
  core::fs::UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return core::fail(core::os_error_text(errno));
  return read_up_to(fd.get(), limit);
}

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// "%Y-%m-%d %H:%M:%S%.3f" as local time, converted to Unix seconds; a local time that occurs
// twice takes the earlier instant, one that does not exist gives nothing.
std::optional<int64_t> local_stamp_seconds(std::string_view s) {
  if (s.size() < kStampLength) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':' || s[19] != '.') return std::nullopt;
  for (auto [from, len] : {std::pair{0, 4}, {5, 2}, {8, 2}, {11, 2}, {14, 2}, {17, 2}, {20, 3}})
    if (!digits(s.substr(static_cast<size_t>(from), static_cast<size_t>(len)))) return std::nullopt;
  auto num = [&](size_t from, size_t len) { return std::stoi(std::string(s.substr(from, len))); };
  std::tm want{};
  want.tm_year = num(0, 4) - 1900;
  want.tm_mon = num(5, 2) - 1;
  want.tm_mday = num(8, 2);
  want.tm_hour = num(11, 2);
  want.tm_min = num(14, 2);
  want.tm_sec = num(17, 2);
  // A month of 00 and days such as 30 February pass here and are stopped by the round trip below.
  // The milliseconds are checked as digits but do not enter the result.
  if (want.tm_mon > 11 || want.tm_mday < 1 || want.tm_mday > 31 || want.tm_hour > 23 || want.tm_min > 59 ||
      want.tm_sec > 60)
    return std::nullopt;
  std::optional<int64_t> best;
  // Both readings are tried because mktime needs to be told whether daylight saving applies. In
  // the hour repeated in autumn both can succeed, and the smaller value wins.
  for (int dst : {0, 1}) {
    std::tm t = want;
    t.tm_isdst = dst;
    const std::time_t at = std::mktime(&t);
    if (at == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    if (!::localtime_r(&at, &back)) continue;
    // mktime normalizes impossible times instead of refusing them, so 02:30 in a spring gap comes
    // back as another hour and 30 February as a day in March. Only a time that survives the round
    // trip counts.
    if (back.tm_year != want.tm_year || back.tm_mon != want.tm_mon || back.tm_mday != want.tm_mday ||
        back.tm_hour != want.tm_hour || back.tm_min != want.tm_min || back.tm_sec != want.tm_sec)
      continue;
    if (!best || at < *best) best = static_cast<int64_t>(at);
  }
  return best;
}

std::string local_date(int64_t at) {
  const std::time_t t = static_cast<std::time_t>(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

bool stat_follow(const fs::path& path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

// Cuts text into lines ending in "\n" (a "\r" before it dropped); the last line may lack one.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. "a\r\nb\n" gives "a" and "b"
  // with no empty line at the end.
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

void JournalScopeFilter::add_task_id(std::string_view id) {
  // A full set, or an id of another form, makes the call do nothing, without an error. The id is
  // stored as written, with its letter case.
  if (task_ids.size() < kLimit && hyphenated_uuid(id)) task_ids.emplace(id);
}
void JournalScopeFilter::add_recording_id(std::string_view id) {
  if (recording_ids.size() < kLimit && hyphenated_uuid(id)) recording_ids.emplace(id);
}

int64_t now_seconds(const ExportContext& context) {
  const core::Clock& clock = context.clock ? *context.clock : core::real_clock();
  return std::chrono::floor<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

bool in_scope(const DiagnosticExportOptions& o, std::string_view record_task_id, std::optional<int64_t> time,
              int64_t now) {
  // With a task chosen, the time plays no part, so a record without a readable time still counts.
  if (o.task_id) return record_task_id == *o.task_id;
  if (!time) return false;
  // Scopes other than "7d" mean one day. With now at 1,000,000 the accepted times then run from
  // 913,600 to 1,000,060, both included; the extra minute admits stamps slightly ahead of the
  // clock.
  const int64_t window = o.scope == "7d" ? kWeek : kDay;
  return now - window <= *time && *time <= now + 60;
}

std::optional<int64_t> rfc3339_seconds(const Value& text) {
  if (!text.is_string()) return std::nullopt;
  auto t = core::parse_rfc3339(text.get_ref<const std::string&>());
  if (!t) return std::nullopt;
  return std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Reduces a record to metadata by section: the sections named here are rebuilt from chosen members
// and filtered by field_ok, while another section's value comes back whole.
Value metadata_projection(std::string_view section, const Value& value, const FieldCheck& field_ok) {
  using core::json::member;
  if (section == "tasks") {
    Value out = Value::object();
    out["version"] = 1;
    // Wrapping the id in a one-member object lets field_ok judge it by name and value; a refused
    // id becomes null.
    const Value task = checked_fields(Value{{"task_id", member(value, "task_id")}}, field_ok);
    out["task_id"] = task.contains("task_id") ? task["task_id"] : Value(nullptr);
    const auto captured = core::json::as_string(member(value, "captured_at"));
    const auto kept = captured ? rfc3339_keep_offset(*captured) : std::nullopt;
    out["captured_at"] = kept ? Value(*kept) : Value(nullptr);
    const auto type = core::json::as_string(member(value, "event_type"));
    const bool known = type && (*type == "task" || *type == "asr_stage" || *type == "model_call" ||
                                *type == "speaker_stage");
    out["event_type"] = known ? std::string(*type) : std::string("unknown");
    const Value& data = member(value, "data");
    const Value kept_data = checked_fields(data, field_ok);
    out["data"] = kept_data;
    // Tells a reader that something was removed without naming it: 10 members with 7 accepted
    // gives 3.
    out["dropped_fields"] = data.is_object() ? data.size() - kept_data.size() : 0;
    out["metadata_only"] = true;
    return out;
  }
  if (section == "recordings") {
    const Value& raw_progress = member(value, "processing_progress");
    const Value& version = member(raw_progress, "version");
    // Progress is read in version 1 only; a version given as text or as a fraction does not count
    // as that.
    const bool v1 = version.is_number_unsigned() && version.get<uint64_t>() == 1;
    const Value progress = v1 ? raw_progress : Value(nullptr);
    const Value& segments = member(value, "segments");
    // The segments themselves stay out: their number is taken from the array when there is one,
    // else from a stored count.
    Value out{{"memo_id", member(value, "id")},
              {"revision", member(value, "revision")},
              {"generation_id", member(member(value, "generation"), "id")},
              {"segment_count", segments.is_array() ? Value(segments.size()) : member(value, "segment_count")},
              {"status", member(value, "status")},
              {"source_revision", member(value, "source_revision")}};
    for (const char* key : {"stage", "phase", "percent", "estimate", "calibrated", "unit", "state", "elapsed_ms"})
      out[fmt::format("progress_{}", key)] = member(progress, key);
    for (const char* key : {"eta_seconds", "eta_samples", "eta_real_samples", "eta_assumed_samples"})
      out[key] = member(progress, key);
    return checked_fields(out, field_ok);
  }
  if (section == "ask-ai-traces" || section == "recorder-diagnostics") {
    const Value& calls = member(value, "calls");
    // Only the number of calls is taken, not their contents. Unlike in the tasks section,
    // metadata_only must itself pass field_ok here.
    Value out{{"task_id", member(value, "run_id")},
              {"memo_id", member(value, "memo_id")},
              {"status", member(value, "status")},
              {"count", calls.is_array() ? Value(calls.size()) : Value(nullptr)},
              {"started_at", member(value, "started_at")},
              {"metadata_only", true}};
    return checked_fields(out, field_ok);
  }
  return value;
}

core::Result<std::vector<fs::path>> list_history_files(const fs::path& folder) {
  TRY(check_diagnostic_path(folder));
  struct stat st {};
  // A folder that stat cannot reach counts as an empty history, not an error.
  if (::stat(folder.c_str(), &st) != 0) return std::vector<fs::path>{};
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return core::fail("Cannot read diagnostic history");
  std::vector<fs::path> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat est {};
    if (::fstatat(::dirfd(dir), e->d_name, &est, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::closedir(dir);
      return core::fail(core::os_error_text(err));
    }
    // The length test leaves out a bare ".json"; the stem must then be a UUID, so stray files in
    // the folder are skipped.
    if (S_ISREG(est.st_mode) && name.size() > 5 && name.ends_with(".json")) {
      const std::string stem = name.substr(0, name.size() - 5);
      if (core::unicode::is_valid_utf8(stem) && core::canonical_uuid(stem)) out.push_back(folder / name);
    }
    // Tested during the scan, so a huge folder ends it one file past the limit.
    if (out.size() > kHistoryListLimit) {
      ::closedir(dir);
      return core::fail("Diagnostic history contains too many files; narrow the scope");
    }
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return core::fail("Cannot inspect diagnostic history");
  std::stable_sort(out.begin(), out.end());
  return out;
}

core::Result<Value> read_history_file(const fs::path& path, uint64_t& budget) {
  TRY(check_diagnostic_path(path));
  const uint64_t limit = std::min(budget, kHistoryReadLimit);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail("Diagnostic history is unavailable");
  // The recorded size refuses a large file before it is read; the test after reading catches one
  // that grew in between.
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > limit)
    return core::fail("Diagnostic history exceeds its read budget");
  core::fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return core::fail("Diagnostic history is unavailable");
  std::string data = TRY(read_up_to(fd.get(), limit));
  fd.reset();
  // The read may return one byte more than the budget, so the subtraction is capped: 101 bytes
  // against a budget of 100 leave 0. A file refused below is charged too.
  budget -= std::min<uint64_t>(budget, data.size());
  if (data.size() > limit) return core::fail("Diagnostic history exceeded its read budget");
  auto parsed = core::json::parse(data, core::json::ParseOptions{false, core::json::kMaxDepth});
  if (!parsed) return core::fail("Diagnostic history could not be parsed");
  return std::move(*parsed);
}

core::Status prune_task_history(const fs::path& folder, int64_t now) {
  const int64_t cutoff = now - kWeek;
  const auto files = TRY(list_history_files(folder));
  struct Candidate {
    fs::path path;
    int64_t mtime;
    uint64_t size;
  };
  std::vector<Candidate> cands;
  for (const auto& p : files) {
    struct stat st {};
    // Files that have gone or carry a time before 1970 are not candidates and stay untouched.
    if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) continue;
    cands.push_back({p, static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<uint64_t>(st.st_size)});
  }
  // Newest first, so the file and byte limits are spent on the latest history and older files are
  // the first to go.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  uint64_t total = 0, n = 0;
  for (const auto& c : cands) {
    ++n;
    const uint64_t with = total > UINT64_MAX - c.size ? UINT64_MAX : total + c.size;
    // A removed file still counts in n but not in total, so an older, smaller file can fit after a
    // large one: at 120 MiB a 10 MiB file goes, and a following 5 MiB file stays, making 125 MiB.
    if (n > kRetentionFiles || c.mtime < cutoff || with > kRetentionBytes) {
      if (::unlink(c.path.c_str()) != 0 && errno != ENOENT) return core::fail(core::os_error_text(errno));
      continue;
    }
    total = with;
  }
  return {};
}

core::Status collect_runtime_logs(DiagnosticCollection& c, const fs::path& root, const DiagnosticExportOptions& o,
                                  int64_t now) {
  const fs::path folder = root / "local-ai";
  TRY(check_diagnostic_path(folder));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    c.warnings.insert("Runtime stdout/stderr history is unavailable");
    return {};
  }
  const int days = o.scope == "7d" ? 7 : 1;
  std::set<std::string> names;
  // One more date than days, because a 24-hour window touches two local dates. The set drops a
  // date met twice around a clock change and gives the names oldest first.
  for (int i = 0; i <= days; ++i) names.insert(fmt::format("local-ai-{}.log", local_date(now - i * kDay)));
  bool found = false;
  for (const auto& name : names) {
    const fs::path path = folder / name;
    if (!stat_follow(path, st)) continue;
    if (!check_diagnostic_path(path)) {
      c.warnings.insert("A linked runtime log was excluded");
      continue;
    }
    if (::stat(path.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) continue;
    if (static_cast<uint64_t>(st.st_size) > kRuntimeLogLimit) {
      c.warnings.insert("A runtime log exceeded the 8 MiB read limit and was omitted");
      continue;
    }
    const std::string bytes = TRY(read_bounded(path, kRuntimeLogLimit, true));
    if (bytes.size() > kRuntimeLogLimit) {
      c.warnings.insert("A growing runtime log exceeded its read limit and was omitted");
      continue;
    }
    // Scrubbed as a whole before it is cut into lines, so a credential that spans lines is seen in
    // one piece.
    const std::string scrubbed = redact_credentials(core::unicode::sanitize_utf8(bytes));
    std::vector<std::string> kept;
    for (std::string_view line : split_lines(scrubbed)) {
      if (line.size() < kStampLength) continue;
      // A UTF-8 continuation byte right after the stamp means that position 23 falls inside a
      // character, where the line must not be cut.
      if (line.size() > kStampLength && (static_cast<unsigned char>(line[kStampLength]) & 0xC0) == 0x80) continue;
      const auto at = local_stamp_seconds(line.substr(0, kStampLength));
      // The task id is empty because log lines name no task, so an export for a named task keeps
      // none of them.
      if (!at || !in_scope(o, "", at, now)) continue;
      kept.push_back(fmt::format("{} [runtime text removed]", line.substr(0, kStampLength)));
    }
    if (kept.empty()) continue;
    TRY(add_section_record(c, "runtime-logs", Value{{"lines", kept}}, false));
    found = true;
  }
  if (!found) c.warnings.insert("No readable runtime stdout/stderr lines were retained for this time scope");
  return {};
}

core::Status collect_recorder_journal(DiagnosticCollection& c, const ExportContext& context, const fs::path& root,
                                      const DiagnosticExportOptions& o, int64_t now) {
  const fs::path folder = root / "recorder-diagnostics" / "journal";
  if (!check_diagnostic_path(folder)) {
    c.warnings.insert("Linked recorder journal was excluded");
    return {};
  }
  uint64_t firmware = 0, permission = 0, invalid = 0, oversized = 0, truncated = 0, inspected = 0;
  for (int n = 0; n <= 4; ++n) {
    const fs::path path = folder / (n == 0 ? std::string("recorder.jsonl") : fmt::format("recorder.{}.jsonl", n));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) ++invalid;
      continue;
    }
    if (!S_ISREG(st.st_mode) || !check_diagnostic_path(path)) {
      ++invalid;
      continue;
    }
    if (static_cast<uint64_t>(st.st_size) > kRecorderFileLimit) {
      ++oversized;
      continue;
    }
    // Opened without following, so a link put in place since the lstat above makes the open fail
    // and counts as invalid.
    auto bytes = read_bounded(path, kRecorderFileLimit, false);
    if (!bytes) {
      ++invalid;
      continue;
    }
    if (bytes->size() > kRecorderFileLimit) {
      ++oversized;
      continue;
    }
    std::string_view content = *bytes;
    const size_t last = content.rfind('\n');
    // Only rows ending in a newline are read, since the last one may still be in the middle of a
    // write: "a\nb" leaves "a\n" and adds one to truncated.
    const std::string_view finished = last == std::string_view::npos ? std::string_view() : content.substr(0, last + 1);
    if (finished.size() < content.size()) ++truncated;
    size_t start = 0;
    while (start < finished.size()) {
      const size_t end = finished.find('\n', start);
      const std::string_view line = finished.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      // The row count runs across the files, so once the limit is reached each further file with a
      // row adds one to truncated.
      if (inspected >= kRecorderRowLimit) {
        ++truncated;
        break;
      }
      ++inspected;
      if (line.size() > kRecorderLineLimit) {
        ++oversized;
        continue;
      }
      auto row = core::json::parse(line, core::json::ParseOptions{false, core::json::kMaxDepth});
      if (!row) {
        ++invalid;
        continue;
      }
      const auto event = core::json::as_string(core::json::member(*row, "event"));
      if (!event) continue;
      const bool is_firmware = event->starts_with("firmware_usb_");
      const bool is_permission =
          *event == "trusted_reconnect_waiting_authorization" || *event == "trusted_reconnect_authorization_resolved";
      if (!is_firmware && !is_permission) continue;
      // Without a reducer the row counts as invalid, so an unreduced row does not enter the
      // bundle.
      auto reduced = context.reduce_recorder_row ? context.reduce_recorder_row(*row) : std::nullopt;
      if (!reduced) {
        ++invalid;
        continue;
      }
      const std::string run_id = core::json::member_text(*reduced, "run_id");
      // Scope is judged on the reduced row, so the reducer must keep run_id and at.
      if (!in_scope(o, run_id, rfc3339_seconds(core::json::member(*reduced, "at")), now)) continue;
      c.selectable.insert(run_id);
      TRY(add_section_record(c, is_firmware ? "firmware-usb" : "recorder-permission", *reduced, false));
      ++(is_firmware ? firmware : permission);
    }
  }
  c.warnings.insert(fmt::format(
      "Recorder journal coverage: {} firmware USB rows and {} permission rows selected; {} invalid/linked entries, {} "
      "oversized entries, {} truncated/limit entries omitted. At most five 2 MiB files, 20,000 rows and 16 KiB per row "
      "are inspected; absent history does not establish no operation.",
      firmware, permission, invalid, oversized, truncated));
  return {};
}

// Takes the place of a stack that failed its check. It carries no frames, only how many were
// examined and refused, and its gap member names the reason.
Value invalid_stack_marker(uint64_t examined) {
  return Value{{"schema", 1},
               {"thread_index", nullptr},
               {"thread_selection", "none"},
               {"source_thread_count", 0},
               {"threads_omitted_limit", 0},
               {"source_image_count", 0},
               {"images_omitted_limit", 0},
               {"source_frame_count", 0},
               {"frames_examined", 0},
               {"frames_invalid", 0},
               {"frames_omitted_limit", 0},
               {"non_metadata_fields_omitted", 0},
               {"module_names_omitted", 0},
               {"export_frames_invalid", examined},
               {"frame_limit", 64},
               {"thread_limit", 256},
               {"image_limit", 1024},
               {"image_bytes_limit", uint64_t{4'294'967'296}},
               {"frames", Value::array()},
               {"gap", "invalid_stack_projection"}};
}

core::Status collect_runtime_journal(DiagnosticCollection& c, const ExportContext& context, const fs::path& root,
                                     const DiagnosticExportOptions& o, int64_t now) {
  (void)root;
  const bool task = o.task_id.has_value();
  const int64_t window = o.scope == "7d" ? kWeek : kDay;
  // A task is followed over its whole history, so its window opens at 0.
  const int64_t start = task ? 0 : now - window;
  ExportContext::JournalExport journal;
  if (context.journal_events) journal = context.journal_events(o.task_id, c.filter, start, now);
  // Splits the events over several entries: 1,200 events give 500, 500 and 200. No events, no
  // entry.
  for (size_t i = 0; i < journal.events.size(); i += kJournalChunk) {
    const size_t end = std::min(journal.events.size(), i + kJournalChunk);
    Value chunk{{"source", "runtime-journal"}, {"kind", "events"}, {"events", Value::array()}};
    for (size_t k = i; k < end; ++k) chunk["events"].push_back(journal.events[k]);
    TRY(add_json_entry(c, "runtime-journal", chunk));
  }
  if (journal.events.empty())
    c.warnings.insert("No runtime journal events matched this scope. Missing journal evidence does not prove a normal "
                      "exit or absence of failure.");
  if (journal.malformed)
    c.warnings.insert(
        "Some runtime journal lines were malformed and omitted; they are not interpreted as absent events.");
  if (journal.over_limit) c.warnings.insert("A runtime journal source exceeded its read limit and was omitted");
  if (journal.unreadable) c.warnings.insert("A runtime journal source was unreadable");

  Value evidence;
  // OS crash evidence describes the app as a whole, not one task, so a fixed gap record stands in
  // for it when a task is chosen.
  if (task) {
    evidence = Value{{"source", "os"},
                     {"available", false},
                     {"matched", false},
                     {"gap", "app_global_os_evidence_excluded_from_task_scope"}};
  } else {
    evidence = context.os_crash_evidence ? context.os_crash_evidence(now - window, now)
                                         : Value{{"available", false}, {"gap", "crash_evidence_unavailable"}};
  }
  if (evidence.is_object() && core::json::member(evidence, "report").is_object()) {
    Value& report = evidence["report"];
    // A stack enters the bundle only through check_stack. Without that callback, or when it
    // refuses, the marker takes its place, with 90 frames counted as 64.
    const Value stack = report.contains("faulting_stack") ? report["faulting_stack"] : Value(nullptr);
    const Value& frames = core::json::member(stack, "frames");
    const uint64_t examined = frames.is_array() ? std::min<uint64_t>(frames.size(), 64) : 0;
    auto checked = context.check_stack ? context.check_stack(stack) : std::nullopt;
    report["faulting_stack"] = checked ? std::move(*checked) : invalid_stack_marker(examined);
  }
  if (core::json::member(evidence, "available") != Value(true))
    c.warnings.insert("No matched app-specific OS crash metadata is available for this scope; absence is not evidence "
                      "of a normal exit.");
  TRY(add_json_entry(c, "runtime-journal", evidence));
  Value coverage = journal.coverage.is_object() ? journal.coverage : Value::object();
  if (task) coverage["health"] = Value{{"gap", "app_global_health_excluded_from_task_scope"}};
  // Stored only once the entries were added; evidence is moved last because add_json_entry still
  // needs it above.
  c.journal = std::move(coverage);
  c.os_crash = std::move(evidence);
  return {};
}

core::Status collect_run_records(DiagnosticCollection& c, const ExportContext& context, const fs::path& root,
                                 const DiagnosticExportOptions& o, int64_t now) {
  const std::pair<fs::path, const char*> sources[] = {{context.data_dir / "ask-ai-traces", "ask-ai-traces"},
                                                      {root / "recorder-diagnostics", "recorder-diagnostics"}};
  for (const auto& [folder, section] : sources) {
    const auto files = TRY(list_history_files(folder));
    for (const auto& path : files) {
      // Set anew for each file, so a large record does not use up the allowance of the next.
      uint64_t budget = kHistoryReadLimit;
      auto record = read_history_file(path, budget);
      if (!record) {
        c.warnings.insert(record.error().message);
        continue;
      }
      std::string id = core::json::member_text(*record, "run_id");
      // Records without a text run_id or started_at are identified by id and at instead.
      if (!core::json::member(*record, "run_id").is_string()) id = core::json::member_text(*record, "id");
      auto at = rfc3339_seconds(core::json::member(*record, "started_at"));
      if (!core::json::member(*record, "started_at").is_string()) at = rfc3339_seconds(core::json::member(*record, "at"));
      if (!in_scope(o, id, at, now)) continue;
      c.selectable.insert(id);
      if (std::string_view(section) == "ask-ai-traces") {
        const Value& calls = core::json::member(*record, "calls");
        c.model_calls += calls.is_array() ? calls.size() : 0;
        // A set, so a memo cited several times in one run is added once, in sorted order.
        std::set<std::string> memos;
        if (const Value& snapshot = core::json::member(*record, "source_snapshot"); snapshot.is_array())
          for (std::string& memo : memo_ids_of({&snapshot.get_ref<const Value::array_t&>()})) memos.insert(std::move(memo));
        for (const auto& memo : memos)
          if (context.writer && !TRY(add_recording(c, *context.writer, context.data_dir, memo, o)))
            c.warnings.insert("Source recording referenced by an Ask AI run is unavailable");
      }
      // Here the caller's redaction choice is passed on, unlike for the log and recorder rows,
      // which were reduced beforehand.
      TRY(add_section_record(c, section, *record, o.redact_personal));
    }
  }
  return {};
}

}  // namespace diagnostics

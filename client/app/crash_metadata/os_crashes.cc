/*
 * Finds the crash report that belongs to the previous session and reduces it to counters, listed
 * words, UUIDs and frames. observe_os_crashes gathers the session identity, the raw folder and the
 * verified spool files for scan_reports, which sorts the candidates, reads them within byte limits
 * and passes each text to parse_ips_report. That compares pid, times, build and launch with the
 * identity and has extract_native_stack reduce the faulting thread. The spool folder is shared
 * state under a mutex; use_crash_spool must set it before a scan that is to use it.
 */
#include "crash_metadata/os_crashes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "crash_metadata/native_frame.h"
#include "crash_metadata/stack_check.h"
#include "record_orderings/service_orderings.h"
#include "runtime_journal/journal.h"
#include "spool_import.h"
#include "spool_listing.h"

namespace crash_metadata {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr size_t kMaxEntries = 4096;
constexpr size_t kMaxCandidates = 64;
constexpr uint64_t kMaxReportBytes = 2'097'152;
// Four reports of the largest size use this up: 4 × 2,097,152 = 8,388,608.
constexpr uint64_t kMaxTotalBytes = 8'388'608;
constexpr size_t kMaxHeaderBytes = 4096;

// nlohmann::json keeps signed and unsigned integers apart, so a non-negative value of either sort
// counts; floating-point numbers do not, even when whole.
bool is_uint(const Json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0); }
// Call it only after is_uint: a negative number would turn into a huge one, and a string or null
// throws.
uint64_t u64(const Json& v) { return v.is_number_unsigned() ? v.get<uint64_t>() : static_cast<uint64_t>(v.get<int64_t>()); }

// The returned pointer looks into obj and is good only while obj lives unchanged. It is null when
// obj is not an object, lacks the key or holds something other than a string there.
const std::string* text(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<core::SysNanos> time_of(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  return parse_report_time(v.get_ref<const std::string&>());
}

int64_t unix_seconds(core::SysNanos t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The match fields are null because nothing was compared, which differs from a comparison that
// gave false.
Json incomplete() {
  return Json{{"source", "linux_ips"}, {"available", false},           {"matched", false},
              {"gap", "previous_session_identity_incomplete"},       {"rescan", "performed_at_each_export"},
              {"association", "app_global"},                          {"pid_match", nullptr},
              {"time_match", nullptr},                                {"build_match", nullptr},
              {"launch_match", nullptr}};
}

// Requires what the comparison in parse_ips_report needs: a pid from 1 to 4,294,967,295, the build
// UUID and three readable times. The run_id must be a UUID too, although scan_reports just echoes
// it.
bool identity_complete(const Json& id) {
  if (!id.is_object()) return false;
  const Json pid = id.value("pid", Json());
  if (!is_uint(pid) || u64(pid) < 1 || u64(pid) > 4'294'967'295ULL) return false;
  for (const char* k : {"run_id", "app_binary_uuid"}) {
    const std::string* t = text(id, k);
    if (!t || !core::canonical_uuid(*t)) return false;
  }
  for (const char* k : {"started_at", "process_launch_at", "ended_before"}) {
    if (!time_of(id.value(k, Json()))) return false;
  }
  return true;
}

}  // namespace

fs::path crash_report_dir(const fs::path& app_data_dir) { return crash_spool_dir(app_data_dir) / "raw"; }

// Tries RFC 3339 first, then a spaced form with a colonless offset. For the second, the fraction
// is taken out, the rest is rebuilt as RFC 3339 so that core::parse_rfc3339 judges it and applies
// the offset, and the fraction is added back last.
std::optional<core::SysNanos> parse_report_time(std::string_view t) {
  if (t.size() > 64) return std::nullopt;
  if (auto r = core::parse_rfc3339(t)) return *r;
  // "%Y-%m-%d %H:%M:%S%.f %z"
  int y, mo, d, h, mi, s;
  char rest[40] = {};
  const std::string copy(t);
  // Seven conversions are needed, so text that ends right after the seconds is refused; the width
  // of 39 leaves room for the terminating null in rest.
  if (std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%39[^\n]", &y, &mo, &d, &h, &mi, &s, rest) < 7)
    return std::nullopt;
  std::string_view r(rest);
  int64_t nanos = 0;
  if (r.starts_with(".")) {
    size_t i = 1;
    int64_t scale = 100'000'000;
    // Each digit weighs a tenth of the one before: ".25" gives 200,000,000 + 50,000,000 =
    // 250,000,000 ns. After nine digits scale is 0, so further digits are consumed but add
    // nothing.
    while (i < r.size() && r[i] >= '0' && r[i] <= '9') {
      nanos += (r[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == 1) return std::nullopt;
    r.remove_prefix(i);
  }
  // What remains must be six characters, such as " +0200", which gives 2 hours and 0 minutes and
  // is written back as "+02:00".
  if (r.size() != 6 || r[0] != ' ' || (r[1] != '+' && r[1] != '-')) return std::nullopt;
  const int oh = (r[2] - '0') * 10 + (r[3] - '0'), om = (r[4] - '0') * 10 + (r[5] - '0');
  const std::string iso = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}:{:02}", y, mo, d, h, mi, s, r[1], oh, om);
  auto base = core::parse_rfc3339(iso);
  if (!base) return std::nullopt;
  return *base + std::chrono::nanoseconds(nanos);
}

std::optional<std::string> normalize_uuid(std::string_view t) { return core::canonical_uuid(t); }

std::optional<std::string> parse_image_uuid(std::string_view t) {
  if (t.size() != 36) return std::nullopt;
  auto u = core::canonical_uuid(t);
  if (!u || *u == "00000000-0000-0000-0000-000000000000") return std::nullopt;
  return u;
}

bool is_own_process_name(std::string_view n) { return n == "Vesperlyn" || n == "vesperlyn_app"; }

// Turns an image name into a name and category that may be passed on. A name on neither list that
// is not the program's own becomes "other", so arbitrary text from a report does not reach the
// result. The comparison is exact, so a changed version suffix needs its own entry.
std::pair<std::string, std::string> classify_module(std::string_view name) {
  // Image names as the loader reports them on Linux: the system's own libraries, and the ones
  // shipped in the program's folder.
  static constexpr std::array<std::string_view, 16> kSystem{
      "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1", "libc.so.6", "libm.so.6", "libdl.so.2", "libpthread.so.0",
      "libstdc++.so.6", "libgcc_s.so.1", "libglib-2.0.so.0", "libgobject-2.0.so.0", "libgio-2.0.so.0",
      "libgtk-3.so.0", "libgdk-3.so.0", "libwebkit2gtk-4.1.so.0", "libjavascriptcoregtk-4.1.so.0",
      "libsoup-3.0.so.0"};
  static constexpr std::array<std::string_view, 2> kBundled{"libvesperlyn_capture.so", "libmaltorin_core.so.0"};
  if (std::find(kSystem.begin(), kSystem.end(), name) != kSystem.end()) return {std::string(name), "system"};
  if (is_own_process_name(name)) return {std::string(name), "app"};
  if (std::find(kBundled.begin(), kBundled.end(), name) != kBundled.end()) return {std::string(name), "bundled_native"};
  return {"other", "other"};
}

std::string normalize_image_arch(const Json& arch) {
  static constexpr std::array<std::string_view, 5> kArchs{"arm64", "arm64e", "x86_64", "x86_64h", "i386"};
  if (arch.is_string() && std::find(kArchs.begin(), kArchs.end(), arch.get_ref<const std::string&>()) != kArchs.end())
    return arch.get<std::string>();
  return "unknown";
}

// Reduces the faulting thread of a report to checked frames plus counters of what was left out.
// Failure returns the same kind of object: gap names the reason, and the counters filled in so far
// stay.
Json extract_native_stack(const Json& body, const Json& images) {
  const size_t image_count = images.is_array() ? images.size() : 0;
  Json s = {{"schema", 1},
            {"thread_index", nullptr},
            {"thread_selection", "none"},
            {"source_thread_count", 0},
            {"threads_omitted_limit", 0},
            {"source_image_count", image_count},
            {"images_omitted_limit", image_count > kImageLimit ? image_count - kImageLimit : 0},
            {"source_frame_count", 0},
            {"frames_examined", 0},
            {"frames_invalid", 0},
            {"frames_omitted_limit", 0},
            {"non_metadata_fields_omitted", 0},
            {"module_names_omitted", 0},
            {"export_frames_invalid", 0},
            {"frame_limit", kFrameLimit},
            {"thread_limit", kThreadLimit},
            {"image_limit", kImageLimit},
            {"image_bytes_limit", kImageBytesLimit},
            {"frames", Json::array()},
            {"gap", nullptr}};
  auto stop = [&](const char* gap) {
    s["gap"] = gap;
    return s;
  };
  const Json threads = body.is_object() ? body.value("threads", Json()) : Json();
  if (!threads.is_array()) return stop("threads_missing_or_invalid");
  const size_t tc = threads.size();
  s["source_thread_count"] = tc;
  s["threads_omitted_limit"] = tc > kThreadLimit ? tc - kThreadLimit : 0;
  size_t chosen = 0;
  // An index given by the report decides; when it is unusable the function stops rather than
  // falling back to the triggered flags. A null or absent index is what leads to the flags.
  const Json ft = body.value("faultingThread", Json());
  if (!ft.is_null()) {
    if (!is_uint(ft) || u64(ft) >= kThreadLimit || u64(ft) >= tc) return stop("faulting_thread_invalid");
    chosen = u64(ft);
    s["thread_selection"] = "faulting_thread_index";
  } else {
    // Uniqueness would have to be shown over all threads, so a list longer than the limit is
    // refused without a search.
    if (tc > kThreadLimit) return stop("faulting_thread_selection_truncated");
    std::optional<size_t> found;
    for (size_t i = 0; i < tc; ++i) {
      const Json& t = threads[i];
      if (t.is_object() && t.value("triggered", Json()) == Json(true)) {
        if (found) return stop("faulting_thread_ambiguous");
        found = i;
      }
    }
    if (!found) return stop("faulting_thread_missing");
    chosen = *found;
    s["thread_selection"] = "unique_triggered_thread";
  }
  s["thread_index"] = chosen;
  const Json frames = threads[chosen].is_object() ? threads[chosen].value("frames", Json()) : Json();
  if (!frames.is_array()) return stop("frames_missing_or_invalid");
  const size_t fc = frames.size();
  s["source_frame_count"] = fc;
  s["frames_omitted_limit"] = fc > kFrameLimit ? fc - kFrameLimit : 0;
  uint64_t examined = 0, invalid = 0, extra = 0, unnamed = 0;
  // A rejected frame is counted and skipped, but frame_index stays the position in the source
  // list: if frame 1 of 0 to 2 is bad, the output holds 0 and 2.
  for (size_t j = 0; j < fc && j < kFrameLimit; ++j) {
    ++examined;
    const Json& f = frames[j];
    auto bad = [&] { ++invalid; };
    if (!f.is_object() || f.size() > 16) { bad(); continue; }
    const Json ii = f.value("imageIndex", Json());
    // When images is not an array, image_count is 0 and each index fails here, so the lookup below
    // is reached only for an existing element.
    if (!is_uint(ii) || u64(ii) >= kImageLimit || u64(ii) >= image_count) { bad(); continue; }
    const Json& img = images[u64(ii)];
    if (!img.is_object() || img.size() > 32) { bad(); continue; }
    const Json size = img.value("size", Json());
    if (!is_uint(size) || u64(size) < 1 || u64(size) > kImageBytesLimit) { bad(); continue; }
    const Json off = f.value("imageOffset", Json());
    // The offset must lie inside the image: with size 4096, 4095 passes and 4096 is rejected.
    if (!is_uint(off) || u64(off) >= u64(size)) { bad(); continue; }
    const std::string* uuid = text(img, "uuid");
    auto parsed = uuid ? parse_image_uuid(*uuid) : std::nullopt;
    if (!parsed) { bad(); continue; }
    const std::string* name = text(img, "name");
    auto [module, category] = classify_module(name ? *name : std::string());
    // imageIndex and imageOffset are the two members used, so a frame with five members adds 3.
    // Rejected frames add nothing.
    extra += f.size() > 2 ? f.size() - 2 : 0;
    if (category == "other") ++unnamed;
    NativeFrame nf{j, u64(ii), module, category, *parsed, normalize_image_arch(img.value("arch", Json())), u64(off),
                   u64(size)};
    s["frames"].push_back(Json{{"frame_index", nf.frame_index},
                               {"image_index", nf.image_index},
                               {"module", nf.module},
                               {"module_category", nf.module_category},
                               {"image_uuid", nf.image_uuid},
                               {"image_arch", nf.image_arch},
                               {"image_offset", nf.image_offset},
                               {"image_size", nf.image_size}});
  }
  s["frames_examined"] = examined;
  s["frames_invalid"] = invalid;
  s["non_metadata_fields_omitted"] = extra;
  s["module_names_omitted"] = unnamed;
  // Tells a stack that had no frames from one in which each examined frame was rejected.
  if (s["frames"].empty()) s["gap"] = fc == 0 ? "empty_stack" : "all_scanned_frames_rejected";
  return s;
}

// Splits a report at its first newline into a JSON header and a JSON body, then compares the body
// with the session identity id. Returns nothing when the text is malformed or names another
// program; a report of this program from another run comes back with matched false and a
// match_status.
std::optional<Json> parse_ips_report(const Json& id, std::string_view report) {
  const size_t nl = report.find('\n');
  if (nl == std::string_view::npos || nl > kMaxHeaderBytes) return std::nullopt;
  std::string_view head = report.substr(0, nl);
  while (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  const Json header = Json::parse(head, nullptr, false);
  if (header.is_discarded()) return std::nullopt;
  const std::string* hname = text(header, "app_name");
  if (!hname) hname = text(header, "name");
  if (!hname || !is_own_process_name(*hname)) return std::nullopt;
  const Json body = Json::parse(report.substr(nl + 1), nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  const std::string* proc = text(body, "procName");
  if (!proc || !is_own_process_name(*proc)) return std::nullopt;
  const Json pid = body.value("pid", Json());
  if (!is_uint(pid)) return std::nullopt;
  const std::string* capture = text(body, "captureTime");
  if (!capture) capture = text(header, "timestamp");
  if (!capture) return std::nullopt;
  auto cap = parse_report_time(*capture);
  if (!cap) return std::nullopt;
  auto started = time_of(id.value("started_at", Json()));
  auto launch_id = time_of(id.value("process_launch_at", Json()));
  auto ended = time_of(id.value("ended_before", Json()));
  if (!started || !launch_id || !ended) return std::nullopt;
  const Json id_pid = id.value("pid", Json());
  const bool pid_match = is_uint(id_pid) && u64(id_pid) == u64(pid);
  // The session interval is closed: a capture at exactly started_at or ended_before still counts.
  // The first two tests refuse an identity whose own times are out of order.
  const bool time_match = *launch_id <= *started && *ended >= *started && *cap >= *started && *cap <= *ended;
  // launch_match stays null when the report has no readable procLaunch, and null fails the
  // comparison with true below. A difference of 1,000 µs either way passes; 1,500 µs does not.
  Json launch_time, launch_match;
  if (auto pl = time_of(body.value("procLaunch", Json()))) {
    launch_time = core::format_rfc3339(*pl);
    const auto diff = std::chrono::duration_cast<std::chrono::microseconds>(*pl - *launch_id).count();
    launch_match = diff <= 1000 && diff >= -1000;
  }
  const Json images = body.value("usedImages", Json());
  if (!images.is_array()) return std::nullopt;
  // The first image bearing the process name decides, even if its UUID cannot be read; then
  // app_uuid stays null and build_match false.
  Json app_uuid;
  for (size_t i = 0; i < images.size() && i < kImageLimit; ++i) {
    const std::string* n = text(images[i], "name");
    if (n && *n == *proc) {
      if (const std::string* u = text(images[i], "uuid"))
        if (auto nu = normalize_uuid(*u)) app_uuid = *nu;
      break;
    }
  }
  Json build_match = false;
  if (const std::string* bu = text(id, "app_binary_uuid"))
    if (auto nb = normalize_uuid(*bu); nb && app_uuid.is_string()) build_match = *nb == app_uuid.get<std::string>();
  const Json stack = extract_native_stack(body, images);
  // Taken only when the top frame itself survived, because frames[0] may otherwise be a deeper
  // frame of the stack.
  Json fault_uuid;
  if (!stack["frames"].empty() && stack["frames"][0]["frame_index"] == 0) fault_uuid = stack["frames"][0]["image_uuid"];
  auto allowed = [&](const char* key, std::initializer_list<std::string_view> words) -> std::string {
    // Kept in a named local because v points into it.
    const Json ex = body.value("exception", Json());
    const std::string* v = text(ex, key);
    if (v && std::find(words.begin(), words.end(), *v) != words.end()) return *v;
    return "unknown";
  };
  const bool matched = pid_match && time_match && build_match == Json(true) && launch_match == Json(true);
  // The first failing test names the status, in the order pid, time, build, launch: a report with
  // a wrong pid and a wrong build says pid_mismatch.
  std::string status = matched                        ? "exact_pid_interval_launch_app_uuid"
                       : !pid_match                   ? "pid_mismatch"
                       : !time_match                  ? "outside_session_interval"
                       : build_match != Json(true)    ? "app_uuid_missing_or_mismatch"
                                                      : "launch_missing_or_mismatch";
  return Json{{"source", "linux_ips"},
              {"proc_name", *proc},
              {"pid", pid},
              {"capture_time", core::format_rfc3339(*cap)},
              {"launch_time", launch_time},
              {"exception_type", allowed("type", {"EXC_CRASH", "EXC_BAD_ACCESS", "EXC_BAD_INSTRUCTION", "EXC_RESOURCE",
                                                  "EXC_GUARD", "EXC_BREAKPOINT"})},
              {"signal_name", allowed("signal", {"SIGABRT", "SIGSEGV", "SIGBUS", "SIGILL", "SIGTRAP", "SIGKILL"})},
              {"faulting_thread", stack["thread_index"]},
              {"app_image_uuid", app_uuid},
              {"fault_image_uuid", fault_uuid},
              {"faulting_stack", stack},
              {"pid_match", pid_match},
              {"time_match", time_match},
              {"build_match", build_match},
              {"launch_match", launch_match},
              {"matched", matched},
              {"match_status", status}};
}

Json scan_reports(const Json& id, const std::vector<fs::path>& dirs, int64_t from, int64_t to) {
  return scan_reports(id, dirs, {}, from, to);
}

// Reads candidates from the folders and the spooled list and returns the chosen match with
// counters. from and to are Unix seconds, both inclusive. limited is set when an entry, candidate
// or byte limit cut the scan short, so a missing match is then not conclusive.
Json scan_reports(const Json& id, const std::vector<fs::path>& dirs, const std::vector<fs::path>& spooled, int64_t from,
                  int64_t to) {
  if (!identity_complete(id)) return incomplete();
  struct Candidate {
    fs::path path;
    int64_t sec = 0, nsec = 0;
  };
  std::vector<Candidate> cands;
  bool limited = false;
  size_t handled = 0;
  for (const auto& dir : dirs) {
    if (limited) break;
    DIR* d = ::opendir(dir.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Entries other than the two dot names count whether or not they are reports, and the count
      // carries on into the next folder and the spooled files.
      if (handled >= kMaxEntries) {
        limited = true;
        break;
      }
      ++handled;
      if (!core::unicode::has_utf8_shape(name) || !name.ends_with(".ips")) continue;
      if (!name.starts_with("vesperlyn_app-") && !name.starts_with("Vesperlyn-")) continue;
      const fs::path p = dir / std::string(name);
      struct stat st {};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      cands.push_back({p, st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
    }
    ::closedir(d);
  }
  // Spooled reports carry the spool's own file name; their content is judged like any other.
  for (const auto& p : spooled) {
    if (limited) break;
    if (handled >= kMaxEntries) {
      limited = true;
      break;
    }
    ++handled;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    cands.push_back({p, st.st_mtim.tv_sec, st.st_mtim.tv_nsec});
  }
  // Newest first, so the cut to kMaxCandidates below drops the oldest and the byte budget goes to
  // recent reports.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
  });
  if (cands.size() > kMaxCandidates) {
    limited = true;
    cands.resize(kMaxCandidates);
  }
  uint64_t examined = 0, unreadable = 0, mismatched = 0, outside = 0, bytes_read = 0;
  Json reasons = Json::object();
  std::vector<Json> matched;
  for (const auto& c : cands) {
    if (bytes_read >= kMaxTotalBytes) {
      limited = true;
      break;
    }
    ++examined;
    struct stat st {};
    // Checked again because the file may have changed since it was listed. O_NOFOLLOW refuses a
    // link put in its place, and fstat judges the file actually opened.
    if (::lstat(c.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) { ++unreadable; continue; }
    core::fs::UniqueFd fd(::open(c.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) { ++unreadable; continue; }
    if (static_cast<uint64_t>(st.st_size) > kMaxReportBytes) { ++unreadable; continue; }
    // One byte more than limit is requested so that an oversized file shows: with 1,000 bytes of
    // budget left, reading 1,001 means too long. st_size alone is not enough, as the file can grow
    // while it is read.
    const uint64_t limit = std::min(kMaxTotalBytes - bytes_read, kMaxReportBytes);
    std::string data;
    char buf[65536];
    bool err = false;
    while (data.size() <= limit) {
      const ssize_t n = ::read(fd.get(), buf, std::min<uint64_t>(sizeof buf, limit + 1 - data.size()));
      if (n < 0) {
        if (errno == EINTR) continue;
        err = true;
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (err) { ++unreadable; continue; }
    // Added before the content is judged, so rejected reports use up the budget too.
    bytes_read += data.size();
    if (data.size() > limit) { limited = true; continue; }
    if (!core::unicode::has_utf8_shape(data)) { ++unreadable; continue; }
    auto report = parse_ips_report(id, data);
    if (!report) { ++unreadable; continue; }
    const auto cap = parse_report_time((*report)["capture_time"].get<std::string>());
    const int64_t secs = unix_seconds(*cap);
    // The window is tested before the match, so a report outside it is counted there and gives no
    // mismatch reason.
    if (secs < from || secs > to) { ++outside; continue; }
    if ((*report)["matched"] == Json(true)) {
      matched.push_back(std::move(*report));
    } else {
      ++mismatched;
      const std::string st_text = (*report)["match_status"].get<std::string>();
      reasons[st_text] = reasons.value(st_text, 0) + 1;
    }
  }
  // The last element after this sort is the one reported, so the order set there decides which of
  // several matches wins.
  record_orderings::sort_crash_candidates(matched);
  const bool found = !matched.empty();
  return Json{{"source", "linux_ips"},
              {"available", found},
              {"matched", found},
              {"report", found ? matched.back() : Json()},
              {"candidates", examined},
              {"unreadable", unreadable},
              {"mismatched", mismatched},
              {"mismatch_reasons", reasons},
              {"outside_scope", outside},
              {"limited", limited},
              {"bytes_read", bytes_read},
              {"previous_run_id", id["run_id"]},
              {"previous_pid", id["pid"]},
              {"gap", found ? Json() : Json("matching_report_not_yet_available_or_identity_mismatch")},
              {"rescan", "performed_at_each_export"},
              {"association", "app_global"},
              {"termination_time", "unknown_until_matched_os_report"},
              {"boundary", "own-app filename and header prefilter; no raw reports, paths, registers, memory or symbols"}};
}

namespace {
// Not recursive: use_crash_spool and crash_spool_dir lock it themselves, so neither may be called
// with it held.
std::mutex g_spool_mu;
std::optional<fs::path> g_spool;  // guarded by g_spool_mu
}  // namespace

void use_crash_spool(const fs::path& spool) {
  std::lock_guard lock(g_spool_mu);
  g_spool = spool;
}

fs::path crash_spool_dir(const fs::path& app_data_dir) {
  std::lock_guard lock(g_spool_mu);
  return g_spool ? *g_spool : app_data_dir / "crashes";
}

// Yields the paths of spooled reports fit for scan_reports; a spool that cannot be listed gives an
// empty list rather than an error. Kind and size come from the manifest and are tested first,
// which spares verify_report_file the reports that would be dropped anyway.
std::vector<fs::path> spooled_report_files(const fs::path& spool) {
  std::vector<fs::path> out;
  auto reports = calbrest_crash_core::list_reports(spool);
  if (!reports) return out;
  for (const auto& r : *reports) {
    const auto& m = r.manifest;
    if (m.kind != calbrest_crash_core::CrashKind::AppleDiagnostic || m.size_bytes > kMaxReportBytes) continue;
    const fs::path file = calbrest_crash_core::report_folder(spool, m.report_id) / m.file_name;
    // A report whose file no longer matches its manifest is not evidence of anything.
    if (!calbrest_crash_core::verify_report_file(file, m)) continue;
    out.push_back(file);
  }
  return out;
}

// Each call lists and reads the files anew, so a report that arrives late can be found by a later
// call.
Json observe_os_crashes(const fs::path& app_data_dir, int64_t from, int64_t to) {
  const fs::path spool = crash_spool_dir(app_data_dir);
  return scan_reports(runtime_journal::shared_context_snapshot(), {crash_report_dir(app_data_dir)},
                      spooled_report_files(spool), from, to);
}

}  // namespace crash_metadata

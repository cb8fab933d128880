// Launch-session directories: the event files with rotation, the active marker, and reading the
// events back with their limits and gaps.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "core/unicode.h"
#include "core/uuid.h"
#include "diagnostic_sdk/store.h"

namespace diagnostic_sdk::store {
namespace {

core::Error coded(const std::string& code, int err) { return core::Error(code + ": " + core::os_error_text(err), code); }

int create_exclusive(const stdfs::path& p) {
  return ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
}

stdfs::path numbered(const stdfs::path& dir, int n) { return dir / fmt::format("events.{}.jsonl", n); }

std::string compact_utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

core::Result<SessionWriter> SessionWriter::create(const stdfs::path& root, const DeviceInfo& device,
                                                  const BuildInfo& build) {
  SessionWriter w;
  w.session_id_ = compact_utc_now() + "-" + core::Uuid::v4().to_simple_string().substr(0, 8);
  w.dir_ = root / "launches" / w.session_id_;
  TRY(private_dir(w.dir_));
  w.file_ = core::fs::UniqueFd(create_exclusive(w.dir_ / "events.jsonl"));
  if (!w.file_) return std::unexpected(coded("events_open_failed", errno));
  Json session = Json::object();
  session["build"] = to_json(build);
  session["contract"] = 1;
  session["device"] = to_json(device);
  session["note"] = "one launch session; active marker means exit was not observed";
  session["process_id"] = static_cast<uint64_t>(::getpid());
  session["session_id"] = w.session_id_;
  session["started_at"] = model::now_rfc3339();
  session["timezone"] = "UTC";
  TRY(write_json_atomic(w.dir_ / "session.json", session));
  core::fs::UniqueFd active(create_exclusive(w.dir_ / "active"));
  if (!active) return std::unexpected(coded("active_open_failed", errno));
  return w;
}

core::Status SessionWriter::write_event(const Json& event) {
  std::string line;
  line.reserve(128);
  try {
    line = core::json::write_compact(event);
  } catch (const std::exception& e) {
    return core::fail(e.what(), "json_write_failed");
  }
  line.push_back('\n');
  return write_line(line);
}

core::Status SessionWriter::write_line(std::string_view line) {
  if (bytes_in_file_ != 0 && bytes_in_file_ + line.size() > kRotateBytes) {
    ::unlink(numbered(dir_, kRotatedFiles).c_str());
    for (int n = kRotatedFiles - 1; n >= 1; --n) {
      struct stat st {};
      if (::stat(numbered(dir_, n).c_str(), &st) == 0) ::rename(numbered(dir_, n).c_str(), numbered(dir_, n + 1).c_str());
    }
    const stdfs::path current = dir_ / "events.jsonl";
    struct stat st {};
    if (::stat(current.c_str(), &st) == 0 && ::rename(current.c_str(), numbered(dir_, 1).c_str()) != 0)
      return std::unexpected(coded("rotate_failed", errno));
    core::fs::UniqueFd fresh(create_exclusive(current));
    if (!fresh) return std::unexpected(coded("events_reopen_failed", errno));
    file_ = std::move(fresh);
    bytes_in_file_ = 0;
    ++rotations_;
  }
  if (auto w = core::fs::write_all(file_.get(), line); !w)
    return core::fail("events_write_failed: " + w.error().message, "events_write_failed");
  bytes_in_file_ += line.size();
  return {};
}

core::Status SessionWriter::sync() {
  if (::fdatasync(file_.get()) != 0) return core::fail(core::os_error_text(errno), "events_sync_failed");
  return {};
}

core::Status SessionWriter::close() {
  if (::fdatasync(file_.get()) != 0) return std::unexpected(coded("events_sync_failed", errno));
  Json closed = Json::object();
  closed["closed_at"] = model::now_rfc3339();
  closed["note"] = "close observed at process exit; worker completion is not implied";
  closed["outcome"] = "clean_exit_observed";
  closed["timezone"] = "UTC";
  TRY(write_json_atomic(dir_ / "closed.json", closed));
  ::unlink((dir_ / "active").c_str());
  return {};
}

SessionEvents read_session_events(const stdfs::path& session_dir) {
  SessionEvents out;
  const std::string name = session_dir.filename().native();
  const std::string session_id = core::unicode::is_valid_utf8(name) ? name : std::string();
  std::map<uint64_t, Json> kept;
  uint64_t accepted = 0;
  std::vector<stdfs::path> files;
  for (int n = kRotatedFiles; n >= 1; --n) files.push_back(numbered(session_dir, n));
  files.push_back(session_dir / "events.jsonl");
  bool stop = false;
  core::json::ParseOptions options;
  options.refuse_duplicates = false;
  for (const auto& file : files) {
    if (stop) break;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode)) {
      ++out.unreadable_files;
      continue;
    }
    if (out.bytes_read >= kJsonFileLimit) {
      out.read_limit_reached = true;
      break;
    }
    const uint64_t budget = kJsonFileLimit - out.bytes_read;
    core::fs::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      ++out.unreadable_files;
      continue;
    }
    std::string bytes;
    bool failed = false;
    char buf[65536];
    while (bytes.size() < budget + 1) {
      const size_t want = std::min<uint64_t>(sizeof buf, budget + 1 - bytes.size());
      const ssize_t r = ::read(fd.get(), buf, want);
      if (r < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (r == 0) break;
      bytes.append(buf, static_cast<size_t>(r));
    }
    if (failed) {
      ++out.unreadable_files;
      continue;
    }
    out.bytes_read += bytes.size();
    if (bytes.size() > budget) out.read_limit_reached = true;
    size_t pos = 0;
    while (pos < bytes.size()) {
      size_t nl = bytes.find('\n', pos);
      if (nl == std::string::npos) nl = bytes.size();
      const std::string_view piece(bytes.data() + pos, nl - pos);
      pos = nl + 1;
      if (piece.empty()) continue;
      if (accepted >= kReadEventLimit) {
        out.count_limit_reached = true;
        stop = true;
        break;
      }
      auto value = core::json::parse(piece, options);
      if (!value) {
        ++out.malformed_lines;
        continue;
      }
      auto event = model::sanitize_event(*value, session_id, out.fields_dropped);
      if (!event) {
        ++out.malformed_lines;
        continue;
      }
      const uint64_t seq = core::json::as_unsigned(core::json::member(*event, "seq")).value_or(0);
      if (kept.contains(seq)) {
        ++out.duplicate_sequences;
        continue;
      }
      const std::string level = core::json::member_text(*event, "level");
      if (level == "debug")
        ++out.debug_count;
      else if (level == "warn")
        ++out.warn_count;
      else if (level == "error")
        ++out.error_count;
      else
        ++out.info_count;
      ++accepted;
      kept.emplace(seq, std::move(*event));
    }
  }
  uint64_t expected = 1;
  for (auto& [seq, event] : kept) {
    if (seq > expected) out.gaps.emplace_back(expected, seq - 1);
    expected = seq + 1;
    out.events.push_back(std::move(event));
  }
  if (const auto health = read_json(session_dir / "health.json")) {
    const auto last = core::json::as_unsigned(core::json::member(*health, "last_seq"));
    if (last && *last >= expected) out.gaps.emplace_back(expected, *last);
  }
  return out;
}

std::vector<stdfs::path> session_dirs(const stdfs::path& root) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(root / "launches", ec);
  if (ec) return out;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat lst {}, st {};
    if (::lstat(it->path().c_str(), &lst) != 0 || S_ISLNK(lst.st_mode)) continue;
    if (::stat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string name = it->path().filename().native();
    if (!core::unicode::is_valid_utf8(name) || !valid_session_id(name)) continue;
    out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace diagnostic_sdk::store

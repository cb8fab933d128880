/*
 * Drains a child's output pipe and keeps only counts of lines, bytes and over-long lines, never
 * the text. A detached reader thread loops over the pipe, hands its counts on in batches, and each
 * batch is appended to a per-process daily log and reported to the journal. While a port-conflict
 * notifier is set, the reader also collects the current line, tests it for an address-in-use
 * message and answers once. Threads share the writer lock, which keeps file work in sequence, and
 * the counter of running readers.
 */
#include "local_ai_runtime/runtime_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/saturating.h"

namespace local_ai_runtime {
namespace {

namespace fs = std::filesystem;

// Kept in lower case because they are searched for in a lowered copy of the text.
constexpr std::string_view kPhrases[] = {"couldn't bind to server socket", "couldn't bind http server socket",
                                         "failed to bind ip address", "address already in use"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_errno_addrinuse(std::string_view word) {
  std::string_view digits = word;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  int32_t n = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  if (word.front() == '-') n = -n;
  return n == EADDRINUSE;
}

// Rotation, pruning and appending span several system calls, so two readers of this process must
// not interleave them. Other processes write under their own process id and need no share in this
// lock.
std::mutex& writer_lock() {
  static std::mutex mu;
  return mu;
}

std::atomic<uint64_t> g_readers{0};

// The local day goes into the file name, so the first record after local midnight starts a new
// file. localtime_r is used because several reader threads may be here at once.
std::string local_date() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

using core::os_error;

// Size and time are taken once per file, so sorting and pruning work from the same snapshot.
struct LogFile {
  fs::path path;
  uint64_t size = 0;
  struct timespec mtime {};
};

core::Status write_record(const fs::path& log_dir, uint64_t lines, uint64_t bytes, uint64_t truncated,
                          const nlohmann::json& correlation) {
  std::error_code ec;
  fs::create_directories(log_dir, ec);
  if (ec) return core::fail(ec.message());
  const std::string name = metadata_log_name(local_date());
  const fs::path path = log_dir / name;
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  // A link under the log's name is refused before the rotation step can rename it.
  if (exists && S_ISLNK(st.st_mode)) return std::unexpected(os_error(EACCES));
  if (exists && static_cast<uint64_t>(st.st_size) >= kMetadataRotateBytes) {
    fs::path previous = path;
    previous.replace_extension(".previous");
    // One earlier generation is kept, so the old ".previous" goes first; its absence is the normal
    // case on a first rotation.
    if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    if (::rename(path.c_str(), previous.c_str()) != 0) return std::unexpected(os_error(errno));
    runtime_journal::record("runtime_logs", "runtime_log_rotated",
                            {{"outcome", "success"}, {"reason_code", "daily_rotation"}});
  }

  std::vector<LogFile> files;
  uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(log_dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() < 14 || !file.starts_with("local-ai-meta-")) continue;
    if (!file.ends_with(".log") && !file.ends_with(".previous")) continue;
    struct stat fst {};
    if (::lstat(entry.path().c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    files.push_back({entry.path(), static_cast<uint64_t>(fst.st_size), fst.st_mtim});
    total += static_cast<uint64_t>(fst.st_size);
  }
  if (ec) return core::fail(ec.message());
  std::stable_sort(files.begin(), files.end(), [](const LogFile& a, const LogFile& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  // The closing dash keeps process 12 from matching files of process 123.
  const std::string own_prefix = fmt::format("local-ai-meta-{}-", ::getpid());
  for (const auto& f : files) {
    // Oldest files go first until the total is below the limit. Other processes' files count
    // towards the total but are left alone, as is the file about to be written.
    if (total < kMetadataDirectoryBytes) break;
    if (!f.path.filename().string().starts_with(own_prefix) || f.path == path) continue;
    if (::unlink(f.path.c_str()) != 0) return std::unexpected(os_error(errno));
    total = total > f.size ? total - f.size : 0;
  }
  // If what may be removed was not enough, the record is dropped with ENOSPC, so the folder does
  // not grow further.
  if (total >= kMetadataDirectoryBytes) return std::unexpected(os_error(ENOSPC));

  // O_NOFOLLOW covers a link that appears after the lstat above; O_APPEND adds to the day's
  // earlier records.
  core::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(os_error(errno));
  const nlohmann::json record = {{"bytes", bytes},
                                 {"correlation", correlation.is_object() ? correlation : nlohmann::json::object()},
                                 {"lines", lines},
                                 {"metadata_only", true},
                                 {"truncated", truncated}};
  const std::string line = record.dump() + "\n";
  size_t done = 0;
  // A write may take only part of the line, so the loop continues from the bytes already stored.
  while (done < line.size()) {
    const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

// Looks first for error names and numbers as whole words, then for known phrases anywhere. On
// Linux "errno: 98" matches because 98 is EADDRINUSE, while a bare "98" does not. An underscore
// belongs to a word, so "eaddrinuse_count" is no match.
bool is_address_in_use(std::string_view text) {
  size_t i = 0;
  bool next_is_number = false;
  while (i < text.size()) {
    while (i < text.size() && !word_byte(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && word_byte(text[i])) ++i;
    if (start == i) break;
    std::string_view word = text.substr(start, i - start);
    if (next_is_number) {
      // Only the word right after "errno" is read as a number, and it is used up either way: in
      // "errno is 98" the word "is" takes that place.
      next_is_number = false;
      if (is_errno_addrinuse(word)) return true;
      continue;
    }
    if (iequals(word, "eaddrinuse") || iequals(word, "wsaeaddrinuse")) return true;
    if (iequals(word, "errno") || iequals(word, "wsagetlasterror")) next_is_number = true;
  }
  std::string lowered(text);
  for (char& c : lowered) c = lower(c);
  for (auto phrase : kPhrases)
    if (lowered.find(phrase) != std::string::npos) return true;
  return false;
}

std::string metadata_log_name(std::string_view date) { return fmt::format("local-ai-meta-{}-{}.log", ::getpid(), date); }

core::Status write_runtime_metadata(const fs::path& log_dir, uint64_t lines, uint64_t bytes, uint64_t truncated,
                                    const nlohmann::json& correlation) {
  core::Status written;
  {
    std::lock_guard lock(writer_lock());
    // Advancing the directory iterator and dumping JSON with invalid UTF-8 both throw; here that
    // becomes a failed status like the others.
    try {
      written = write_record(log_dir, lines, bytes, truncated, correlation);
    } catch (const std::exception& e) {
      written = core::fail(e.what());
    }
  }
  // The journal is written after the lock is released. The fixed members are set last, so they
  // replace correlation members of the same name.
  nlohmann::json fields = correlation.is_object() ? correlation : nlohmann::json::object();
  fields["metadata_only"] = true;
  fields["count"] = lines;
  fields["bytes"] = bytes;
  fields["truncated"] = truncated;
  fields["writable"] = written.has_value();
  fields["flush_ok"] = written.has_value();
  if (written) {
    fields["reason_code"] = "metadata_only_capture";
    runtime_journal::record("runtime_logs", "runtime_output_bounded", std::move(fields));
  } else {
    fields["reason_code"] = "write_unwritable";
    runtime_journal::record("runtime_logs", "runtime_log_write_failed", std::move(fields));
  }
  return written;
}

void read_child_output(OutputReaderSetup setup) {
  core::fs::UniqueFd pipe(setup.pipe);
  // Our end may be non-blocking; the reader blocks in poll instead.
  nlohmann::json fields = setup.fields.is_object() ? setup.fields : nlohmann::json::object();
  fields["stream"] = setup.stream;
  runtime_journal::record("runtime_logs", "runtime_reader_started", fields);

  uint64_t lines = 0, bytes = 0, truncated = 0, line_length = 0;
  std::string line;
  auto& notifier = setup.port_conflict_notifier;
  char buf[4096];
  bool failed = false;
  for (;;) {
    const ssize_t n = ::read(pipe.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{pipe.get(), POLLIN, 0};
        ::poll(&p, 1, -1);
        continue;
      }
      failed = true;
      break;
    }
    for (ssize_t k = 0; k < n; ++k) {
      const char c = buf[k];
      bytes = core::sat_add(bytes, 1);
      line_length = core::sat_add(line_length, 1);
      // Equality counts a long line once, however far it runs on. The newline is included, so 4095
      // bytes of text plus newline is the longest line not counted.
      if (line_length == 4097) truncated = core::sat_add(truncated, 1);
      if (notifier && line.size() < 4096) line.push_back(c);
      if (c == '\n') {
        if (notifier && is_address_in_use(line)) {
          notifier->send(true);
          // Dropping the notifier limits it to one answer and also ends the collecting of line
          // text.
          notifier.reset();
        }
        line.clear();
        line_length = 0;
        lines = core::sat_add(lines, 1);
      }
    }
    // Tested once per read, not per line, so a batch can exceed 64 lines or 65536 bytes by what
    // one read of up to 4096 bytes brought in.
    if (lines > 63 || bytes >= 65536) {
      (void)write_runtime_metadata(setup.metadata_dir, lines, bytes, truncated, fields);
      lines = bytes = truncated = 0;
    }
  }
  if (failed) {
    nlohmann::json f = fields;
    f["outcome"] = "failed";
    f["reason_code"] = "stream_failed";
    runtime_journal::record("runtime_logs", "runtime_log_write_failed", std::move(f));
  }
  // No finished line matched, so the unfinished last one decides, and the waiting side gets false
  // instead of silence. This runs after a read error too.
  if (notifier) {
    notifier->send(is_address_in_use(line));
    notifier.reset();
  }
  // Output "a" newline "b" ends with one finished line and one open byte, and is recorded as 2
  // lines and 3 bytes.
  if (bytes > 0) (void)write_runtime_metadata(setup.metadata_dir, lines + (line_length > 0 ? 1 : 0), bytes, truncated, fields);
  fields["stage"] = "worker_returning";
  fields["reason_code"] = "reader_eof_or_error";
  runtime_journal::record("runtime_logs", "runtime_reader_returning", std::move(fields));
}

bool start_output_reader(OutputReaderSetup setup) {
  // Counted before the thread exists, so a reader that has just started is not missed; a failed
  // thread start takes the count back.
  g_readers.fetch_add(1);
  try {
    std::thread([s = std::move(setup)]() mutable {
      read_child_output(std::move(s));
      g_readers.fetch_sub(1);
    }).detach();
    return true;
  } catch (...) {
    g_readers.fetch_sub(1);
    return false;
  }
}

uint64_t running_output_readers() { return g_readers.load(); }

}  // namespace local_ai_runtime

/*
 * Adds one JSON line for either of two start-up events to a log in the journal folder, writing it
 * directly instead of through the journal's queue. A separate lock file serialises processes for
 * the whole operation. Under it the log is created, appended to, or, once too large, rewritten
 * with only its newest lines. Every failure comes back as false.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/owned_file.h"
#include "core/uuid.h"
#include "crash_metadata/build_identity.h"
#include "runtime_journal/journal.h"
#include "runtime_journal/retention.h"

namespace runtime_journal {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr uint64_t kAppendLimit = 262'144;
constexpr size_t kKeepBytes = 196'608;

// Takes the descriptor over and closes it on return. False can also mean that the bytes were
// written but the sync failed.
bool write_and_sync(std::string_view bytes, core::fs::UniqueFd fd) {
  if (!fd) return false;
  if (!core::fs::write_all(fd.get(), bytes)) return false;
  return ::fsync(fd.get()) == 0;
}

}  // namespace

bool record_startup_attempt(const fs::path& app_data_dir, std::string_view event, Json fields) {
  const bool lock_failed = event == "startup_instance_lock_failed";
  if (!lock_failed && event != "startup_already_running") return false;
  const fs::path dir = app_data_dir / kJournalDirName;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return false;
  const fs::path log = dir / "startup-attempts.jsonl";
  const fs::path lock_path = dir / "startup-attempts.jsonl.lock";
  struct stat st {};
  // An existing link, directory or FIFO under the lock's name is refused; a missing file is
  // created by the open below.
  if (::lstat(lock_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return false;
  core::fs::UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock) return false;
  const auto start = std::chrono::steady_clock::now();
  // Tries every 15 ms for about two seconds, then gives up. The lock is on its own file because
  // the rename below replaces the log, and a lock on the old log would not hold back a process
  // that opens the new one.
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() - start >= std::chrono::seconds(2)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }
  const std::string at = now_rfc3339();
  auto [clean, rejected] = sanitize_fields(fields, "app", event);
  // Removed so that the count set below, after the filter, is the only one recorded; with nothing
  // rejected the key is absent.
  clean.erase("rejected_fields");
  clean["app_binary_uuid"] = crash_metadata::executable_image_uuid().value_or("unavailable");
  if (auto launch = crash_metadata::process_start_time()) clean["process_launch_at"] = *launch;
  clean["started_at"] = at;
  if (rejected > 0) clean["rejected_fields"] = rejected;
  // Exactly the eleven keys that the reader's strict test wants. Fresh identifiers with seq 1 and
  // mono_ms 0 make each attempt a run of its own.
  const Json record = {{"at", at},
                       {"event", std::string(event)},
                       {"fields", std::move(clean)},
                       {"level", lock_failed ? "error" : "info"},
                       {"module", "app"},
                       {"mono_ms", 0},
                       {"pid", static_cast<uint32_t>(::getpid())},
                       {"process_instance_id", core::new_uuid_v4()},
                       {"run_id", core::new_uuid_v4()},
                       {"schema", 1},
                       {"seq", 1}};
  std::string line;
  try {
    // dump throws on text that is not valid UTF-8. It also escapes line breaks inside strings, so
    // a record stays on one line.
    line = record.dump() + "\n";
  } catch (...) {
    return false;
  }
  struct stat lst {};
  const bool exists = ::lstat(log.c_str(), &lst) == 0;
  if (!exists) {
    // O_EXCL makes the open fail if anything has taken the name since the check.
    return write_and_sync(line, core::fs::UniqueFd(::open(log.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)));
  }
  // Appended to or rewritten only when it is the program's own log: never through a link or a
  // second name, never waiting on a FIFO. Another file is refused and set aside, so that the next
  // attempt starts the log afresh.
  auto own = core::fs::open_owned_file(log, O_RDWR | O_APPEND, core::fs::kOwnedReadableByOthers);
  if (!own) {
    if (core::fs::is_owned_file_refusal(own.error())) (void)core::fs::set_aside(log, own.error().reason_code, "startup-attempts");
    return false;
  }
  // A log of 262,000 bytes and a line of 300 would make 262,300, over the limit, so the log is
  // rewritten instead.
  if (static_cast<uint64_t>(lst.st_size) + line.size() <= kAppendLimit) return write_and_sync(line, std::move(*own));
  auto content = core::fs::read_owned_file(log, std::nullopt, core::fs::kOwnedReadableByOthers);
  if (!content) return false;
  std::string all = std::move(*content) + line;
  if (all.size() > kKeepBytes) {
    // Cuts at a line end so that no partial record is kept: from 262,300 bytes the search starts
    // at offset 65,692, and what follows the first newline found is at most 196,607 bytes. If that
    // newline is the final one, only the new line is kept.
    const size_t nl = all.find('\n', all.size() - kKeepBytes);
    all = nl == std::string::npos || nl + 1 >= all.size() ? line : all.substr(nl + 1);
  }
  const fs::path tmp = dir / fmt::format("startup-attempts.jsonl.{}.tmp", ::getpid());
  core::fs::UniqueFd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The new content is synced before the rename gives it the log's name, so a reader opens either
  // the old log or the complete new one.
  if (!fd || !write_and_sync(all, std::move(fd)) || ::rename(tmp.c_str(), log.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace runtime_journal

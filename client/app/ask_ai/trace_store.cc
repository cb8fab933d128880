/*
 * Stores a run's trace while the recordings it cites are still available. write_trace collects
 * their ids, expands them through the locked writer connection and only then resolves the path,
 * which also creates the folder and narrows its mode. A step that fails ends the call, and the
 * rename comes last, so a failed write leaves the earlier trace in place.
 */
#include "ask_ai/trace_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <fmt/format.h>

#include "ask_ai/memo_references.h"
#include "ask_ai/run_registry.h"
#include "core/fs.h"

namespace ask_ai {

namespace fs = std::filesystem;
namespace json = core::json;

namespace {

std::string os_error_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

core::Status narrow_to_private(const fs::path& dir) {
  struct stat st {};
  // lstat describes a link itself, so a link to a folder fails the S_ISDIR test below instead of
  // passing as its target.
  if (::lstat(dir.c_str(), &st) != 0) return core::fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return core::fail(std::string(kTraceFolderLinked));
  // The mask keeps the setuid, setgid and sticky bits, so a folder at 02700 is reset to 0700 too.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return core::fail(os_error_text(errno));
  return {};
}

core::Status write_replacing(const fs::path& target, const fs::path& temp, std::string_view bytes) {
  core::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return core::fail(os_error_text(errno));
  // open applies its mode only to a file it creates; a leftover temporary file at 0644 is narrowed
  // here, before the bytes go in.
  if (::fchmod(fd.get(), 0600) != 0) return core::fail(os_error_text(errno));
  TRY(core::fs::write_all(fd.get(), bytes));
  // release hands the descriptor over, so the destructor does not close it a second time; an error
  // reported by close stops the rename.
  if (::close(fd.release()) != 0) return core::fail(os_error_text(errno));
  if (::rename(temp.c_str(), target.c_str()) != 0) return core::fail(os_error_text(errno));
  return {};
}

}  // namespace

core::PoisonableMutex& trace_store_lock() {
  static core::PoisonableMutex lock;
  return lock;
}

core::Result<fs::path> trace_folder(const fs::path& workspace_dir) {
  const fs::path dir = workspace_dir / kTraceFolder;
  std::error_code ec;
  fs::create_directories(workspace_dir, ec);
  if (ec) return core::fail(fmt::format("{} (os error {})", ec.message(), ec.value()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return core::fail(os_error_text(errno));
  TRY(narrow_to_private(dir));
  return dir;
}

core::Result<fs::path> trace_path(const fs::path& workspace_dir, std::string_view run_id) {
  const std::string id = TRY(canonical_run_id(run_id));
  const fs::path dir = TRY(trace_folder(workspace_dir));
  return dir / (id + ".json");
}

void collect_trace_sources(const json::Value& trace, std::set<std::string>& ids) {
  collect_memo_ids(json::member(trace, "request"), ids);
  collect_memo_ids(json::member(trace, "source_snapshot"), ids);
  if (const auto& attempts = json::member(trace, "interrupted_attempts"); attempts.is_array())
    for (const auto& attempt : attempts) collect_memo_ids(json::member(attempt, "source_snapshot"), ids);
}

core::Status write_trace(const fs::path& workspace_dir, workspace_database::WorkspaceWriter& writer,
                         const json::Value& trace) {
  // Both locks are held until return, so no purge can run between the check of the ids and the
  // rename.
  auto store = TRY(trace_store_lock().lock());
  auto guard = TRY(workspace_database::lock_writer_checked(writer));
  std::set<std::string> ids;
  collect_trace_sources(trace, ids);
  if (!TRY(expand_source_memo_ids(guard.connection(), ids)))
    return core::fail(std::string(kSourceUnavailable), "source_unavailable");
  const fs::path target = TRY(trace_path(workspace_dir, json::member_text(trace, "run_id")));
  fs::path temp = target;
  temp.replace_extension(".tmp");
  return write_replacing(target, temp, json::write_pretty(trace));
}

}  // namespace ask_ai

/*
 * Turns one step of an update into a stored record and an output line. emit_state fills the record
 * from the request, has write_state replace the file, and then calls emit. If the write fails it
 * returns before the line goes out; a request without a state path gets the line alone.
 */
#include "update_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/fault.h"
#include "core/fs.h"
#include "core/json.h"

namespace calbrest_update_helper_core {
namespace fs = std::filesystem;
namespace j = core::json;

void emit(const LineSink& out, std::string_view state, std::string_view message) {
  j::Ordered line = j::Ordered::object();
  line["state"] = std::string(state);
  line["message"] = std::string(message);
  out(j::write_compact(line) + "\n");
}

core::Status write_state(const fs::path& file, const UpdateState& state) {
  if (!file.has_parent_path()) return core::fail("update state path has no parent");
  const fs::path dir = file.parent_path();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  // In the target's own folder, because a rename cannot cross filesystems.
  const fs::path temp = dir / (".update-state-" + std::to_string(::getpid()) + ".tmp");
  // Serialised before the file is opened, so a record that fails here leaves no temporary file.
  const std::string bytes = TRY(j::to_checked_text(state));
  {
    // The inner block closes the descriptor before the rename.
    core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)));
    TRY(core::fs::write_all(fd.get(), bytes));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

core::Status emit_state(const LineSink& out, const UpdateRequest& request, UpdatePhase phase, std::string_view message,
                        uint64_t received, std::optional<std::string> error_code) {
  UpdateState s;
  s.state = phase;
  s.current_version = request.current_version;
  s.target_version = request.target_version;
  s.received_bytes = received;
  s.total_bytes = request.size_bytes;
  // An unknown or zero size is not divided by, and progress keeps its initial value.
  if (request.size_bytes && *request.size_bytes > 0)
    s.progress = std::min(1.0, static_cast<double>(received) / static_cast<double>(*request.size_bytes));
  s.message = std::string(message);
  s.error = std::move(error_code);
  s.release_notes = request.release_notes;
  s.silent = request.silent;
  if (request.state_path) TRY(write_state(*request.state_path, s));
  emit(out, phase_text(phase), message);
  return {};
}

}  // namespace calbrest_update_helper_core

/*
 * Keeps the process-wide settings of local model storage and builds the checks made before and
 * during work on model files. The roots live in shared_objects, and the model root is also passed
 * to the asset download, so set it before asking for disk space. The live checks are handed to the
 * hashing routine, which calls them between chunks and stops at the first failure.
 */
#include "local_ai_models/storage.h"

#include <atomic>

#include <sys/statvfs.h>

#include <cerrno>
#include <limits>

#include "asset_download/prepare/whisper_status.h"
#include "core/journal.h"
#include "core/json.h"
#include "inference_queue/inference_queue.h"
#include "shared_objects/service_slots.h"

namespace local_ai_models {

namespace fs = std::filesystem;
using nlohmann::json;

void set_model_storage_root(const fs::path& root) {
  (void)shared_objects::set_model_storage_root(root.string());
  // The downloads resolve the same root (whichever value was set first).
  if (auto set = model_storage_root()) asset_download::prepare::set_model_storage_root(*set);
}

void set_data_root(const fs::path& root) { (void)shared_objects::set_local_model_data_root(root.string()); }

// The error for a root that was not set passes through unchanged.
core::Result<fs::path> model_storage_root() { return fs::path(TRY(shared_objects::model_storage_root())); }

core::Result<fs::path> data_root() {
  if (auto root = shared_objects::local_model_data_root()) return fs::path(*root);
  return model_storage_root();
}

namespace {
std::atomic<bool> g_evaluation_install{false};
}  // namespace

// The release store pairs with the acquire load below: a thread that reads true also sees what was
// written before the flag was set.
void set_evaluation_install() { g_evaluation_install.store(true, std::memory_order_release); }
bool evaluation_install() { return g_evaluation_install.load(std::memory_order_acquire); }

core::Result<json> disk_space_check_at(const fs::path& root, uint64_t required_bytes) {
  struct statvfs st {};
  if (::statvfs(root.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  // f_bavail counts the blocks an unprivileged process may use, in units of f_frsize. Both are
  // widened first so that the product is computed in 64 bits.
  const uint64_t free_bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  // 1000000000 required bytes need 1268435456 free. Near the top of the range a plain sum would
  // wrap to a small number and pass on a nearly full disk.
  const uint64_t needed = required_bytes > std::numeric_limits<uint64_t>::max() - kFreeSpaceMargin
                              ? std::numeric_limits<uint64_t>::max()
                              : required_bytes + kFreeSpaceMargin;
  // `required_bytes` is reported without the margin, so `sufficient` can be false although the
  // free bytes exceed it.
  json out = {{"free_bytes", free_bytes}, {"required_bytes", required_bytes}, {"sufficient", free_bytes >= needed}};
  runtime_journal::record("asset-download", "disk_space_checked", out);
  return out;
}

core::Result<json> disk_space_check(uint64_t required_bytes) {
  return disk_space_check_at(TRY(model_storage_root()), required_bytes);
}

namespace {

// The returned check holds `deferred` by reference and `text` as a view, so both must outlive it.
// The two callers below pass constants for the text.
ContinueCheck live_check(std::atomic<bool>& deferred, std::function<uint64_t()> live_sessions, std::string_view text) {
  if (!live_sessions)
    live_sessions = [] { return inference_queue::LIVE_SESSIONS.load(std::memory_order_acquire); };
  // The count is read anew on each call, so a session that starts in the middle of a hash stops it
  // at the next check.
  return [&deferred, live_sessions = std::move(live_sessions), text]() -> core::Status {
    if (live_sessions() == 0) return {};
    // Set before failing, so the caller can tell a deferral from a real error. Nothing here clears
    // it again.
    deferred.store(true, std::memory_order_release);
    return core::fail(std::string(text));
  };
}

}  // namespace

ContinueCheck projector_verification_live_check(std::atomic<bool>& deferred, std::function<uint64_t()> live_sessions) {
  return live_check(deferred, std::move(live_sessions), kProjectorDeferred);
}

ContinueCheck model_verification_live_check(std::atomic<bool>& deferred, std::function<uint64_t()> live_sessions) {
  return live_check(deferred, std::move(live_sessions), kModelDeferred);
}

}  // namespace local_ai_models

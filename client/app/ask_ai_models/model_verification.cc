/*
 * Proves model files by size and SHA-256, and answers cheaper questions from two process-wide
 * tables. The verify functions write the first table after a digest match;
 * record_verification_outcome writes the second, which can also hold failure texts. Lookups
 * compare the stored stamp with a fresh stat, so a replaced file with a new size or modification
 * time counts as unproven again. The tables have separate locks, and neither is held while a file
 * is hashed.
 */
#include "ask_ai_models/model_verification.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "core/poison_mutex.h"

namespace ask_ai_models {

namespace fs = std::filesystem;

namespace {

struct VerifiedFiles {
  core::PoisonableMutex mu;
  std::map<fs::path, FileStamp> entries;  // guarded by mu
};
VerifiedFiles& verified_files() {
  static VerifiedFiles v;
  return v;
}

// A verdict holds for this stamp alone; no failure text means the file was verified.
struct Outcome {
  FileStamp stamp;
  std::optional<std::string> failure;
};
struct VerificationOutcomes {
  core::PoisonableMutex mu;
  std::map<fs::path, Outcome> entries;  // guarded by mu
};
VerificationOutcomes& outcomes() {
  static VerificationOutcomes v;
  return v;
}

// Held by whoever hashes a weights file; guards no data.
core::PoisonableMutex& weights_hash_lock() {
  static core::PoisonableMutex mu;
  return mu;
}

std::atomic<uint64_t> g_weights_hashes{0};

struct Meta {
  bool regular = false;
  FileStamp stamp;
};

core::Result<Meta> read_meta(const fs::path& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file passes with the size and time of its
  // target.
  if (::stat(path.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  return Meta{S_ISREG(st.st_mode),
              FileStamp{static_cast<uint64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                        static_cast<uint32_t>(st.st_mtim.tv_nsec)}};
}

// Nothing when not recorded with this stamp; the poisoned-lock text passes.
core::Result<bool> verified_with(const fs::path& path, const FileStamp& stamp) {
  auto& v = verified_files();
  auto guard = TRY(v.mu.lock());
  auto it = v.entries.find(path);
  // A file recorded with size 100 and time 5 no longer matches once its time becomes 6, even if
  // the bytes are the same, and has to be hashed again.
  return it != v.entries.end() && it->second == stamp;
}

core::Status remember(const fs::path& path, const FileStamp& stamp) {
  auto& v = verified_files();
  auto guard = TRY(v.mu.lock());
  v.entries[path] = stamp;
  return {};
}

// Steps shared by verification and the installed-files check: the file's stamp, or the texts.
core::Result<FileStamp> sized_stamp(const CataloguedFile& weights) {
  auto meta = read_meta(weights.path);
  // Any stat error gives this text, so a file in an unreadable directory is also reported as not
  // installed.
  if (!meta) return core::fail(weights.name + " is not installed");
  if (!meta->regular || meta->stamp.size != weights.size_bytes)
    return core::fail(weights.name + " is missing or has an unexpected size");
  return meta->stamp;
}

}  // namespace

core::Result<FileStamp> file_stamp(const fs::path& path) {
  auto meta = TRY(read_meta(path));
  return meta.stamp;
}

uint64_t weights_hash_count() { return g_weights_hashes.load(); }

core::Result<fs::path> verify_model_weights(const CataloguedFile& weights, const local_ai_models::ContinueCheck& check) {
  const FileStamp stamp = TRY(sized_stamp(weights));
  // Tried before the hash lock, so a proven file does not wait behind the hash of another one.
  if (TRY(verified_with(weights.path, stamp))) return weights.path;
  for (;;) {
    if (check) TRY(check());
    // Polls instead of blocking, so a waiting caller still asks its check about every 20 ms and
    // can be cancelled. Nothing returned means the lock is held elsewhere; an error inside the
    // result ends the wait.
    auto attempt = weights_hash_lock().try_lock();
    if (!attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!*attempt) return std::unexpected(attempt->error());
    // The moved guard lives to the end of this pass, so the lock covers the hash, the second stat
    // and the record.
    auto held = std::move(**attempt);
    // The previous holder may have hashed this very file. If two callers want it, the second finds
    // the record here and the hash count rises by 1, not 2.
    if (TRY(verified_with(weights.path, stamp))) return weights.path;
    // Counted before reading, so a cancelled or failed hash counts too.
    g_weights_hashes.fetch_add(1);
    const std::string digest = TRY(local_ai_models::sha256_file(weights.path, check));
    if (digest != weights.sha256) return core::fail(weights.name + " failed SHA-256 verification; reinstall it");
    // A matching digest is remembered only if the stamp still equals the one taken before the
    // hash; otherwise the proof could be filed for a file that has since been replaced.
    const Meta after = TRY(read_meta(weights.path));
    if (after.stamp != stamp || !after.regular) return core::fail(std::string(kModelChanged));
    TRY(remember(weights.path, stamp));
    return weights.path;
  }
}

core::Result<fs::path> verify_projector_file(const CataloguedFile& projector, const local_ai_models::ContinueCheck& check) {
  if (check) TRY(check());
  auto meta = read_meta(projector.path);
  if (!meta) return core::fail(std::string(kPrepareMultimodal));
  if (!meta->regular || meta->stamp.size != projector.size_bytes) return core::fail(std::string(kProjectorIncomplete));
  // A remembered proof spares the read; the size test above has already turned away incomplete
  // files without hashing.
  if (TRY(verified_with(projector.path, meta->stamp))) return projector.path;
  const std::string digest = TRY(local_ai_models::sha256_file(projector.path, check));
  if (digest != projector.sha256) return core::fail(std::string(kProjectorMismatch));
  const Meta after = TRY(read_meta(projector.path));
  if (after.stamp != meta->stamp || !after.regular) return core::fail(std::string(kProjectorChanged));
  TRY(remember(projector.path, meta->stamp));
  return projector.path;
}

core::Result<bool> check_installed_files(const CataloguedFile& weights) {
  const FileStamp stamp = TRY(sized_stamp(weights));
  // Proof from a completed hash comes first and outranks any failure text stored for the same
  // file.
  if (TRY(verified_with(weights.path, stamp))) return true;
  auto& o = outcomes();
  auto guard = TRY(o.mu.lock());
  auto it = o.entries.find(weights.path);
  // A verdict for an older stamp is ignored, so a reinstalled file with a new stamp reads as
  // false, not as the old failure.
  if (it != o.entries.end() && it->second.stamp == stamp) {
    if (it->second.failure) return core::fail(*it->second.failure);
    return true;
  }
  return false;
}

ProjectorState projector_state(const CataloguedFile& projector) {
  auto meta = read_meta(projector.path);
  if (!meta || !meta->regular || meta->stamp.size != projector.size_bytes) return ProjectorState::Unavailable;
  auto verified = verified_with(projector.path, meta->stamp);
  // A lock error cannot be reported through this enum, so it becomes Unavailable, and the
  // background run passes the file over.
  if (!verified) return ProjectorState::Unavailable;
  if (*verified) return ProjectorState::Verified;
  auto& o = outcomes();
  auto guard = o.mu.lock();
  if (!guard) return ProjectorState::Unavailable;
  auto it = o.entries.find(projector.path);
  // Hides a projector that failed at this stamp, which keeps the background run from hashing it
  // again until the file changes.
  if (it != o.entries.end() && it->second.stamp == meta->stamp && it->second.failure) return ProjectorState::Unavailable;
  return ProjectorState::Present;
}

void record_verification_outcome(const fs::path& path, const FileStamp& stamp, std::optional<std::string> failure) {
  auto& o = outcomes();
  auto guard = o.mu.lock();
  // With no way to return an error, a failed lock drops the verdict, and the file keeps its
  // previous state.
  if (!guard) return;
  o.entries[path] = Outcome{stamp, std::move(failure)};
}

}  // namespace ask_ai_models

/*
 * Fetches speaker models that are absent or damaged, moves them into place and reports the
 * progress. run_install_task marks the process-wide state as running, calls ensure_speaker_models
 * and records the outcome; ensure_speaker_models handles segmentation, then embedding, and ends in
 * verify_speaker_models. During a transfer the job's sink stores a snapshot of the operation and
 * passes the byte count up to a callback that adds the files already done. resolve_backend
 * combines that state with file sizes and the marker, and its result is turned into JSON by the
 * two writers.
 */
#include "speaker_models/model_install.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "asset_download/driver.h"
#include "asset_download/jobs.h"
#include "asset_download/operation.h"
#include "asset_download/prepare/whisper_status.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "core/poison_mutex.h"

namespace speaker_models {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// The progress members have a lock of their own, so a status query can read them while an
// installation holds the install mutex.
struct InstallState {
  std::mutex install;                // held for one whole installation
  core::PoisonableMutex state;       // the three members below
  uint64_t bytes_done = 0;           // guarded by state
  bool running = false;              // guarded by state
  std::optional<std::string> last_error;  // guarded by state
  std::mutex operation;              // the snapshot below
  // Not cleared when a run starts or ends, so the last record is still reported while idle.
  std::optional<asset_download::AssetDownloadAttempt> snapshot;  // guarded by operation
};

// One state for the process, whatever root a call names.
InstallState& install_state() {
  static InstallState s;
  return s;
}

// A missing file gives no value while an empty one gives 0; resolve_backend needs the difference
// to tell whether a file is present.
std::optional<uint64_t> regular_size(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

void store_bytes_done(uint64_t bytes) {
  auto& s = install_state();
  // If the lock fails, the count is dropped and the installation goes on.
  if (auto g = s.state.lock()) s.bytes_done = bytes;
}

void store_snapshot() {
  // Taken before the operation lock, which then covers only the move. A failed snapshot keeps the
  // previous one.
  auto snapshot = asset_download::snapshot_asset_operation();
  if (!snapshot) return;
  auto& s = install_state();
  std::lock_guard lock(s.operation);
  s.snapshot = std::move(*snapshot);
}

}  // namespace

core::json::Ordered write_speaker_model_status(const SpeakerModelStatus& s) {
  core::json::Ordered o = core::json::Ordered::object();
  o["installed"] = s.present;
  o["verified"] = s.verified;
  o["sizeBytes"] = s.installed_bytes;
  o["expectedSizeBytes"] = s.expected_bytes;
  o["receivedBytes"] = s.received_bytes;
  o["downloading"] = s.downloading;
  o["error"] = s.last_error ? core::json::Ordered(*s.last_error) : core::json::Ordered();
  o["source"] = s.operation ? asset_download::download_attempt_ordered(*s.operation) : core::json::Ordered();
  return o;
}

core::Result<SpeakerModelStatus> resolve_backend(const fs::path& root, const ModelSet& set) {
  const fs::path dir = speaker_model_dir(root);
  const fs::path seg = dir / set.segmentation.name, emb = dir / set.embedding.name;
  SpeakerModelStatus out;
  const auto seg_size = regular_size(seg), emb_size = regular_size(emb);
  // Two regular files of any size count as present; verified below also needs the exact sizes and
  // a matching marker.
  out.present = seg_size && emb_size;
  out.installed_bytes = seg_size.value_or(0) + emb_size.value_or(0);
  out.expected_bytes = set.expected_bytes();
  // A missing file equals no size, so the fingerprints are not asked of it; their error would make
  // the whole status query fail.
  if (seg_size == set.segmentation.bytes && emb_size == set.embedding.bytes) {
    const std::string marker = TRY(expected_verification_marker(seg, emb));
    auto stored = core::fs::read_owned_file_or_set_aside(dir / std::string(kMarkerName), "speaker-model-marker", 4096, core::fs::kOwnedReadableByOthers);
    out.verified = stored && *stored == marker;
  }
  uint64_t disk = 0;
  for (const ModelFile* f : {&set.segmentation, &set.embedding}) {
    const uint64_t have = regular_size(dir / f->name).value_or(0);
    const uint64_t partial = regular_size(partial_path(dir / f->name)).value_or(0);
    // The old file and its partial count once, by the larger, capped at the expected size: of 1000
    // expected bytes, 900 old and 300 partial give 900.
    disk += std::min(std::max(have, partial), f->bytes);
  }
  auto& s = install_state();
  auto g = TRY(s.state.lock());
  out.downloading = s.running;
  out.last_error = s.last_error;
  // A resumed run starts with bytes_done at 0. With 400 bytes on disk the status shows 400 until
  // the counter reaches that, so progress does not fall back. When nothing runs, the leftover
  // counter is ignored.
  out.received_bytes = s.running && s.bytes_done >= disk ? s.bytes_done : disk;
  std::lock_guard op(s.operation);
  out.operation = s.snapshot;
  return out;
}

Value backend_state(const SpeakerModelStatus& status, const ModelSet& set) {
  // Right sizes without a matching marker read as not ready, although present_bytes is already
  // complete.
  Value v{{"ready", status.verified},
          {"total_bytes", status.expected_bytes},
          {"present_bytes", status.installed_bytes},
          {"received_bytes", status.received_bytes},
          {"downloading", status.downloading},
          {"error", status.last_error ? Value(*status.last_error) : Value()},
          {"available", status.verified},
          {"models", core::json::to_sorted(write_speaker_model_status(status))}};
  if (!status.verified && !set.verifiable()) v["unavailable"] = kUnverifiable;
  // The helper program's own model bundle belongs to a backend this system never picks.
  v["helper_bundle"] = kHelperBundleNotApplicable;
  return v;
}

DownloadFile program_download() {
  return [](const ModelFile& file, const fs::path& partial, const ProgressCallback& progress,
            const CancelCallback& cancel) -> core::Status {
    // Refused before a job exists, so nothing is written to the partial file.
    if (file.sha256.size() != 64) return core::fail(std::string(kUnverifiable));
    // The one job entry every installer uses: preparations stopped, the operation record and its
    // failure event, analytics, and the stall guard counted from now.
    asset_download::DownloadJob job;
    // Calling an empty std::function throws, so a missing cancel callback is replaced by one that
    // answers false.
    job.cancel = asset_download::Cancellation::by_predicate(cancel ? cancel : CancelCallback([] { return false; }));
    job.destination = partial;
    job.expected_size = file.bytes;
    job.expected_sha256 = file.sha256;
    job.proxy_mode = "system";
    job.configured_url = asset_download::prepare::local_ai_model_base_url(file.download_path);
    job.sink = [progress](uint64_t bytes) {
      store_snapshot();
      if (progress) progress(bytes);
    };
    return asset_download::download_asset_blocking(job);
  };
}

// Takes no install lock itself: two calls at once would share the same partial files, so
// run_install_task holds the lock around it.
core::Status ensure_speaker_models(const fs::path& root, const ProgressCallback& progress, const CancelCallback& cancel,
                                   const ModelSet& set, const DownloadFile& download) {
  const fs::path dir = speaker_model_dir(root);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  // Bytes of the files already finished; progress is reported for both files together.
  uint64_t base = 0;
  for (const ModelFile* f : {&set.segmentation, &set.embedding}) {
    if (cancel && cancel()) return core::fail(std::string(kDownloadCancelled));
    const fs::path target = dir / f->name;
    // The size test spares hashing a file that must be fetched anyway. A read error while hashing
    // ends the installation instead of starting a download.
    if (regular_size(target) == f->bytes) {
      const std::string digest = TRY(core::sha256_file_hex(target));
      if (!f->sha256.empty() && digest == f->sha256) {
        base += f->bytes;
        store_bytes_done(base);
        if (progress) progress(base);
        continue;
      }
    }
    const fs::path partial = partial_path(target);
    auto fetched = download(*f, partial,
                            [&](uint64_t b) {
                              // With a first file of 1000 bytes done, 300 bytes of the second are
                              // reported as 1300.
                              store_bytes_done(base + b);
                              if (progress) progress(base + b);
                            },
                            cancel);
    if (!fetched) {
      // The transfer's own cancel text is a cancellation too, and the installation reports it as one.
      const std::string& reason = fetched.error().message;
      if (reason == kDownloadCancelled || reason == asset_download::kCancelledText)
        return core::fail(std::string(kDownloadCancelled));
      return core::fail("Failed to download speaker model " + f->name + ": " + fetched.error().message);
    }
    // Over the old file in one step: a kill leaves the old model or the new one, never none.
    if (std::rename(partial.c_str(), target.c_str()) != 0) return core::fail(std::string(std::strerror(errno)));
    base += f->bytes;
    store_bytes_done(base);
    if (progress) progress(base);
  }
  // A replaced file makes the old marker stale, so both files are hashed here. This also checks
  // what a caller's own download function delivered.
  return verify_speaker_models(root, set);
}

core::Status run_install_task(const fs::path& root, const ProgressCallback& progress, const CancelCallback& cancel,
                              const ModelSet& set, const DownloadFile& download) {
  auto& s = install_state();
  // A second caller is turned away at once and leaves the state of the running installation
  // untouched.
  std::unique_lock install(s.install, std::try_to_lock);
  if (!install.owns_lock()) return core::fail(std::string(kAlreadyDownloading));
  {
    // Released before the installation starts: store_bytes_done takes the same lock, and so does
    // each status query.
    auto g = TRY(s.state.lock());
    s.running = true;
    s.bytes_done = 0;
    s.last_error.reset();
  }
  auto result = ensure_speaker_models(root, progress, cancel, set, download);
  {
    auto g = TRY(s.state.lock());
    s.running = false;
    // Success clears the error; a cancellation is stored like any other failure.
    s.last_error = result ? std::nullopt : std::optional<std::string>(result.error().message);
  }
  return result;
}

// Reads the flag, not the install mutex, and answers false when the state lock fails.
bool install_running() {
  auto& s = install_state();
  auto g = s.state.lock();
  return g && s.running;
}

}  // namespace speaker_models

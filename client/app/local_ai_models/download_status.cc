/*
 * Answers status requests by copying the two stored download records and laying the byte counts
 * found on disk over the copies. A record marked as running is passed on unprobed, since its own
 * figures are the live ones. The JSON functions turn the result into what the page reads, and
 * gemma_download_state_json gives the stored Gemma record without looking at the disk. Going the
 * other way, finish_whisper_download writes the end of a download into the shared Whisper record.
 */
#include "local_ai_models/download_status.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "local_ai_models/whisper_models.h"

namespace local_ai_models {

namespace fs = std::filesystem;

namespace {

// Nothing writes it after creation: the built-in Gemma download's progress is always the probe's.
struct GemmaRecord {
  std::mutex mu;
  ModelDownloadTaskStatus status;
};
// Created on first use and never deleted, so the mutex stays valid for threads still running while
// the program exits.
GemmaRecord& gemma_record() {
  static GemmaRecord* r = new GemmaRecord();
  return *r;
}

// An unreadable or missing file counts as absent.
std::optional<uint64_t> size_of_file(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// Swaps the last extension: "gemma-4-E4B-it-Q4_0.gguf" becomes "gemma-4-E4B-it-Q4_0.download".
fs::path partial_of(const fs::path& folder, std::string_view file) {
  fs::path p = folder / std::string(file);
  p.replace_extension("download");
  return p;
}

// Without the zero case, 0 of 0 would give NaN.
double fraction(uint64_t saved, uint64_t total) {
  return total == 0 ? 0.0 : static_cast<double>(saved) / static_cast<double>(total);
}

}  // namespace

// The projector counts only once the weights file has its exact size. Complete weights with a
// 1000-byte projector partial give 4590807392 + 1000 = 4590808392.
uint64_t gemma_saved_bytes(const fs::path& folder) {
  // A missing file yields an empty optional, which never equals a number, so it needs no test of
  // its own.
  if (size_of_file(folder / std::string(kGemmaWeightsFile)) == kGemmaWeightsBytes) {
    if (size_of_file(folder / std::string(kGemmaProjectorFile)) == kGemmaProjectorBytes) return kGemmaTotalBytes;
    return kGemmaWeightsBytes +
           std::min(size_of_file(partial_of(folder, kGemmaProjectorFile)).value_or(0), kGemmaProjectorBytes);
  }
  // The cap keeps an oversized partial from pushing progress past the weights' share.
  return std::min(size_of_file(partial_of(folder, kGemmaWeightsFile)).value_or(0), kGemmaWeightsBytes);
}

core::Result<DownloadStates> whisper_download_state(std::string_view model_id) {
  DownloadStates out{asset_download::whisper_download_status(), {}};
  {
    // Held only for the copy; the file probes below run without the lock.
    std::lock_guard lock(gemma_record().mu);
    out.gemma = gemma_record().status;
  }
  if (!out.whisper.running) {
    auto& w = out.whisper;
    // Starts from nothing saved out of the asset's size, which a partial found below overrides. An
    // id that does not resolve leaves the record's figures as they were.
    if (auto asset = asset_download::prepare::resolve_whisper_model_asset(model_id)) {
      w.received_bytes = 0;
      w.total_bytes = asset->bytes;
      w.progress = 0;
    }
    // TRY returns the error from here, so a missing storage root fails the whole request, the
    // Gemma half included.
    const fs::path folder = TRY(asset_download::prepare::whisper_models_dir());
    if (auto partial = partial_whisper_download(folder, model_id)) {
      // A partial of another model than the record's starts from a fresh status.
      if (w.model != partial->model) w = ModelDownloadTaskStatus{};
      w.model = partial->model;
      w.received_bytes = partial->saved_bytes;
      w.total_bytes = partial->expected_bytes;
      w.progress = fraction(partial->saved_bytes, partial->expected_bytes);
      w.message = "Download paused";
      w.phase = "weights";
    }
  }
  if (!out.gemma.running) {
    auto& g = out.gemma;
    const uint64_t saved = gemma_saved_bytes(TRY(asset_download::prepare::gemma_model_dir()));
    g.received_bytes = saved;
    g.total_bytes = kGemmaTotalBytes;
    g.progress = fraction(saved, kGemmaTotalBytes);
    // With nothing saved or everything saved, the message stays as the record has it.
    if (saved > 0 && saved < kGemmaTotalBytes) g.message = "Download paused";
  }
  return out;
}

nlohmann::json download_status_json(const ModelDownloadTaskStatus& status) { return status.to_json(); }

nlohmann::json download_states_json(const DownloadStates& states) {
  nlohmann::json o = nlohmann::json::object();
  o["whisper"] = download_status_json(states.whisper);
  o["gemma"] = download_status_json(states.gemma);
  return o;
}

core::Result<nlohmann::json> gemma_download_state_json() {
  std::lock_guard lock(gemma_record().mu);
  return download_status_json(gemma_record().status);
}

void finish_whisper_download(std::optional<std::string> error) {
  asset_download::update_whisper_download([&](ModelDownloadTaskStatus& s) {
    s.running = false;
    if (!error) {
      // Only success touches the byte counts. A download that fails at 10 of 100 still shows 10,
      // while one that succeeds from 50 of 100 is set to 100.
      s.received_bytes = s.total_bytes;
      s.progress = 1.0;
      s.message = "Model ready";
      s.error.reset();
    } else {
      s.message = "Download paused";
      s.error = std::move(error);
    }
  });
}

}  // namespace local_ai_models

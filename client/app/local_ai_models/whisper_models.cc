/*
 * Finds, verifies and downloads Whisper model files, keeping a small stamp beside each verified
 * file so that later checks can skip the hash. Verification is the centre: the path lookup for
 * "small" and the download both go through it, and it creates or deletes the stamp according to
 * the result. A download fills a partial file in the model folder, which is renamed to its final
 * name only once the job has succeeded. State lives on disk alone, so each call looks at the files
 * afresh.
 */
#include "local_ai_models/whisper_models.h"

#include <sys/stat.h>

#include "asset_download/jobs.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "processing_progress/error_class.h"
#include "processing_progress/log_event.h"
#include "core/json.h"
#include "model_catalog/speech_entry.h"
#include "model_catalog/speech_models.h"

namespace local_ai_models {

namespace fs = std::filesystem;

namespace {

// A missing file and an empty one both give 0, which suits the callers because neither has bytes
// to resume or report.
uint64_t size_or_zero(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

bool is_regular(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_if_regular(const fs::path& p) {
  if (is_regular(p)) (void)::unlink(p.c_str());
}

}  // namespace

// Two naming schemes are considered: for "model.bin" the appended form is "model.bin.download" and
// the older one "model.download". Only sizes are compared, and the appended path is returned even
// when neither file exists, so the result is also where a new download starts.
fs::path partial_download_path(const fs::path& folder, std::string_view file, uint64_t expected) {
  fs::path appended = folder / (std::string(file) + ".download");
  fs::path older = folder / std::string(file);
  older.replace_extension("download");
  const uint64_t a = size_or_zero(appended);
  const uint64_t b = size_or_zero(older);
  // The older file must be non-empty and no larger than expected, and it wins only over an
  // oversized or smaller rival. With 100 bytes expected, older 60 beats appended 40, and older 10
  // beats appended 120; at 40 each the appended file is kept.
  if (b >= 1 && b <= expected && (a > expected || b > a)) return older;
  return appended;
}

std::optional<PartialWhisperDownload> partial_whisper_download(const fs::path& folder, std::string_view model_id) {
  auto asset = asset_download::prepare::resolve_whisper_model_asset(model_id);
  if (!asset) return std::nullopt;
  const fs::path partial = partial_download_path(folder, asset->file, asset->bytes);
  struct stat st {};
  if (::stat(partial.c_str(), &st) != 0) return std::nullopt;
  const auto saved = static_cast<uint64_t>(st.st_size);
  if (saved == 0 || saved > asset->bytes) return std::nullopt;
  return PartialWhisperDownload{asset->model_id, saved, asset->bytes};
}

// The suffix is appended rather than swapped for the extension, so "model.bin" gets
// "model.bin.verified" and two models differing only in extension do not share a stamp.
fs::path verification_stamp_path(const fs::path& model_file) {
  fs::path p = model_file;
  p += ".verified";
  return p;
}

// Ties the asset's expected hash to the file's present size and modification time. Nothing is
// hashed here, so a stamp should be written only for a file whose content has already been
// established.
core::Result<std::string> verification_stamp_text(const fs::path& model_file,
                                                  const asset_download::WhisperModelAsset& asset) {
  struct stat st {};
  if (::stat(model_file.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  if (st.st_mtim.tv_sec < 0) return core::fail("Model file modification time is before the Unix epoch");
  // seconds × 10^9 + nanoseconds in decimal, without a product that could overflow.
  const std::string nanos = std::to_string(st.st_mtim.tv_nsec);
  // The nanoseconds are padded to nine digits so that joining the strings equals the sum: 5 s and
  // 42 ns give "5" + "0000000" + "42", or 5000000042. At zero seconds the padding is dropped, as a
  // number would carry no leading zeros.
  const std::string digits = st.st_mtim.tv_sec == 0
                                 ? nanos
                                 : std::to_string(st.st_mtim.tv_sec) + std::string(9 - nanos.size(), '0') + nanos;
  return "sha256=" + asset.sha256 + "\nsize=" + std::to_string(st.st_size) + "\nmodified_ns=" + digits + "\n";
}

core::Status write_verification_stamp(const fs::path& model_file, const asset_download::WhisperModelAsset& asset) {
  const std::string text = TRY(verification_stamp_text(model_file, asset));
  return core::fs::atomic_replace(verification_stamp_path(model_file), text);
}

// The text is rebuilt from the file as it is now and compared whole, so a change of size,
// modification time or catalogued hash makes the stamp stale. A stamp that cannot be read counts
// as no match and merely costs a new hash.
bool verification_stamp_matches(const fs::path& model_file, const asset_download::WhisperModelAsset& asset) {
  auto stored = core::fs::read_owned_file_or_set_aside(verification_stamp_path(model_file), "whisper-verification",
                                                       std::nullopt, core::fs::kOwnedReadableByOthers);
  if (!stored) return false;
  auto now = verification_stamp_text(model_file, asset);
  return now && *stored == *now;
}

// A model that is absent or wrong is a successful result with `verified` false; errors are kept
// for failed lookups, file access, hashing or a refusing `check`. Callers must therefore test both
// the result and the flag.
core::Result<WhisperModelVerification> verify_whisper_model(std::string_view model_id, const ContinueCheck& check) {
  if (check) TRY(check());
  const auto asset = TRY(asset_download::prepare::resolve_whisper_model_asset(model_id));
  const fs::path folder = TRY(asset_download::prepare::whisper_models_dir());
  const fs::path path = folder / asset.file;
  WhisperModelVerification out;
  out.model = asset.model_id;
  out.path = path.string();
  out.expected_size_bytes = asset.bytes;
  out.installed = is_regular(path);
  bool computed = false;
  if (out.installed) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
    out.bytes = static_cast<uint64_t>(st.st_size);
    // The size is compared first because it is cheap, and the stamp is consulted only when it
    // fits. In that case the hash is taken from the asset, not computed.
    if (out.bytes == asset.bytes && verification_stamp_matches(path, asset)) {
      out.sha256 = asset.sha256;
    } else {
      // A failure or a stop here leaves the function at once, so the existing stamp and partial
      // file stay as they were.
      out.sha256 = TRY(sha256_file(path, check));
      computed = true;
    }
    // The size is tested again because a file of the wrong length is hashed too, and its hash is
    // reported although it cannot verify.
    out.verified = out.bytes == asset.bytes && *out.sha256 == asset.sha256;
  }
  if (out.verified) {
    // Only a fresh hash earns a new stamp. Failing to write it is ignored, since the model is
    // still good and the next call just hashes again.
    if (computed) (void)write_verification_stamp(path, asset);
    const fs::path again = TRY(asset_download::prepare::whisper_models_dir());
    remove_if_regular(again / (asset.file + ".download"));
  } else {
    // A stamp must not outlive a failed verification, and this also clears one left behind after
    // its model was deleted.
    remove_if_regular(verification_stamp_path(path));
  }
  return out;
}

// Stricter than `installed` in the verification result, which accepts a regular file of any size.
// Lookup errors are reported as not installed.
bool whisper_model_installed(std::string_view model_id) {
  auto asset = asset_download::prepare::resolve_whisper_model_asset(model_id);
  if (!asset) return false;
  auto folder = asset_download::prepare::whisper_models_dir();
  if (!folder) return false;
  struct stat st {};
  const fs::path path = *folder / asset->file;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == asset->bytes;
}

// "small" is handled by the verification in this file, while other ids go through the speech model
// catalog, which must list them with the "whisper" runtime. The path is returned only after the
// matching verification has succeeded.
core::Result<fs::path> whisper_model_path(std::string_view model_id, const ContinueCheck& check) {
  if (check) TRY(check());
  if (model_id == "small") {
    auto v = TRY(verify_whisper_model(model_id, check));
    if (!v.verified)
      return core::fail("Whisper " + v.model + " model is not installed or failed verification; download it in Settings");
    return fs::path(v.path);
  }
  const auto entry = TRY(model_catalog::speech_model_entry(model_id));
  if (core::json::member(entry, "runtime") != "whisper") return core::fail("This is not a Whisper model");
  const fs::path folder = TRY(model_catalog::verify_speech_model(model_id, check));
  const auto& assets = core::json::member(entry, "assets");
  // The first asset names the file to load; the array is tested before it is indexed, so an empty
  // or malformed list ends in the error below.
  const auto file = assets.is_array() && !assets.empty() ? core::json::as_string(core::json::member(assets[0], "file"))
                                                         : std::nullopt;
  if (!file) return core::fail("Missing asset filename");
  return folder / std::string(*file);
}

core::Result<WhisperModelVerification> ensure_whisper_model(const asset_download::EventEmitter& to_windows,
                                                            std::string_view model_id) {
  const auto asset = TRY(asset_download::prepare::resolve_whisper_model_asset(model_id));
  const fs::path folder = TRY(asset_download::prepare::whisper_models_dir());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail(ec.message());
  const fs::path final_path = folder / asset.file;
  const fs::path partial = partial_download_path(folder, asset.file, asset.bytes);
  // The wrapper lets the code below publish without testing for an empty emitter at each call, and
  // it holds its own copy of the callback.
  const asset_download::EventEmitter emit = [to_windows](const std::string& event, const nlohmann::json& payload) {
    if (to_windows) to_windows(event, payload);
  };
  auto verified = TRY(verify_whisper_model(model_id, always_continue));
  if (verified.verified) {
    // Verification removes only the appended name; this also clears an older-style partial if that
    // was the one chosen above.
    remove_if_regular(partial);
    asset_download::publish_whisper_download_progress(emit, asset.model_id, asset.bytes, asset.bytes,
                                                      "Speech recognition model ready");
    return verified;
  }
  asset_download::publish_whisper_download_progress(emit, asset.model_id, 0, asset.bytes, "Starting model download");
  asset_download::DownloadJob job;
  job.configured_url = asset.url;
  job.destination = partial;
  job.expected_size = asset.bytes;
  job.expected_sha256 = asset.sha256;
  job.proxy_mode = "system";
  job.sink = asset_download::whisper_progress_sink(emit, asset_download::AssetKind::SpeechModel, asset.model_id,
                                                   job.expected_size);
  job.cancel = asset_download::Cancellation::for_kind(asset_download::AssetKind::SpeechModel, std::string(model_id));
  if (auto done = asset_download::download_asset_blocking(job); !done)
    return core::fail("Failed to download Whisper " + std::string(model_id) + " model: " + done.error().message);
  if (is_regular(final_path) && ::unlink(final_path.c_str()) != 0) return core::fail(core::os_error_text(errno));
  // Both names are in the same folder, so the rename stays within one directory and the final name
  // never shows a half-written model.
  if (::rename(partial.c_str(), final_path.c_str()) != 0) return core::fail(core::os_error_text(errno));
  (void)write_verification_stamp(final_path, asset);
  asset_download::publish_whisper_download_progress(emit, asset.model_id, asset.bytes, asset.bytes,
                                                    "Speech recognition model ready");
  // The result comes from the same verification as on other paths. It can use the stamp just
  // written, and hashes the file if that stamp could not be stored.
  return verify_whisper_model(model_id, always_continue);
}

void log_whisper_download_outcome(std::string_view model_id, std::string_view proxy_mode, uint64_t expected_size,
                                  const core::Result<WhisperModelVerification>& outcome) {
  if (outcome) {
    processing_progress::emit_log_event("info", "local-ai", "whisper_download_completed",
                                        {{"model", std::string(model_id)},
                                         {"proxy_mode", std::string(proxy_mode)},
                                         {"bytes", outcome->bytes},
                                         {"installed", outcome->installed},
                                         {"verified", outcome->verified},
                                         {"expected_size_bytes", outcome->expected_size_bytes}});
    return;
  }
  uint64_t bytes = 0;
  if (auto asset = asset_download::prepare::resolve_whisper_model_asset(model_id))
    if (auto folder = asset_download::prepare::whisper_models_dir()) bytes = size_or_zero(*folder / (asset->file + ".download"));
  // The saved bytes decide first, and the error text is classified only when the size is not
  // short. With 100 expected, 0 gives "download-no-bytes", 40 gives "download-partial", and 100
  // goes to the classifier. An asset or folder that does not resolve leaves the count at 0.
  const std::string reason = bytes == 0               ? std::string("download-no-bytes")
                             : bytes < expected_size ? std::string("download-partial")
                                                     : processing_progress::classify_error(outcome.error().message);
  processing_progress::emit_log_event("error", "local-ai", "whisper_download_failed",
                                      {{"model", std::string(model_id)},
                                       {"proxy_mode", std::string(proxy_mode)},
                                       {"reason_code", reason},
                                       {"bytes", bytes},
                                       {"expected_size_bytes", expected_size}});
}

}  // namespace local_ai_models

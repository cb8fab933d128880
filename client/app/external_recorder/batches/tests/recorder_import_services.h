// Import services for the recorder's tests: the simulator's bytes stand for 12 s of valid audio,
// and a publication receipt holds when the file still hashes to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/digest.h"
#include "pipeline/stages/recorder_file.h"
#include "workspace/imports/import_services.h"

namespace recorder_test {

inline void accept_simulated_recordings(workspace::ImportServices& s) {
  s.validate_import_file = [](const std::filesystem::path&, std::string_view) -> core::Result<workspace::ProbedDuration> {
    return workspace::ProbedDuration{true, 12.0};
  };
  s.reconcile_publication_receipt = [](const std::filesystem::path& audio, std::string_view sha) -> core::Result<bool> {
    auto h = core::sha256_file_hex(audio);
    return h && *h == sha;
  };
}

// The same for the validation that finishes a received file: its bytes are 12 s of 16 kHz mono
// PCM, as a ".wav" name wants, so nothing is converted. Tests of the finishing itself use the
// media core on media they make.
inline core::Result<external_recorder::service::ValidatedAudio> accept_simulated_audio(
    const std::filesystem::path&, const std::optional<std::filesystem::path>&, const std::atomic<uint32_t>&) {
  return external_recorder::service::ValidatedAudio{"pcm_s16le", 12.0, 16'000, 1};
}

}  // namespace recorder_test

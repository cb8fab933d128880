#pragma once
// The first stage of every processing job: the recording's source media becomes the 16 kHz mono
// `normalized.wav` in the recording's folder (data root / "uploads" / memo id), bound to the exact
// source it was made from by both hashes.
//
// Files: `normalized.partial.wav` is the extraction target and is moved over `normalized.wav` by
// one rename only after every check passed; it is removed on every failure and on cancel.
// `normalized.previous.wav` keeps the first replaced copy and is never overwritten.
// `waveform.json` is written once, atomically, when missing.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace pipeline {

inline constexpr double kMaxNormalizedSeconds = 43200.0;
inline constexpr int32_t kNormalizedRate = 16000;

// The media library as the stage uses it; the real one is MaltorinMedia.
class NormalizeMedia {
 public:
  enum class Extracted { Ok, NoAudio, Cancelled, Failed };
  struct Extraction {
    Extracted kind = Extracted::Ok;
    std::string message;  // for Failed
  };
  virtual ~NormalizeMedia() = default;
  // Decodes the source once to check it (the media core's strict validation): its duration in
  // seconds, or the validation's error text ("cancelled" once `cancel` is set).
  virtual core::Result<double> validate_source(const std::filesystem::path& source,
                                               const std::atomic<int32_t>& cancel) = 0;
  virtual Extraction extract_wav(const std::filesystem::path& source, const std::filesystem::path& out,
                                 const std::atomic<int32_t>& cancel) = 0;
};

class MaltorinMedia final : public NormalizeMedia {
 public:
  core::Result<double> validate_source(const std::filesystem::path& source, const std::atomic<int32_t>& cancel) override;
  Extraction extract_wav(const std::filesystem::path& source, const std::filesystem::path& out,
                         const std::atomic<int32_t>& cancel) override;
};

// What the stage needs of the job and the processing service.
class NormalizeHost {
 public:
  virtual ~NormalizeHost() = default;
  virtual core::Result<nlohmann::json> load_memo_for_processing(std::string_view memo_id) = 0;
  virtual void report_progress(std::string_view stage, std::string_view phase) = 0;
  virtual core::Status publish_checking(std::string_view step) = 0;
  virtual core::Status record_audio_normalization(std::string_view source_sha256, std::string_view normalized_sha256) = 0;
  virtual core::Result<std::filesystem::path> data_root() = 0;
  virtual core::Result<nlohmann::json> measure_normalized_audio(const std::filesystem::path& wav) = 0;
  virtual NormalizeMedia& media() = 0;
};

struct NormalizeJob {
  std::string memo_id;
  nlohmann::json request;  // expected_revision, speaker_count, source_complete
  nlohmann::json span_context;
  const std::atomic<int32_t>* cancel = nullptr;  // 0 runs; anything else stops the stage
};

struct NormalizedAudio {
  std::filesystem::path normalized_path;
  std::string source_sha256;
  std::string normalized_sha256;
  double duration_seconds = 0;
  std::filesystem::path source_path;
};

core::Result<NormalizedAudio> run_normalize_stage(std::string_view stage, const NormalizeJob& job, NormalizeHost& host,
                                                  const core::Clock& clock = core::real_clock());

// Writes the waveform measurement once, by atomic replace, when the file is missing.
core::Status ensure_waveform_file(NormalizeHost& host, const std::filesystem::path& normalized,
                                  const std::filesystem::path& waveform);

// Samples per channel ÷ rate of a PCM WAV, from its header.
core::Result<double> wav_duration_seconds(const std::filesystem::path& wav);

}  // namespace pipeline

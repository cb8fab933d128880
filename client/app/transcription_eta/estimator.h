#pragma once
// Transcription time estimates: a prior per speech model (fixed cost, cost per audio second, the
// speaker pass) times the median ratio of measured to predicted time over the profile's last runs;
// and the commit that adds a finished run to the history.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "transcription_eta/history_store.h"

namespace transcription_eta {

enum class EtaSpeakerBackend { None, SherpaOnnx, DiarizeHelper };
enum class EtaSpeakerPass { NotRun, Overlapped, Serial };

struct TranscriptionEtaProfile {
  std::string model_id;
  std::string runtime;
  std::string backend_preference;
  EtaSpeakerBackend speaker_backend = EtaSpeakerBackend::None;
  EtaSpeakerPass speaker_pass = EtaSpeakerPass::NotRun;
};

struct TranscriptionEtaEstimate {
  double eta_seconds = 0;
  uint64_t real_samples = 0, assumed_samples = 0, samples = 0;
  bool operator==(const TranscriptionEtaEstimate&) const = default;
};

struct HistoryWriteError {
  std::string message;
  std::optional<uint32_t> system_error_code;  // win32_error_code is its low 16 bits
  std::string reason_code;
  bool candidate_preserved = false;
};

std::string_view backend_name(EtaSpeakerBackend b);  // "none", "sherpa-onnx", "diarize-helper"
std::string profile_key(const TranscriptionEtaProfile& profile, std::string_view installation_id);
double budget(const TranscriptionEtaProfile& profile, double audio_seconds);
std::vector<double> calibration_factors(const TranscriptionEtaProfile& profile, const std::vector<Sample>& samples);

// `root` is the local model storage root or its error; the overloads without it ask the
// process's storage slot.
std::optional<TranscriptionEtaEstimate> estimate(const core::Result<fs::path>& root, const TranscriptionEtaProfile& p,
                                                 const EtaTaskIds& ids, double audio_seconds);
core::Result<uint64_t> record_sample(const core::Result<fs::path>& root, const TranscriptionEtaProfile& p,
                                     const EtaTaskIds& ids, uint64_t elapsed_ms, double audio_seconds);
std::optional<TranscriptionEtaEstimate> estimate(const TranscriptionEtaProfile& p, const EtaTaskIds& ids,
                                                 double audio_seconds);
core::Result<uint64_t> record_sample(const TranscriptionEtaProfile& p, const EtaTaskIds& ids, uint64_t elapsed_ms,
                                     double audio_seconds);

// The replacement of the canonical file through write temp, candidate and rename; the caller holds
// history_lock().
std::expected<void, HistoryWriteError> commit_history(const core::Result<fs::path>& root, const History& history,
                                                      const EtaTaskIds& ids);
std::expected<void, HistoryWriteError> check_write_temp(const fs::path& canonical, const EtaTaskIds& ids);

}  // namespace transcription_eta

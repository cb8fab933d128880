#pragma once
// Batch transcription of one normalised recording (16 kHz mono 16-bit WAV) with the local speech
// server, in one of two window strategies:
//   "legacy-vad-islands-v1" (the default): VAD over 600 s chunks, the next chunk scanned on a
//     "vad-prefetch" thread while the current one is transcribed; a confident-speech floor over
//     the whole recording; one request per speech island, split at 60 s;
//   "context-v1": one VAD pass, then whole 60 s windows with loop and empty-answer recovery
//     (context_windows.h).
// Nothing is committed here: an error leaves the memo's earlier transcript as it was.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_asr/speech_detector.h"
#include "batch_asr/wav_io.h"
#include "batch_asr/window_request.h"
#include "core/error.h"

namespace batch_asr {

inline constexpr std::string_view kLegacyStrategy = "legacy-vad-islands-v1";
inline constexpr std::string_view kContextStrategy = "context-v1";
inline constexpr uint64_t kScanChunkSamples = 9'600'000;
inline constexpr uint64_t kLongestRequestSamples = 960'000;
inline constexpr uint64_t kConfidentSpeechFloor = 4096;
inline constexpr std::string_view kRequestFileName = "asr-chunk.wav";
inline constexpr std::string_view kCancelledPreserved = "Processing cancelled; existing results were preserved";

struct BatchAsrResult {
  std::vector<nlohmann::json> segments;
  std::vector<nlohmann::json> passages;
  nlohmann::json segmentation;
};

// An absent name is the legacy strategy; anything but the two names is refused.
core::Result<std::string> parse_window_strategy(const std::optional<std::string>& name);

nlohmann::json legacy_descriptor();
nlohmann::json context_descriptor();

struct TranscribeInput {
  std::filesystem::path audio;
  std::string strategy;
  nlohmann::json base_details = nlohmann::json::object();
  double duration_seconds = 0;
  RequestContext request;  // its job hooks are the job's
  SpeechDetector* detector = nullptr;
};

core::Result<BatchAsrResult> transcribe_recording(const TranscribeInput& input);

// A copy of the base details for the chunk at `chunk_start`.
nlohmann::json vad_chunk_details(const nlohmann::json& base, uint64_t chunk_start, uint64_t total);

// "Transcribing x / y seconds" and its percentage for a window starting at `start` samples.
std::pair<std::string, uint64_t> transcribing_status(uint64_t start, double duration_seconds);

}  // namespace batch_asr

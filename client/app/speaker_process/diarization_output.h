#pragma once
// The outcome of one speaker diarisation, as the worker writes it inside its `Result` event and
// the parent reads it back: who spoke when, with which models, and one embedding per speaker.
//
// Reading is strict: every member is required, a member given twice is an error, and unknown
// members are skipped (the writer never emits any). `speaker_count` refuses negative and
// fractional numbers; `raw_speaker_count` must fit 32 bits.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/record.h"
#include "local_speaker_diarization/diarization_records.h"

namespace speaker_process {

using local_speaker_diarization::SpeakerEmbedding;
using local_speaker_diarization::SpeakerTurn;

inline constexpr std::string_view kSherpaBackend = "sherpa-onnx";
inline constexpr std::string_view kHelperBackend = "diarize-helper";
inline constexpr std::string_view kSherpaModelId = "pyannote-segmentation-3.0-int8+3dspeaker-eres2net-en-voxceleb";
inline constexpr std::string_view kHelperModelId = "pyannote-community-1-coreml";

struct DiarizationResult {
  std::string backend;  // kSherpaBackend or kHelperBackend
  std::string model;
  core::json::Value descriptor;
  uint64_t speaker_count = 0;  // distinct labels in `turns`
  int32_t raw_speaker_count = 0;
  std::string speech_prefilter;
  std::vector<SpeakerTurn> turns;  // in time order

  static const core::json::Schema<DiarizationResult>& schema();
};

struct DiarizationOutput {
  DiarizationResult result;
  std::vector<SpeakerEmbedding> embeddings;

  static const core::json::Schema<DiarizationOutput>& schema();
  static core::Result<DiarizationOutput> from_json(std::string_view text);
  std::string to_json() const;
  core::json::Value to_value() const;
};

}  // namespace speaker_process

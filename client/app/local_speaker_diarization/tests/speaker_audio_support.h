#pragma once
// What the speaker engine's tests share: the generated model pair written to a folder, a
// conversation of two espeak-ng voices taking turns (mixed by ffmpeg), and WAV files.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local_speaker_diarization/local_run.h"
#include "local_speaker_diarization/speaker_engine.h"
#include "testing/temp_dir.h"

namespace speaker_test {

struct GeneratedModels {
  vtest::TempDir dir;
  local_speaker_diarization::SpeakerModelFiles files;
  local_speaker_diarization::SpeakerModels models;
};
// The small generated pair for a seed, written and loaded.
std::unique_ptr<GeneratedModels> generated_models(uint32_t seed);

// Two voices alternating (A B A B), each line followed by 0.4 s of silence, 16 kHz mono; empty
// (with the reason on stderr) when espeak-ng or ffmpeg fails. Made once per process.
const std::vector<float>& two_voice_conversation();
// Where each line starts and ends in it, seconds, with its voice (0 or 1).
struct Line {
  double start, end;
  int voice;
};
const std::vector<Line>& conversation_lines();

void write_pcm16_wav(const std::filesystem::path& path, const std::vector<float>& mono, uint32_t rate = 16000,
                     uint16_t channels = 1);

}  // namespace speaker_test

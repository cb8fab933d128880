#pragma once
// vesperlyn-diarize: divides one audio file into speaker turns.
//
//   vesperlyn-diarize AUDIO MODELS [SPEAKERS]
//
// Standard output, and nothing else: {"ready":true} and a line feed once the pipeline exists
// (written straight to the descriptor, so the caller sees it before the models load), then one
// compact {"start":…,"end":…,"speaker":…} line per turn. Exit codes: 0 all turns written;
// 1 audio, pipeline, models or diarisation failed, or a turn could not be encoded; 2 a wrong
// command line (checked before the audio is read); 3 a segment without exactly one speaker.
// Nothing is written to standard error.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace diarize {

enum ExitCode : int { kOk = 0, kFailed = 1, kBadArguments = 2, kNoSingleSpeaker = 3 };

inline constexpr std::string_view kReadyLine = "{\"ready\":true}\n";

struct Arguments {
  std::filesystem::path audio;
  std::filesystem::path models;
  std::optional<int64_t> speakers;
};

// Exactly two or three arguments; SPEAKERS a decimal integer (optional sign) in the signed
// 64-bit range and at least 1.
std::optional<Arguments> parse_arguments(std::span<const std::string> args);
std::optional<int64_t> parse_speaker_count(std::string_view text);

// One segment as the package returns it: its speakers (a turn needs exactly one).
struct Segment {
  double start = 0;
  double end = 0;
  std::vector<int64_t> speakers;
};

// The diarisation package: created from the model folder without loading it; diarising loads
// the models (and fails when they are missing).
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual core::Result<std::vector<Segment>> diarize(std::span<const float> samples, uint32_t sample_rate,
                                                     std::optional<int64_t> speakers) = 0;
};
using PipelineFactory = std::function<core::Result<std::unique_ptr<Pipeline>>(const std::filesystem::path& models)>;

// The package of this build.
PipelineFactory builtin_pipeline();

// The audio with every channel summed into one stream.
struct Audio {
  std::vector<float> samples;
  uint32_t sample_rate = 0;
};
core::Result<Audio> load_audio(const std::filesystem::path& path);

// A turn line without its line feed; nothing when start or end is not finite.
std::optional<std::string> encode_turn(float start, float end, int64_t speaker);

// The whole program; `out_fd` is its standard output.
int run(std::span<const std::string> args, const PipelineFactory& factory, int out_fd = 1);

}  // namespace diarize

#pragma once
// The client of the diarisation helper program `vesperlyn-diarize`, as the worker runs it for the
// helper backend: start it beside the program's executable, read its ready line and its turn
// lines (at most 1,024 bytes each, 20 MiB in all), and reap it. It runs inside the stage
// "diarizer-inference", whose events go to the worker's standard output.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "speaker_process/diarization_output.h"

namespace speaker_process {

inline constexpr size_t kHelperMaxLine = 1024;
inline constexpr std::string_view kHelperReady = "{\"ready\":true}\n";
inline constexpr std::string_view kHelperName = "vesperlyn-diarize";
inline constexpr std::string_view kHelperBundleFolder = "models/diarize-helper";

inline constexpr std::string_view kHelperNotReady = "The diarization helper did not report readiness";
inline constexpr std::string_view kHelperOutputBroken = "Diarization helper output exceeded limits or was incomplete";
inline constexpr std::string_view kHelperInvalidTurn = "The diarization helper returned an invalid turn";
inline constexpr std::string_view kHelperInvalidInterval = "The diarization helper returned an invalid interval";
inline constexpr std::string_view kHelperReapFailed = "Could not reap the local diarization helper";
inline constexpr std::string_view kHelperFailed = "Local diarization helper failed";
inline constexpr std::string_view kHelperAudioInvalid = "Diarization helper audio is invalid";

struct HelperRun {
  std::filesystem::path wav;
  std::optional<int32_t> speaker_count;
  std::filesystem::path model_root;
  std::filesystem::path helper;  // the program; beside the running executable by default
  int out_fd = 1;                // where the stage events go
};

// The helper program beside the running executable.
core::Result<std::filesystem::path> helper_program_path();

// The helper's turns, labelled SPEAKER_NN, cut at the audio's end and sorted by start (stable,
// IEEE total order); or the failure text.
core::Result<std::vector<SpeakerTurn>> run_helper(const HelperRun& run);

void sort_turns_by_start(std::vector<SpeakerTurn>& turns);

}  // namespace speaker_process

// The workspace's waveform preview measures its audio with the pipeline's own normaliser, so the
// preview and the transcription read the same samples.
#include "pipeline/audio_measure.h"
#include "workspace/previews/waveform.h"

namespace workspace {

WaveformMeasure default_waveform_measure() {
  return [](const std::filesystem::path& source, const std::filesystem::path& wav) {
    pipeline::MaltorinMedia media;
    return pipeline::normalize_audio_16k(source, wav, media);
  };
}

}  // namespace workspace

#pragma once
// The speaker stage's worker: a real run of the program's own executable in its speaker worker
// mode (speaker_process), its events turned into the stage's progress and chain events.
#include <memory>

#include "pipeline/stages/speaker_stage.h"
#include "speaker_process/run.h"

namespace pipeline {

// `launch` says where the worker comes from (the running program by default).
std::unique_ptr<SpeakerWorker> process_speaker_worker(speaker_process::WorkerLaunch launch =
                                                          speaker_process::WorkerLaunch::program());

// The inference as the stage takes it: the result record and, per speaker, its embedding.
SpeakerInference inference_of(const speaker_process::DiarizationOutput& output);

}  // namespace pipeline

#pragma once
// The worker's local diarisation engine: the speaker models of a set under the run's model root,
// verified in the run's first stage, then the local diarisation over the request's audio. Its
// stage and progress events go out as event lines as they happen; its result, or its error text,
// becomes the terminal `Result`.
#include "speaker_models/model_files.h"
#include "speaker_process/worker_main.h"

namespace speaker_process {

// `set` names the files and their sizes and digests (the built-in set in the program).
DiarizationEngine local_diarization_engine(speaker_models::ModelSet set = speaker_models::builtin_model_set());

}  // namespace speaker_process

#pragma once
// Local speaker diarisation: the segmentation and embedding models on the ONNX runner, the offline
// diarizer, the small-cluster merge, the per-speaker embeddings and the live two-speaker labeller.
// Everything runs on the caller's thread (the speaker worker's, or the live recogniser's); it
// never downloads a model.
#include "local_speaker_diarization/diarization_records.h"
#include "local_speaker_diarization/local_run.h"
#include "local_speaker_diarization/speaker_embeddings.h"
#include "local_speaker_diarization/speaker_engine.h"

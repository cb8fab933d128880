#pragma once
// Batch transcription of one normalised recording by the local speech server, in its two window
// strategies. Its only file is the request file `asr-chunk.wav` beside the recording's audio,
// removed before it returns; it commits nothing (the caller stores the transcript). It runs on the
// caller's thread, plus one "vad-prefetch" thread joined before it returns; it stops on the job's
// run state and gives way while live transcription waits. The windows reach the server only through
// SpeechService (over the program's speech runtime) and voice detection through SpeechDetector.
#include "batch_asr/runtime_speech_service.h"
#include "batch_asr/speech_detector.h"
#include "batch_asr/speech_ranges.h"
#include "batch_asr/transcribe.h"
#include "batch_asr/window_answers.h"

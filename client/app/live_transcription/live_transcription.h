#pragma once
// The live transcript of one recording session as stored beside its audio (`live-transcript.json`):
// reading and writing it. No threads of its own and no model: the live session that fills it is
// the recording's (recording/transcription).
#include "live_transcription/transcript.h"

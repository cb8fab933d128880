#pragma once
// Transcription time estimates: a prior per speech model corrected by the measured runs of its
// profile. It owns `transcription-eta-history-v1.json` in the local model storage folder and the
// companions an interrupted commit leaves beside it, settled by a recovery pass before every read;
// content moves only by rename, so a failed write leaves the canonical file as it was. Any thread
// may call it; one process-wide lock serialises the history file. No estimate is an empty answer.
#include "transcription_eta/estimator.h"

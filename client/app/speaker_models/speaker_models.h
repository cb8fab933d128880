#pragma once
// The two speaker model files below the model storage root: their verification (sizes, digests and
// a fingerprint marker), their installation (one at a time, blocking the caller) and the status
// the catalogue shows. It never runs a diarisation.
#include "speaker_models/model_files.h"
#include "speaker_models/model_install.h"

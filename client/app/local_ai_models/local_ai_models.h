#pragma once
// The local model files: the two storage roots (set once at start-up), the free-space check before
// a download, the Whisper speech model files with their verification stamps, the download status
// the page sees and the one hashing routine. Everything runs on the caller's thread and blocks;
// nothing here reaches the windows except through the EventEmitter a caller hands it.
#include "local_ai_models/download_status.h"
#include "local_ai_models/file_hash.h"
#include "local_ai_models/storage.h"
#include "local_ai_models/whisper_models.h"

#pragma once
// One transfer attempt from one source into the partial file (whole, or 32 MiB ranges on at most
// two parallel requests, appended in file order), with the file's SHA-256 kept up on a thread of
// its own. It never chooses a source or decides a retry: the asset download does.
#include "asset_download_ranges/transfer.h"
#include "asset_download_ranges/written_digest.h"

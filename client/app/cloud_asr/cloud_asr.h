#pragma once
// The rules of cloud transcription shared below the cloud speech module: live audio as 16-bit PCM,
// the address an unencrypted socket may use, interim results pruned, and the cloud transcript
// timing check that the cloud speech share registers at start-up. Pure rules and one registration
// slot; it sends nothing itself.
#include "cloud_asr/cloud_timing.h"
#include "cloud_asr/live_rules.h"

#pragma once
// Who speaks: the registered speakers and their encrypted voiceprints in the workspace database,
// the workspace's voiceprint key, recognition of a recording's speakers, and how speakers are named
// in the recording's language. Runs on the caller's thread; writes need the writer lock. It never
// stores a voiceprint in the clear nor replaces the key.
#include "speaker_identity/record_ordinal.h"
#include "speaker_identity/speaker_names.h"
#include "speaker_identity/speaker_placeholders.h"
#include "speaker_identity/speaker_store.h"
#include "speaker_identity/voiceprint_cipher.h"
#include "speaker_identity/voiceprint_key.h"
#include "speaker_identity/voiceprint_matching.h"

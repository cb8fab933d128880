#pragma once
// Transcript timing: a memo's timing receipt and digests, the spans and validated word timing,
// speaker attribution over the diarised turns, and the validation view the rest of the program
// sees. It works on memo values its callers hold (plus one process-wide media-hash cache), on the
// caller's thread, spreading a long transcript's passes over a few short-lived threads. It never
// opens the workspace database (the workspace calls it through the hooks it installs) and writes
// one file only: a merged memo's `normalized.wav`, replaced atomically.
#include "transcript_timing/cloud_words.h"
#include "transcript_timing/media_hash.h"
#include "transcript_timing/merged_timing.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/provenance_status.h"
#include "transcript_timing/validation_view.h"
#include "transcript_timing/word_attribution.h"
#include "transcript_timing/word_coverage.h"
#include "transcript_timing/workspace_hooks.h"

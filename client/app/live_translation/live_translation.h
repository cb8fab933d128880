#pragma once
// Live translation of a recording in progress: phrases from recognised utterances, the worker
// and speaker threads of one session, its events and mirror file, and the adoption of the live
// phrases as the recording's translation when it stops. The session owns its threads and joins
// them; it never overwrites a translation the user edited.
#include "live_translation/alphanumeric_spans.h"
#include "live_translation/draft_adoption.h"
#include "live_translation/session.h"

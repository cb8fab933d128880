#pragma once
// The order of a diarisation's speakers (first to speak is SPEAKER_00) and the stable orders of
// turns, labels and preview ranges. Pure functions on the caller's thread; nothing is stored.
#include "speaker_order/relabel.h"
#include "speaker_order/speaker_orderings.h"

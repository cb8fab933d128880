#pragma once
// The actions on a recording speaker: the voice sample preview (cached by revision), enrolment of
// a person's voiceprint with a receipt per request, and the association of a speaker with a person
// in the recording's speaker maps; at every workspace open it makes sure of the speaker tables and
// the voiceprint key. It runs on the thread of the route task that calls it. It never holds the
// writer lock while audio is hashed or embedded, never enrols twice for a retried request, and
// writes no audio: the excerpts are read from the recording's normalised audio.
#include "speaker_enrollment/install.h"
#include "speaker_enrollment/recording_speakers.h"
#include "speaker_enrollment/speaker_actions.h"

#pragma once
// Cloud speech: the authorisation and preview of what audio would leave, the runs recorded before
// any byte is sent, the file and live roads to the service with the key in the handshake only, and
// the proof that a result covers exactly the confirmed audio. Live sessions own their socket thread;
// no transcript enters a recording without that proof.
#include "cloud_speech/authorize.h"
#include "cloud_speech/file_send.h"
#include "cloud_speech/install.h"
#include "cloud_speech/listen.h"
#include "cloud_speech/live_session.h"
#include "cloud_speech/live_wire.h"
#include "cloud_speech/preview.h"
#include "cloud_speech/runs.h"
#include "cloud_speech/timing.h"
#include "cloud_speech/transcribe.h"
#include "cloud_speech/verify.h"

#pragma once
// The recording merge: several recordings joined into one new recording (audio decoded to 16 kHz
// mono, one transcript), its link to its sources and its update from them. It owns the staging
// folders `<workspace>/merge-staging/<id>` (what a crash left is cleaned at the next open), the new
// recording's folder and the `merge_claim` records. A merge blocks its caller's thread, at most
// four run at once, and any thread may cancel one by its key. Nothing a user sees changes until the
// publication transaction commits; of a source it only adds the link to the merged recording.
#include "recording_merge/conversation_helpers.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_execute.h"
#include "recording_merge/merge_requests.h"
#include "recording_merge/merge_staging.h"
#include "recording_merge/merge_status.h"
#include "recording_merge/merge_update.h"

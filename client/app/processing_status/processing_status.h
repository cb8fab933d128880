#pragma once
// What a memo's status means for processing: the automatic-processing intents of a new recording
// and which statuses count as running or queued. Pure rules on the caller's thread.
#include "processing_status/auto_processing.h"
#include "processing_status/busy_status.h"

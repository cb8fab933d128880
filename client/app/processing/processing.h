#pragma once
// The processing service: it owns the admission of a memo's processing request and the jobs that
// transcribe, identify speakers and summarise it, run one at a time on its own worker thread.
// Everything above processing reaches it through `ServiceParts`, filled once before the service
// starts; it never looks into the application object, and its analytics never fail a job.
#include "processing/auto_retry.h"
#include "processing/processing_service.h"
#include "processing/readiness.h"

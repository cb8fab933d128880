#pragma once
// The words a processing job's progress and failures are told in: the budgeted plan with its
// percent and time estimates, the timed stage spans journalled under "chain", and the classes of
// errors, failure reasons and compute backends that stand in for message texts. It owns no file,
// thread or stored state (the job keeps its plan and spans); any thread may call it, a span being
// owned by one thread at a time. It never writes an error's message text, only its class.
#include "processing_progress/error_class.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/log_event.h"
#include "processing_progress/progress_plan.h"
#include "processing_progress/stage_span.h"

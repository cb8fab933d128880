#pragma once
// The speaker inference worker: the child the program starts for one diarisation, its request
// line, its event lines read under limits, the parent's deadlines and the speculative run on a
// supervisor thread. The parent never trusts the child's output beyond its grammar and limits.
#include "speaker_process/events.h"
#include "speaker_process/request_record.h"
#include "speaker_process/run.h"
#include "speaker_process/supervisor.h"
#include "speaker_process/worker_main.h"

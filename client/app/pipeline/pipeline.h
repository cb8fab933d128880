#pragma once
// The processing job's stages and bookkeeping (normalising the source into the recording's
// `normalized.wav` and `waveform.json`, speakers, summary, mind map, model check, the resumption of
// deferred work, stopping) and AiService: the job table, queue, active job and status document.
// Stages run on the processing service's worker thread, the speaker inference in a child process of
// the program's own executable; AiService may be called from any thread. Memos change only through
// the task-owned memo update, so a job that lost its memo writes nothing; no window work.
#include "pipeline/ai_service.h"
#include "pipeline/asr_readiness.h"
#include "pipeline/attempt_bookkeeping.h"
#include "pipeline/attempt_record.h"
#include "pipeline/audio_measure.h"
#include "pipeline/job_bookkeeping.h"
#include "pipeline/job_host.h"
#include "pipeline/job_progress.h"
#include "pipeline/json_lookup.h"
#include "pipeline/memo_updates.h"
#include "pipeline/memo_views.h"
#include "pipeline/normalize_stage.h"
#include "pipeline/processing_job.h"
#include "pipeline/progress_commit.h"
#include "pipeline/request_entry.h"
#include "pipeline/request_predicates.h"
#include "pipeline/request_snapshot.h"
#include "pipeline/runtime_lists.h"
#include "pipeline/speaker_turns.h"
#include "pipeline/stages/mind_map.h"
#include "pipeline/stages/model_check.h"
#include "pipeline/stages/recorder_file.h"
#include "pipeline/stages/resume_deferred.h"
#include "pipeline/stages/speaker_names.h"
#include "pipeline/stages/speaker_stage.h"
#include "pipeline/stages/speaker_worker.h"
#include "pipeline/stages/stop_processing.h"
#include "pipeline/stages/summary_estimate.h"
#include "pipeline/stages/summary_stage.h"
#include "pipeline/task_memo_update.h"
#include "pipeline/turn_labels.h"
#include "pipeline/whisper_request.h"

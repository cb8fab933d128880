#pragma once
// The assistant's records: its runs and their cancel flags, the trace files of each run in the
// workspace folder (written whole, kept private), the history a question carries, the cited source
// ids, ranking orders and text cuts, and what a deleted recording takes with it. Caller's threads;
// trace writes take the trace-store lock, then the writer. It never calls a model.
#include "ask_ai/answer_ids.h"
#include "ask_ai/history_filter.h"
#include "ask_ai/material_plan.h"
#include "ask_ai/memo_references.h"
#include "ask_ai/retrieval_orderings.h"
#include "ask_ai/run_registry.h"
#include "ask_ai/text_cut.h"
#include "ask_ai/trace_purge.h"
#include "ask_ai/trace_store.h"

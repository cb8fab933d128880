#pragma once
// The records of the workspace database: the memo store, the record store, their queries and
// projections, the one writer behind its lock and the read pool with its snapshots. Runs on the
// caller's thread, on the connection it is given; every write holds the writer lock. Other
// subsystems plug in through the neighbour hooks; it never calls a service above it.
#include "workspace_database/auto_processing_state.h"
#include "workspace_database/canonical_text.h"
#include "workspace_database/column_reads.h"
#include "workspace_database/load_record.h"
#include "workspace_database/memo_list_views.h"
#include "workspace_database/memo_projections.h"
#include "workspace_database/memo_queries.h"
#include "workspace_database/memo_store.h"
#include "workspace_database/neighbour_hooks.h"
#include "workspace_database/read_pool.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/recent_recordings.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

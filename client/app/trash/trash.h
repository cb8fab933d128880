#pragma once
// The Trash: its database objects (`trash_merge_edges` with its triggers, lineage view and
// indexes), the retention period in the preferences record, the sweep, and the permanent deletion
// of a trashed recording (its `uploads/<id>` folder, the other modules' PurgeServices, its rows).
// Sweeps and deletions run on the blocking pool or the route's task thread, with no timer of
// their own. It deletes only recordings already in the Trash, never holds the writer lock while
// files go, and follows no link (one fails the step).
#include "trash/memo_purge.h"
#include "trash/permanent_delete.h"
#include "trash/purge_services.h"
#include "trash/retention.h"
#include "trash/sweep.h"
#include "trash/transaction_steps.h"

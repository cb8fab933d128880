#pragma once
// The page's assistant conversation, one record per workspace, and its pruning when recordings
// or runs go. Runs on the writer connection the caller holds; it refuses later versions and
// oversized documents, and never keeps a message that cites a recording no longer there.
#include "assistant_history/history_store.h"
#include "assistant_history/pruning.h"

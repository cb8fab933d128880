#pragma once
// A recording's cloud embedding index: the tables `cloud_index_state`, `_generations`, `_chunks`
// and `_runs` (with triggers that drop a deleted recording's index and cancel a trashed one's
// builds), the build, the question answered from it, and its routes; on the route's task thread,
// each embeddings request outside the writer hold. It sends only text protected by the
// recording's pre-send redaction, to the destination the user chose, retries nothing silently,
// never puts the key into a run, an error or the journal, and no failure touches the last index.
#include "cloud_index/query.h"
#include "cloud_index/requests.h"
#include "cloud_index/status.h"
#include "cloud_index/store.h"

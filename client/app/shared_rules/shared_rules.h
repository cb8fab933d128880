#pragma once
// The fixed rules several modules share: error texts, record member names and sort orders,
// selection rules, the plain-text transcript and the shared statements on the workspace database.
// Pure functions and fixed statements, run on the caller's thread; it keeps no state and owns no
// table.
#include "shared_rules/error_texts.h"
#include "shared_rules/record_fields.h"
#include "shared_rules/selection_rules.h"
#include "shared_rules/statements.h"
#include "shared_rules/transcript_text.h"

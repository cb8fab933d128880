#pragma once
// The export-copy editor: a draft per document cut into blocks, the candidates and the user's
// decisions, edits with their origins, undo and redo, and the redacted export of an edited copy.
// Each change is one transaction under optimistic checks on the caller's connection; it takes no
// lock itself and never runs the privacy model (the cheap scan only).
#include "redaction_editor/automatic_policy.h"
#include "redaction_editor/blocks.h"
#include "redaction_editor/citation_map.h"
#include "redaction_editor/copy_scan.h"
#include "redaction_editor/cue_rules.h"
#include "redaction_editor/decision_effects.h"
#include "redaction_editor/edit_history.h"
#include "redaction_editor/edit_origins.h"
#include "redaction_editor/edited_export.h"
#include "redaction_editor/editor_operations.h"
#include "redaction_editor/editor_protocol.h"
#include "redaction_editor/editor_state.h"
#include "redaction_editor/editor_store.h"
#include "redaction_editor/equivalent_ids.h"
#include "redaction_editor/export_spans.h"
#include "redaction_editor/occurrence_lists.h"
#include "redaction_editor/output_spans.h"
#include "redaction_editor/selection.h"
#include "redaction_editor/selection_steps.h"

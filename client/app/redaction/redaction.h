#pragma once
// Redaction: finding personal values in an export or an outbound text (format rules, speaker
// names, custom terms, the optional local privacy model) and hiding them, with each memo's plan in
// its own table `redaction_plans`. On the calling task's thread; detection and the privacy model
// run without the workspace writer, which the reads and writes around them hold. It sends no text
// anywhere itself (a failed protection blocks the send), asks the privacy model only through the
// runtime's supervised local server, and never takes a position from the model.
#include "redaction/apply.h"
#include "redaction/automatic_groups.h"
#include "redaction/candidates.h"
#include "redaction/detection.h"
#include "redaction/export_document.h"
#include "redaction/install.h"
#include "redaction/markdown_structure.h"
#include "redaction/plan.h"
#include "redaction/presend.h"
#include "redaction/privacy_model.h"
#include "redaction/privacy_model_host.h"
#include "redaction/redacted_export.h"
#include "redaction/redaction_format_rules.h"
#include "redaction/redaction_orderings.h"
#include "redaction/segment_lookup.h"

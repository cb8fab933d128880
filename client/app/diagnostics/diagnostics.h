#pragma once
// The diagnostics bundle: the evidence collectors within fixed limits, the task history files,
// the credential scrubber and the document redaction, the path rule and the ZIP's preview and
// export. Runs on the blocking worker that asks; every text is scrubbed before it enters a bundle,
// and an export never writes over an existing file or into the data folder.
#include "diagnostics/credential_expressions.h"
#include "diagnostics/credential_masking.h"
#include "diagnostics/diagnostic_paths.h"
#include "diagnostics/document_redaction.h"
#include "diagnostics/evidence.h"
#include "diagnostics/field_keys.h"
#include "diagnostics/memo_id_lists.h"
#include "diagnostics/task_history.h"
#include "diagnostics/workspace_evidence.h"
#include "diagnostics/zip_export.h"

#pragma once
// The PDF export of a stored summary: the process-wide busy flag (one PDF export at a time), its
// private 0700 `pdf-export-<uuid>` folder in the workspace folder (removed when the last share
// goes), and the printed document's text layer made to read as the page text. The export's thread
// waits up to 60 s on the given clock for the print, which the shell runs on the main thread; the
// checks, the text layer and the file write run on the blocking pool. It never reaches the window
// shell itself (only through PdfExportPorts) and writes only after the summary's revision holds.
#include "summary_pdf/pdf_export.h"
#include "summary_pdf/pdf_export_command.h"
#include "summary_pdf/pdf_failed.h"

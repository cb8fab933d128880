#pragma once
// The stored notes of a recording: the summary documents and the selected one in the workspace
// database, their Markdown, reading view, citations and the user's edit under a revision check.
// On the connection its caller passes, opening no transaction; writes run under the workspace
// writer. Derived views never change the stored document.
#include "summaries/body_markdown.h"
#include "summaries/citation_anchor.h"
#include "summaries/citation_matching.h"
#include "summaries/document_model.h"
#include "summaries/install.h"
#include "summaries/markdown_lines.h"
#include "summaries/markdown_render.h"
#include "summaries/markdown_sections.h"
#include "summaries/plain_text.h"
#include "summaries/reading_view.h"
#include "summaries/summary_edits.h"
#include "summaries/summary_store.h"
#include "summaries/visual_markdown.h"

#pragma once
// How the output language was chosen and whether the finished text is in the expected script
// (a script check only; no semantic verification).
#include "core/json.h"

namespace summary_generation {

struct LanguageVerdict {
  core::json::Value record;  // the document's quality.language object
  bool needs_review = false;
};

LanguageVerdict output_language_verdict(const core::json::Value& request, const core::json::Value& sections,
                                        const core::json::Value& repairs);
// One {source_part, expected_language, status} object per repair record (null for missing members).
core::json::Value project_repair_attempts(const core::json::Value& repairs);

}  // namespace summary_generation

#pragma once
// The coverage notes that go with a detection result. The export review and the protection before
// sending tell the same story in slightly different words; the differences are the fields below.
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "redaction/candidates.h"

namespace redaction {

struct CoverageWording {
  std::string_view person;              // where person candidates come from
  std::vector<std::string_view> scope;  // lines right after it (what the result does not cover)
  std::string_view failed_tail;         // appended to the model-failure line
  std::string_view absent_tail;         // appended to the no-model line, after a space when not empty
  std::string_view closing;             // the last line
};

// The notes for one result: rules, person source, scope, languages, model status, script, closing.
std::vector<std::string> coverage_notes(const core::json::Value& model_status, const TextLanguages& languages,
                                        const CoverageWording& wording);

}  // namespace redaction

#pragma once
// Bilingual refinement: a recording translated live gets every transcript translation record
// translated again from the final transcript, just before the processing job commits it. Only
// computes the refined records; the commit adopts them (adopt_refined_translations), dropping any
// record whose `job_token` moved on meanwhile. The writer lock is held only while listing.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "translation/engine.h"
#include "workspace_database/writer.h"

namespace translation {

inline constexpr std::string_view kRefinementYielded = "Bilingual refinement yielded before publication";

struct RefinementPorts {
  std::function<core::Result<TranslationOutput>(const TranslationRequest&)> translate;
  std::function<std::string()> preferred_model;
  // Whether the processing job was asked to give way; checked before every segment.
  std::function<bool()> paused;
};

// Nothing to refine (no final segments, or not recorded with live translation): an empty list.
core::Result<std::vector<core::json::Value>> refine_bilingual_transcript(workspace_database::WorkspaceWriter& writer,
                                                                         const core::json::Value& memo,
                                                                         const std::vector<core::json::Value>& segments,
                                                                         const RefinementPorts& ports);

}  // namespace translation

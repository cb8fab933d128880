#pragma once
// Orders of redaction records that point into text by offsets. All stable. Offsets are unsigned
// integer members; a negative, fractional or missing one is absent.
#include <vector>

#include "core/json.h"

namespace redaction {

// One text's detector findings: `start`, then `end` ascending (absent counts as 0).
void sort_findings(std::vector<core::json::Value>& findings);
// Findings across surfaces: `surface`, `start`, `end` ascending (absent: "" and 0).
void sort_findings_across_surfaces(std::vector<core::json::Value>& findings);
// Protected spans: longest (`end` - `start`, 0 when below) first; equal lengths: no `id` first, then `id`.
void sort_protected_spans(std::vector<core::json::Value>& spans);
// Manual edits: `output_start`, then `output_end`, an absent value before every present one.
void sort_manual_edits(std::vector<core::json::Value>& edits);

}  // namespace redaction

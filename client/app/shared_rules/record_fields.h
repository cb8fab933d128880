#pragma once
// The member names by which six records of other modules are read, in declared order, whether a
// name outside the set is ignored or refused, and the sort orders several modules apply to lists
// of JSON objects. Orders are "comes before" tests for a stable sort: the first key that differs
// decides; "absent" means missing or of another JSON type.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace shared_rules {

using Json = core::json::Value;

struct RecordFieldSet {
  std::string_view record;  // "Session"
  std::vector<std::string_view> fields;
  bool refuse_unknown = false;
};

const RecordFieldSet& session_fields();
const RecordFieldSet& transcript_fields();
const RecordFieldSet& recording_preferences_fields();
const RecordFieldSet& usb_verification_evidence_fields();
const RecordFieldSet& native_frame_fields();
const RecordFieldSet& native_stack_fields();

// Fails with the reader's text "unknown field `x`, expected one of `a`, `b`, ..." for the first
// member outside a refusing set; an ignoring set accepts every object.
core::Status check_members(const RecordFieldSet& set, const Json& object);

// The orders of merge source memos and of the redaction editor's occurrences, scan results and
// candidates are record_orderings::sort_merge_memos and the sorts of redaction/redaction_orderings.h.
// "recorder_capture_timing"."secs" when a JSON integer within i64, otherwise 0.
int64_t capture_timing_secs(const Json& record);
// Speaker labels by their earliest turn start (total order of doubles), then by label.
struct SpeakerStart {
  std::string label;
  double earliest_start = 0;
};
bool speaker_label_order(const SpeakerStart& x, const SpeakerStart& y);

// The redaction editor's decision filter: keeps a decision only when its entity is still in
// `entity_doc`."entities" and `resolves` holds for it, and no element of `candidate_doc`."candidates"
// is covered by it.
using PseudonymCheck = std::function<bool(const Json& entity_doc, const std::string& key, const Json& decision,
                                          const Json& entity)>;
using CoverCheck = std::function<bool(const Json& decision, const Json& occurrence)>;
core::json::Ordered filter_decisions(const core::json::Ordered& decisions, const Json& entity_doc,
                                     const Json& candidate_doc, const PseudonymCheck& resolves,
                                     const CoverCheck& covers);

}  // namespace shared_rules

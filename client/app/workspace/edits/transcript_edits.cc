/*
 * Changes transcript text inside a recording's JSON by one of three routes: a batch checked
 * against a revision, a single segment, or find and replace. All three keep one order: check the
 * input, change the segments, append timing history, then advance the revision. The batch works on
 * its own copy of the recording, journals its stages and saves through the callback. The other two
 * change the caller's object in place and leave it unsaved.
 */
#include "workspace/edits/transcript_edits.h"

#include <limits>
#include <utility>
#include <vector>

#include "asr_result/asr_result.h"
#include "core/journal.h"
#include "core/uuid.h"
#include "workspace/edits/edit_services.h"
#include "workspace/memo_rules.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;

constexpr std::string_view kModule = "workspace";
constexpr std::string_view kKind = "transcript_text";

// Revision and count are passed in because they differ between the records of one operation: a
// rejection counts the edits requested, later records count the changes found.
nlohmann::json op_fields(const TranscriptEditOperation& op, const Value& revision, int64_t count) {
  return {{"kind", kKind},
          {"memo_id", op.memo_id},
          {"operation_id", op.operation_id},
          {"revision", revision},
          {"count", count}};
}

// The annotation runs while the segment still holds its previous text; after the assignment below
// it the old wording would be gone.
void change_segment(Value& segment, const std::string& text) {
  asr_result::annotate_edited_segment(segment, text);
  segment["text"] = text;
  segment["edited"] = true;
}

// The limit counts bytes, not characters. The type test comes first because get_ref throws on a
// value that is not a string. An empty text passes.
bool valid_text(const Value& v, size_t max_bytes) { return v.is_string() && v.get_ref<const std::string&>().size() <= max_bytes; }

}  // namespace

void advance_transcript_revision(Value& memo) {
  // Compared before `revision` is overwritten, since the old value is needed. With both at 7 the
  // diarization follows the text to the new revision; at 6 against 7 it keeps 6 and stays
  // recognisably behind.
  const bool in_step = member(memo, "diarization_revision") == member(memo, "revision");
  memo["revision"] = next_revision(member(memo, "revision"));
  if (in_step) memo["diarization_revision"] = memo["revision"];
}

core::Result<uint64_t> parse_index(std::string_view text) {
  if (text.empty()) return core::fail("cannot parse integer from empty string");
  // One plus sign is dropped: "+7" gives 7, while "+" alone and "++7" are refused as invalid
  // digits.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return core::fail("invalid digit found in string");
  uint64_t n = 0;
  // All characters are checked before any arithmetic, so an overlong number with a stray letter is
  // reported as an invalid digit, not as too large.
  for (char c : text) {
    if (c < '0' || c > '9') return core::fail("invalid digit found in string");
  }
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests the next step without performing it, as unsigned overflow would wrap silently. At n =
    // 1844674407370955161 a digit 5 still fits and gives the 64-bit maximum; a digit 6 lowers the
    // bound by one and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return core::fail("number too large to fit in target type");
    n = n * 10 + d;
  }
  return n;
}

// Replacing "aa" by "b" in "aaa" gives "ba" and 1. The search resumes after the match in the
// source text, so inserted text is not searched again. `out` must not own the memory behind
// `text`, because it is cleared first. With an empty `find` it stays empty and does not receive a
// copy.
size_t replace_all(std::string_view text, std::string_view find, std::string_view replace, std::string& out) {
  out.clear();
  if (find.empty()) return 0;
  size_t count = 0, from = 0;
  for (size_t at = text.find(find); at != std::string_view::npos; at = text.find(find, from)) {
    out.append(text.substr(from, at - from));
    out.append(replace);
    from = at + find.size();
    ++count;
  }
  out.append(text.substr(from));
  return count;
}

bool segment_identity_differs(const Value& edit, const Value& segment) {
  return member(edit, "id") != member(segment, "id");
}

void journal_transcript_edit_rejected(const TranscriptEditOperation& op, std::string_view reason_code,
                                      const Value& memo) {
  nlohmann::json fields = op_fields(op, member(memo, "revision"), op.count);
  fields["reason_code"] = reason_code;
  runtime_journal::record(kModule, "edit_rejected", std::move(fields));
}

int64_t count_aligned_spans(const Value& spans) {
  if (!spans.is_array()) return 0;
  int64_t n = 0;
  for (const Value& s : spans) n += member(s, "aligned_spans").is_array();
  return n;
}

// Counts a subset of count_aligned_spans: the span must also have its speaker attribution in the
// state "assigned".
int64_t count_assigned_aligned_spans(const Value& spans) {
  if (!spans.is_array()) return 0;
  int64_t n = 0;
  for (const Value& s : spans)
    n += member(s, "aligned_spans").is_array() && member(member(s, "speaker_attribution"), "state") == "assigned";
  return n;
}

int64_t count_validated_spans(const Value& spans) {
  if (!spans.is_array()) return 0;
  int64_t n = 0;
  for (const Value& s : spans) n += member(member(s, "timing"), "quality") == "validated";
  return n;
}

core::Result<Value> apply_segment_batch(Value memo, const Value& body, std::string_view memo_id,
                                        const SaveMemo& save) {
  const Value& edits = member(body, "edits");
  TranscriptEditOperation op{std::string(memo_id), core::new_uuid_v4(),
                             edits.is_array() ? static_cast<int64_t>(edits.size()) : 0};
  auto reject = [&](std::string_view reason, std::string_view text) -> core::Result<Value> {
    journal_transcript_edit_rejected(op, reason, memo);
    return core::fail(std::string(text));
  };

  const std::optional<uint64_t> expected = core::json::as_unsigned(member(body, "expected_revision"));
  const std::optional<uint64_t> current = core::json::as_unsigned(member(memo, "revision"));
  // The request must name a revision. A recording without a readable one counts as 0, so only an
  // expected 0 matches it.
  if (!expected || *expected != current.value_or(0)) return reject("revision_conflict", kTranscriptChanged);
  if (!edits.is_array() || edits.size() > kMaxBatchEdits) return reject("validation", kInvalidTranscriptText);
  const Value& segments = member(memo, "segments");
  if (!segments.is_array()) return reject("validation", kNoTranscript);

  // Holds pointers into `body`, which outlives them, so texts are not copied. Collecting first
  // means a bad edit late in the batch is refused before any segment has changed.
  std::vector<std::pair<size_t, const std::string*>> changes;
  for (const Value& edit : edits) {
    const std::optional<uint64_t> index = core::json::as_unsigned(member(edit, "index"));
    const Value& text = member(edit, "text");
    if (!index || !valid_text(text, kMaxSegmentTextBytes)) return reject("validation", kInvalidTranscriptText);
    // The range test must precede the segment access. The id test catches an index that now points
    // at a different segment.
    if (*index >= segments.size() || segment_identity_differs(edit, segments[*index]))
      return reject("segment_mismatch", kTranscriptChanged);
    const Value& stored = member(segments[*index], "text");
    const std::string& wanted = text.get_ref<const std::string&>();
    // Edits that repeat the stored text are dropped, so a batch of only such edits skips history,
    // revision and save, yet is still journaled as committed with count 0.
    if (!stored.is_string() || stored.get_ref<const std::string&>() != wanted)
      changes.emplace_back(static_cast<size_t>(*index), &wanted);
  }

  const int64_t changed = static_cast<int64_t>(changes.size());
  runtime_journal::record(kModule, "edit_prepared", op_fields(op, member(memo, "revision"), changed));
  if (changed > 0) {
    Value& segs = memo["segments"];
    for (const auto& [index, text] : changes) change_segment(segs[index], *text);
    const auto services = edit_services();
    if (auto history = services->append_timing_history(memo, "manual-text-edit"); !history) {
      nlohmann::json fields = op_fields(op, member(memo, "revision"), changed);
      fields["reason_code"] = "persistence";
      runtime_journal::record(kModule, "edit_failed", std::move(fields));
      return core::fail(history.error());
    }
    // Must precede the save so that the stored recording carries the new revision. A failed save
    // is therefore journaled with the advanced number, while the caller's recording is untouched
    // because `memo` is a copy.
    advance_transcript_revision(memo);
    if (auto saved = save(memo); !saved) {
      nlohmann::json fields = op_fields(op, member(memo, "revision"), changed);
      fields["reason_code"] = "persistence";
      runtime_journal::record(kModule, "edit_failed", std::move(fields));
      return core::fail(saved.error());
    }
  }

  const Value& current_flag = member(memo, "transcript_spans_current");
  // Spans not marked current are not counted: the record then says available false with three zero
  // counts.
  const bool available = current_flag.is_boolean() && current_flag.get<bool>();
  const Value no_spans = Value::array();
  const Value& spans = available ? member(memo, "transcript_spans") : no_spans;
  nlohmann::json fields = op_fields(op, member(memo, "revision"), changed);
  fields["available"] = available;
  fields["edited_count"] = count_aligned_spans(spans);
  fields["edited_assigned_count"] = count_assigned_aligned_spans(spans);
  fields["validated_count"] = count_validated_spans(spans);
  runtime_journal::record(kModule, "edit_committed", std::move(fields));
  return memo;
}

// Unlike the batch, this compares neither revision nor segment id, and it advances the revision
// even when the new text equals the old. If the history step fails, `memo` already holds the
// changed segment.
core::Status apply_segment_text(Value& memo, std::string_view index_text, const Value& body) {
  const uint64_t index = TRY(parse_index(index_text));
  const Value& text = member(body, "text");
  if (!valid_text(text, kMaxSegmentTextBytes)) return core::fail(std::string(kInvalidTranscriptText));
  const Value& segments = member(memo, "segments");
  if (!segments.is_array() || index >= segments.size()) return core::fail("Transcript segment not found");
  change_segment(memo["segments"][static_cast<size_t>(index)], text.get<std::string>());
  TRY(edit_services()->append_timing_history(memo, "manual-text-edit"));
  advance_transcript_revision(memo);
  return {};
}

core::Status apply_replace(Value& memo, const Value& body) {
  const auto find = core::json::as_string(member(body, "find"));
  if (!find || find->empty()) return core::fail("Enter text to find");
  const auto replace = core::json::as_string(member(body, "replace"));
  if (!replace) return core::fail("Enter replacement text");
  if (replace->size() > kMaxReplacementBytes) return core::fail("Replacement text is too long");
  if (!member(memo, "segments").is_array()) return core::fail(std::string(kNoTranscript));

  // Every new text is checked before any segment changes.
  std::vector<std::pair<size_t, std::string>> changes;
  uint64_t total = 0;
  const Value& segments = memo["segments"];
  std::string out;
  for (size_t i = 0; i < segments.size(); ++i) {
    // A segment without string text is read as empty, yields no match and is skipped.
    const std::string_view text = core::json::as_string(member(segments[i], "text")).value_or("");
    const size_t n = replace_all(text, *find, *replace, out);
    if (n == 0) continue;
    // Only segments with a match are measured, so an untouched long segment does not block the
    // replacement.
    if (out.size() > kMaxSegmentTextBytes) return core::fail("Replacement would make the transcript too large");
    changes.emplace_back(i, out);
    total += n;
  }
  Value& segs = memo["segments"];
  for (auto& [i, text] : changes) change_segment(segs[i], text);
  // Counts occurrences, not segments: two matches in one segment and one in another give 3. It is
  // set even at 0, when history and revision stay as they are.
  memo["replaced_count"] = total;
  if (total > 0) {
    TRY(edit_services()->append_timing_history(memo, "manual-text-replacement"));
    advance_transcript_revision(memo);
  }
  return {};
}

}  // namespace workspace

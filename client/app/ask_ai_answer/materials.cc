/*
 * Turns the recordings of one scope into the numbered items a turn works from, each with the
 * evidence behind its text. gather_turn_materials lists the recordings in a read transaction and
 * hands them to build_turn_materials, which admits, skips or counts each one, picks its summary,
 * and appends transcript passages before summary sections. Ids follow the position in the shared
 * output list, so the order of appending is part of the result. With a hand-off, an unusable
 * pinned recording or summary fails the whole build; otherwise an unusable one is just left out.
 */
#include "ask_ai_answer/materials.h"

#include <map>

#include "ask_ai/text_cut.h"
#include "ask_ai_turn/retrieval.h"
#include "core/unicode.h"
#include "recording_merge/merge_digests.h"
#include "recording_merge/merge_status.h"
#include "speaker_identity/speaker_names.h"
#include "speaker_identity/speaker_placeholders.h"
#include "summaries/markdown_render.h"
#include "workspace/memo_rules.h"
#include "workspace/tasks/route_tasks.h"

namespace ask_ai {

namespace json = core::json;
using json::Value;

namespace {

struct Pin {
  std::string memo_id;  // empty: no hand-off
  std::string summary_id;
  std::optional<uint64_t> revision;
  // Revision 0 counts as present; only a missing or unreadable revision leaves the pin incomplete.
  bool complete() const { return !summary_id.empty() && revision.has_value(); }
};

// Empty strings are read as absent, so a focus with an empty memo_id behaves like no hand-off at
// all.
Pin read_pin(const Value& focus) {
  Pin pin;
  if (auto m = json::as_string(json::member(focus, "memo_id")); m && !m->empty()) pin.memo_id = *m;
  if (auto s = json::as_string(json::member(focus, "summary_id")); s && !s->empty()) pin.summary_id = *s;
  pin.revision = json::as_unsigned(json::member(focus, "summary_revision"));
  return pin;
}

// The flag can sit on the summary itself or in its provenance; either one is enough.
bool edited(const Value& summary) {
  return json::is_true(json::member(summary, "edited")) ||
         json::is_true(json::member(json::member(summary, "provenance"), "user_edited"));
}

// An edit outranks the quality status: a summary marked no-usable-transcript still yields sections
// once a user has edited it.
bool without_usable_transcript(const Value& summary) {
  return json::text_is(json::member(json::member(summary, "quality"), "status"), "no-usable-transcript") && !edited(summary);
}

// Only an explicit false counts as missing; a summary without the field passes.
bool snapshot_missing(const Value& summary) {
  const Value& available = json::member(json::member(summary, "provenance"), "source_snapshot_available");
  return available.is_boolean() && !available.get<bool>();
}

// Keeps order and duplicates and passes over sources without a textual memo_id. A recording with
// no merge_sources gets an empty array, not null.
Value merge_source_ids(const Value& memo) {
  Value ids = Value::array();
  const Value& sources = json::member(memo, "merge_sources");
  if (sources.is_array())
    for (const auto& s : sources)
      if (auto id = json::as_string(json::member(s, "memo_id"))) ids.push_back(std::string(*id));
  return ids;
}

std::string display_name(const Value& memo, const Value& segment, const std::string& language) {
  const std::string speaker = json::member_text(segment, "speaker");
  return speaker_identity::speaker_display_name(json::as_string(json::member(json::member(memo, "speaker_names"), speaker)),
                                                speaker, language);
}

// The map points into the given array, so that array must outlive it and stay unchanged. When an
// id occurs twice, emplace keeps the first segment.
std::map<int64_t, const Value*> index_segments(const Value& segments) {
  std::map<int64_t, const Value*> out;
  if (!segments.is_array()) return out;
  for (const auto& s : segments) {
    const Value& id = json::member(s, "id");
    if (id.is_number_integer()) out.emplace(id.get<int64_t>(), &s);
  }
  return out;
}

// Preparing and Skip both yield no items, but only Preparing raises the count reported to the
// caller. FocusFails ends the build for all recordings.
enum class Admission { Process, Skip, Preparing, FocusFails };

// The pinned recording must be past every in-progress status, even if it already has segments. For
// others the status decides: with segments present, "diarizing" is processed, "queued" is skipped
// and "transcribing" still counts as preparing.
Admission admit(const Value& memo, bool is_focus) {
  const std::string status = json::member_text(memo, "status");
  const Value& segments = json::member(memo, "segments");
  const bool has_segments = segments.is_array() && !segments.empty();
  if (status == "transcribing") return is_focus ? Admission::FocusFails : Admission::Preparing;
  if (status == "queued" || status == "checking") {
    if (is_focus) return Admission::FocusFails;
    return has_segments ? Admission::Skip : Admission::Preparing;
  }
  if (status == "diarizing" || status == "summarizing") {
    if (is_focus) return Admission::FocusFails;
    return has_segments ? Admission::Process : Admission::Skip;
  }
  if (!has_segments) return is_focus ? Admission::FocusFails : Admission::Skip;
  return Admission::Process;
}

}  // namespace

core::Result<TurnMaterials> build_turn_materials(const std::vector<Value>& memos, const Value& focus) {
  const Pin pin = read_pin(focus);
  const bool has_focus = !pin.memo_id.empty();
  // Maps an evidence fingerprint to the recording that owns it, so text shared by a merge and its
  // sources is emitted once. It is built with a hand-off too.
  const auto owners = recording_merge::map_merge_source_memos(memos);
  // Used only for counting. With a hand-off it stays empty and every listed recording counts as a
  // recording.
  const auto derived = has_focus ? std::map<std::string, std::string>{} : recording_merge::collect_merge_evidence(memos);

  TurnMaterials out;
  uint64_t recordings = 0, preparing = 0, derived_count = 0;
  size_t text_bytes = 0;
  bool focus_matched = false;
  // Must be called before the item is pushed, once per item. Numbering runs on across recordings
  // and kinds: two passages and one section give s1, s2 and s3.
  auto next_id = [&] { return "s" + std::to_string(out.items.size() + 1); };

  for (const Value& memo : memos) {
    const std::string memo_id = json::member_text(memo, "id");
    bool is_focus = false;
    if (has_focus) {
      ++recordings;
      is_focus = memo_id == pin.memo_id;
      // Remembers that the pinned recording was listed at all; the check after the loop depends on
      // it.
      focus_matched = focus_matched || is_focus;
    } else if (derived.contains(memo_id)) {
      ++derived_count;
    } else {
      ++recordings;
    }

    // The continue statements act on the loop over recordings, not on the switch. A preparing
    // recording has already been counted above, so it appears in two of the totals.
    switch (admit(memo, is_focus)) {
      case Admission::FocusFails: return core::fail(std::string(kSummaryUnavailable));
      case Admission::Preparing: ++preparing; continue;
      case Admission::Skip: continue;
      case Admission::Process: break;
    }

    // The summary whose sections become items, and whether it is the pinned one.
    const Value* summary = nullptr;
    bool stale = false;
    const Value& summaries = json::member(memo, "summaries");
    if (is_focus) {
      // Reached only once the recording is admitted, so a pinned recording still in progress
      // reports "unavailable" even when its pin is incomplete.
      if (!pin.complete()) return core::fail(std::string(kSummaryUnlinked));
      if (summaries.is_array())
        for (const auto& s : summaries)
          if (json::text_is(json::member(s, "id"), pin.summary_id)) {
            summary = &s;
            break;
          }
      if (!summary) return core::fail(std::string(kSummaryUnavailable));
      // Both sides are optionals and the pin's is set here, so a summary without a readable
      // revision also counts as changed.
      if (json::as_unsigned(json::member(*summary, "revision")) != pin.revision)
        return core::fail(std::string(kSummaryChanged));
      if (snapshot_missing(*summary) || without_usable_transcript(*summary))
        return core::fail(std::string(kSummaryUnavailable));
      // A pinned summary made from another transcript revision is kept and only marked. Summary
      // revision 1 against recording revision 2 is stale here, but is dropped in the branch below.
      stale = json::member(*summary, "source_revision") != json::member(memo, "revision");
    } else {
      // Ids are compared as JSON values, so a number never matches the same digits stored as text.
      const Value& selected = json::member(memo, "selected_summary_id");
      if (!selected.is_null() && summaries.is_array())
        for (const auto& s : summaries)
          if (json::member(s, "id") == selected) {
            summary = &s;
            break;
          }
      if (summary) {
        const Value& source_revision = json::member(*summary, "source_revision");
        // Dropping the summary leaves the recording's transcript passages in place; its origin
        // then stays "unknown".
        if (snapshot_missing(*summary) || !json::is_non_negative_integer(source_revision) ||
            source_revision != json::member(memo, "revision"))
          summary = nullptr;
      }
    }

    std::vector<summaries::TextBlock> sections;
    std::string origin = "unknown";
    if (summary) {
      origin = edited(*summary) ? "user" : "ai";
      sections = summaries::render_markdown_with_sources(*summary, "en", kPassageScalars);
    }
    Value section_rows = Value::array();
    for (const auto& s : sections) section_rows.push_back(Value::array({s.text, s.source_ids}));
    const Value summary_key = summary ? Value::array({json::member(*summary, "id"), json::member(*summary, "revision"),
                                                      json::member(*summary, "source_revision")})
                                      : Value();
    // Hashes everything the items are drawn from, so renaming a speaker or selecting another
    // summary changes it even when the transcript does not. It is taken before any segment is
    // filtered out, so excluded segments count as well.
    const std::string digest = json_digest(Value::array({json::member(memo, "segments"), section_rows,
                                                         json::member(memo, "revision"), json::member(memo, "speaker_names"),
                                                         origin, json::member(memo, "selected_summary_id"), summary_key}));

    const Value& merge_snapshot = json::member(memo, "merge_sources");
    const Value source_ids = merge_source_ids(memo);
    const Value& merged = json::member(memo, "merged");
    const bool derivative = merged.is_boolean() && merged.get<bool>();
    const std::string content_hash = recording_merge::content_hash(memo);
    const std::string language = speaker_identity::recording_language(memo);

    const Value& segments = json::member(memo, "segments");
    // Mixing an lvalue with a temporary makes this expression a copy of the array, which lives
    // only as long as the loop. Do not keep pointers to its segments.
    for (const Value& segment : segments.is_array() ? segments : Value::array()) {
      const Value& eligible = json::member(json::member(segment, "recognition"), "summary_eligible");
      // Only an explicit false excludes a segment; a missing flag lets it through.
      if (eligible.is_boolean() && !eligible.get<bool>()) continue;
      const std::string evidence_key = recording_merge::merge_evidence_fingerprint(memo, segment, content_hash);
      // A segment without an owner, or owned by this recording, stays. One owned by another
      // recording is left to that recording.
      if (auto owner = owners.find(evidence_key); owner != owners.end() && owner->second != memo_id) continue;
      const std::string text = json::member_text(segment, "text");
      if (core::unicode::is_blank(text)) continue;
      const std::string speaker = display_name(memo, segment, language);
      // A segment of 2000 characters needs at least three passages. They share the evidence
      // version, segment id and start time and differ in item id and text.
      for (std::string_view passage : scalar_chunks(text, kPassageScalars)) {
        // Counts bytes, not characters, and leaves out the speaker prefix added to the item's
        // text.
        text_bytes += passage.size();
        Value item{{"id", next_id()},
                   {"memo_id", memo_id},
                   {"title", json::member(memo, "title")},
                   {"revision", json::member(memo, "revision")},
                   {"source_digest", digest},
                   {"kind", "transcript"},
                   {"evidence_version", evidence_key},
                   {"merge_snapshot", merge_snapshot},
                   {"derivative", derivative},
                   {"merge_source_ids", source_ids},
                   {"text", speaker + ": " + std::string(passage)},
                   {"evidence", Value::array({Value{{"id", json::member(segment, "id")},
                                                    {"start", json::member(segment, "start")},
                                                    {"text", std::string(passage)}}})}};
        out.items.push_back(std::move(item));
      }
    }

    // For a recording outside the hand-off, such a summary gives no items while its transcript
    // passages remain. A pinned one has already failed above.
    if (summary && !without_usable_transcript(*summary)) {
      const auto sources = index_segments(json::member(memo, "source_segments"));
      const auto current = index_segments(segments);
      // The digest is part of the version, so any change it covers also renews the version of each
      // section.
      const std::string evidence_version = "summary:" + memo_id + ":" + json::write_compact(json::member(*summary, "id")) +
                                           ":" + json::write_compact(json::member(*summary, "revision")) + ":" + digest;
      for (const auto& section : sections) {
        Value evidence = Value::array();
        for (uint64_t cited : section.source_ids) {
          const auto id = static_cast<int64_t>(cited);
          auto s = sources.find(id);
          auto c = current.find(id);
          // A citation must exist both in the segments the summary was written from and in the
          // current ones.
          if (s == sources.end() || c == current.end()) continue;
          const auto start = json::as_number(json::member(*s->second, "start"));
          const std::string text = json::member_text(*s->second, "text");
          if (!start || *start < 0 || core::unicode::is_blank(text)) continue;
          // The cited segment must be unchanged: a start moved from 2.0 to 2.5, or any edit to the
          // text, drops the citation. The section itself is still added, possibly with empty
          // evidence.
          if (json::as_number(json::member(*c->second, "start")) != start || json::member_text(*c->second, "text") != text)
            continue;
          // Cut only after the comparison, which needs the full text on both sides.
          evidence.push_back(Value{{"id", cited}, {"start", *start}, {"text", std::string(first_scalars(text, kPassageScalars))}});
        }
        text_bytes += section.text.size();
        Value item{{"id", next_id()},
                   {"memo_id", memo_id},
                   {"title", json::member(memo, "title")},
                   {"revision", json::member(memo, "revision")},
                   {"source_digest", digest},
                   {"merge_snapshot", merge_snapshot},
                   {"merge_source_ids", source_ids},
                   {"kind", "summary"},
                   {"focused", is_focus},
                   {"evidence_version", evidence_version},
                   {"derivative", true},
                   {"origin", origin},
                   {"summary_id", json::member(*summary, "id")},
                   {"summary_revision", json::member(*summary, "revision")},
                   {"summary_source_revision", json::member(*summary, "source_revision")},
                   {"summary_stale", is_focus && stale},
                   {"text", section.text},
                   {"evidence", std::move(evidence)}};
        out.items.push_back(std::move(item));
      }
    }

    // Checked after each recording, so one recording may overshoot before the build fails. Exactly
    // 4096 items still pass, and nothing is truncated to fit.
    if (out.items.size() > kMaxMaterialItems || text_bytes > kMaxMaterialTextBytes)
      return core::fail(std::string(kIndexingLimit));
  }
  // Also covers an empty listing, where the loop never sees the pinned recording.
  if (has_focus && !focus_matched) return core::fail(std::string(kSummaryUnavailable));
  out.summary = Value{{"recordings", recordings}, {"preparing", preparing}, {"derived", derived_count}};
  return out;
}

core::Result<TurnMaterials> gather_turn_materials(workspace_database::SnapshotTarget db, std::string_view space,
                                                  const Value& focus, std::string_view scope_kind, bool starred,
                                                  const core::Clock& clock) {
  workspace::AssistantScope scope;
  scope.kind = std::string(scope_kind);
  scope.id = std::string(space);
  // The listing gets null for anything but an object, while the builder below receives the focus
  // as passed.
  scope.recording = focus.is_object() ? focus : Value();
  if (starred) scope.filter = "starred";
  // A pool that refuses for a while is waited out once.
  auto memos = TRY(workspace_database::retry_snapshot<std::vector<Value>>(
      [&] {
        // The recordings are returned by value, so the costly building happens after the
        // transaction has ended.
        return workspace_database::heavy_read_transaction<std::vector<Value>>(
            db, [&](storage::Connection& conn) { return workspace::list_scope_memos(scope, conn); });
      },
      nullptr, clock, workspace::interface_text));
  return build_turn_materials(memos, focus);
}

}  // namespace ask_ai

/*
 * Decides which speaker a stretch of transcript belongs to by comparing its times with the speaker
 * turns, for single words, segments and sentence units, and records how the decision was reached.
 * Words are attributed one at a time; runs that agree are merged, may then be marked as
 * `multiple`, and end up in a segment's record. Word results exist in two forms, JSON values and
 * compact structs. The compact ones hold pointers to label texts inside the turn list, so the
 * turns must outlive them until to_value or assign_attribution has copied the texts.
 */
#include "transcript_timing/attribution_rules.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/unicode.h"
#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::member;

namespace {

// Seconds that are not finite are passed through finite_or_null, so a candidate keeps its label
// even when its number cannot be written.
Value candidates_of(const SpeakerSeconds& totals) {
  Value out = Value::array();
  for (const auto& [label, secs] : totals) out.push_back(Value{{"speaker", label}, {"overlap_seconds", finite_or_null(secs)}});
  return out;
}

// Builds a result whose reason needs no speaker search. The candidate list is present but empty,
// so a caller can append to it, as the engine-label case does.
Value fixed(std::string_view state, std::string_view reason, std::string_view version) {
  return Value{{"state", state}, {"reason", reason}, {"candidates", Value::array()}, {"source_version", version}};
}

// Finds the segment's place in the list by its id, not by its address, so a copy of a segment is
// found as well. Gives nothing when `segments` is not an array or no id matches.
std::optional<size_t> position_of(const Value& segments, const Value& segment, const ReadingUnitIndex& index) {
  if (!segments.is_array()) return std::nullopt;
  const Value& id = member(segment, "id");
  if (id.is_string()) {
    auto it = index.position_of_id.find(id.get_ref<const std::string&>());
    // The index is a shortcut that is checked before use: the position must lie inside this list
    // and the segment there must carry the same id. Otherwise the scan below decides.
    if (it != index.position_of_id.end() && it->second < segments.size() &&
        core::json::strict_equal(member(segments[it->second], "id"), id))
      return it->second;
  }
  // With duplicate ids the scan gives the first match.
  for (size_t i = 0; i < segments.size(); ++i)
    if (core::json::strict_equal(member(segments[i], "id"), id)) return i;
  return std::nullopt;
}

// Smallest start and largest end over the valid segments of [first, last].
std::optional<std::pair<double, double>> passage_span(const Value& segments, size_t first, size_t last) {
  std::optional<std::pair<double, double>> out;
  // Segments without a valid interval are passed over, so (5, 7), invalid, (6, 9) gives (5, 9).
  // The result is empty when none is valid.
  for (size_t k = first; k <= last && k < segments.size(); ++k) {
    auto iv = segment_interval(segments[k]);
    if (!iv) continue;
    if (!out) out = *iv;
    else out = std::pair(std::min(out->first, iv->first), std::max(out->second, iv->second));
  }
  return out;
}

// Picks the label with the most seconds. The comparison is strict, so on a tie the label met first
// stays; the first label is taken whatever its value, so the result is empty only for empty votes.
std::optional<std::string> largest_vote(const SpeakerSeconds& votes) {
  std::optional<std::string> best;
  double most = 0;
  for (const auto& [label, v] : votes)
    if (!best || v > most) {
      best = label;
      most = v;
    }
  return best;
}

}  // namespace

// Attributes one segment in falling order of evidence: the engine's own label if the turns support
// it, then the dominant speaker of the passage around the segment, then a vote that includes
// neighbouring passages, or the nearest turn when there is no overlap. The early returns come from
// `fixed` and carry no `basis`; the final result does.
Value attribute_segments_to_speakers(const Value& segment, const Value& segments, std::span<const SpeakerTurn> turns,
                                     std::string_view version, bool stale, bool joint, const ReadingUnitIndex& index) {
  // Staleness is tested first, so a stale source gets no speaker even where a label or an overlap
  // would give one.
  if (stale) return fixed("stale", "source-correspondence-stale", version);
  const bool eligible = segment_eligible(segment);
  const auto interval = segment_interval(segment);
  // The engine's label is accepted only if turns with that same label cover at least 65 % of the
  // segment: a segment from 10 to 20 s needs 6.5 s. A label that falls short is dropped and the
  // acoustic rules below decide.
  if (eligible && joint) {
    const std::string label(core::unicode::trim(text_or(member(segment, "speaker"))));
    if (!label.empty() && interval) {
      const auto overlaps = speaker_overlap_seconds(turns, interval->first, interval->second);
      auto it = overlaps.find(label);
      if (it != overlaps.end() && it->second >= 0.65 * (interval->second - interval->first)) {
        Value out = fixed("assigned", "engine-segment-label", version);
        out["speaker"] = label;
        out["candidates"].push_back(Value{{"speaker", label}, {"overlap_seconds", finite_or_null(it->second)}});
        return out;
      }
    }
  }
  // An ineligible segment is not looked up at all, so it is reported as unavailable even if its
  // times are invalid too. From here on the segment has both a position and an interval.
  const auto pos = eligible ? position_of(segments, segment, index) : std::nullopt;
  if (!pos) return fixed("unresolved", "asr-output-unavailable", version);
  if (!interval) return fixed("unresolved", "invalid-segment-time", version);
  const size_t i = *pos;

  // The passage is the inclusive range of segments judged together with this one. Its totals may
  // name no dominant speaker, which leads to one of the fallbacks below.
  const auto [first, last] = passage_range(segments, i, turns, index);
  auto [totals, duration] = passage_speaker_totals(segments, first, last, turns);
  std::optional<std::string> speaker = dominant_speaker(totals, duration);
  std::string method;
  bool vote = false, nearest = false;
  // A passage of one segment has two fallbacks: some overlap but no dominant speaker goes to the
  // vote, and no overlap at all goes to the nearest turn.
  if (first == last) {
    if (!totals.empty()) {
      method = "segment-overlap";
      vote = !speaker;
    } else {
      method = "segment-nearest";
      nearest = true;
    }
  } else {
    // In a longer passage without a dominant speaker, a segment that units_uncovered reports may
    // fall back on its own dominant speaker from the index. The totals are replaced along with it,
    // so the candidates describe the segment that gave the answer and not the whole passage.
    if (!speaker && units_uncovered(index, segments, i) && i < index.dominant.size() && index.dominant[i]) {
      speaker = index.dominant[i];
      totals = segment_speaker_overlaps(segment, turns);
      method = "segment-overlap";
    } else {
      method = "sentence-overlap";
    }
    // This also applies after the totals were replaced above: without any overlap the nearest turn
    // decides, and the speaker set so far is cleared below.
    if (totals.empty()) {
      method = "sentence-nearest";
      nearest = true;
    } else if (!speaker) {
      vote = true;
    }
  }
  if (nearest) {
    // Distance is measured from the span of the whole passage. If no segment in it has a valid
    // interval, the speaker stays empty and the result is unresolved.
    speaker.reset();
    if (auto span = passage_span(segments, first, last)) speaker = nearest_speaker(turns, span->first, span->second);
  } else if (vote) {
    // The vote works on a copy, so the candidates in the result show the measured seconds without
    // the neighbours' weight.
    SpeakerSeconds votes = totals;
    // Each neighbouring passage adds a fixed weight to its dominant speaker, however long it is.
    // For a passage with a duration of 10 s that is 3.5, so totals of A 4 and B 5 turn into A 7.5
    // and B 5 when one neighbour belongs to A.
    const double weight = duration > 0 ? 0.35 * duration : 1.0;
    const auto own = passage_span(segments, first, last);
    auto walk = [&](bool backwards) {
      if (!own) return;
      // The index is signed because walking back from segment 0 gives -1, which has to end the
      // loop rather than wrap around.
      long idx = backwards ? static_cast<long>(first) - 1 : static_cast<long>(last) + 1;
      while (idx >= 0 && idx < static_cast<long>(segments.size())) {
        const auto [a, b] = passage_range(segments, static_cast<size_t>(idx), turns, index);
        const auto theirs = passage_span(segments, a, b);
        // Nearness is measured from start to start and ends at more than 12 s. A neighbour without
        // a valid span also stops the walk in that direction; it is not skipped.
        if (!theirs || std::abs(theirs->first - own->first) > 12.0) break;
        auto [t, w] = passage_speaker_totals(segments, a, b, turns);
        if (auto d = dominant_speaker(t, w)) votes[*d] += weight;
        // Stepping past the edge of the neighbour's range makes a passage of several segments vote
        // once and not once per segment.
        idx = backwards ? static_cast<long>(a) - 1 : static_cast<long>(b) + 1;
      }
    };
    walk(true);
    walk(false);
    speaker = largest_vote(votes);
  }
  // `basis` names the method that was tried even if it found nobody; `reason` repeats it only when
  // a speaker was found.
  Value out{{"state", speaker ? "assigned" : "unresolved"},
            {"reason", speaker ? method : std::string("no-acoustic-overlap")},
            {"basis", method},
            {"speaker", speaker ? Value(*speaker) : Value(nullptr)},
            {"candidates", candidates_of(totals)},
            {"source_version", version}};
  return out;
}

// Passes false for `sorted_disjoint` because nothing here checks the order of the turns, so they
// are all looked at.
Value attribute_words_by_overlap(const Value& word, std::span<const SpeakerTurn> turns, std::string_view version) {
  return to_value(word_attribution(read_word(word), turns, false), version);
}

// Joins the attributions of a run of words into one, based on a copy of the first. State and
// speaker must be the same throughout; a mismatch, a candidate list that is not an array or a
// malformed candidate gives nothing instead of a partial sum.
std::optional<Value> merge_word_attributions(std::span<const Value* const> run) {
  if (run.empty()) return std::nullopt;
  Value out = *run.front();
  // Both refer into `out`, which is why `out` is left unchanged until the loop has finished
  // comparing against them.
  const Value& state = member(out, "state");
  const Value& speaker = member(out, "speaker");
  SpeakerSeconds sums;
  bool any_overlap = false;
  for (const Value* a : run) {
    if (!core::json::strict_equal(member(*a, "state"), state) || !core::json::strict_equal(member(*a, "speaker"), speaker))
      return std::nullopt;
    const Value& cands = member(*a, "candidates");
    if (!cands.is_array()) return std::nullopt;
    for (const auto& c : cands) {
      const Value& secs = member(c, "overlap_seconds");
      const Value& label = member(c, "speaker");
      if (!secs.is_number() || !label.is_string()) return std::nullopt;
      // Seconds are added per label: A 0.2 in one word and A 0.3 with B 0.1 in the next give A 0.5
      // and B 0.1.
      sums[label.get<std::string>()] += secs.get<double>();
    }
    if (text_is(member(*a, "basis"), "word-overlap")) any_overlap = true;
  }
  out["candidates"] = candidates_of(sums);
  // One word with real overlap is enough to call the run overlapping; it counts as nearest only if
  // no word overlapped a turn. Unresolved runs keep the first word's basis and reason.
  if (text_is(member(out, "state"), "assigned")) {
    out["basis"] = any_overlap ? "word-overlap" : "word-nearest";
    out["reason"] = any_overlap ? "exclusive-token-coverage" : "nearest-speaker";
  }
  return out;
}

// Adapts a list of values to the pointer form. The pointers refer to the caller's values and are
// used only during this call.
std::optional<Value> merge_word_attributions(std::span<const Value> attributions) {
  std::vector<const Value*> ptrs;
  ptrs.reserve(attributions.size());
  for (const auto& a : attributions) ptrs.push_back(&a);
  return merge_word_attributions(std::span<const Value* const>(ptrs));
}

// With empty slots the three members are looked up by name in the segment.
WrittenAttribution apply_segment_attribution(Value& segment, Value attribution, bool word_based) {
  return apply_segment_attribution(segment, std::move(attribution), word_based, AttributionSlots{});
}

WrittenAttribution apply_segment_attribution(Value& segment, Value attribution, bool word_based,
                                             const AttributionSlots& slots) {
  // The attribution has to be in place before keep_segment_attribution runs, because that function
  // derives the speaker and basis from the stored value.
  Value& attribution_out = slots.attribution ? *slots.attribution : member_slot(segment, "speaker_attribution");
  attribution_out = std::move(attribution);
  return keep_segment_attribution(segment, word_based, {slots.speaker, slots.basis, &attribution_out});
}

namespace {

// The record's `speaker` and `speaker_basis` from its attribution's speaker and basis (null: not
// text) and whether it is assigned. A record that already holds them (a stored span seen again)
// keeps them.
WrittenAttribution write_speaker_and_basis(Value& segment, Value& attribution_out, const std::string_view* speaker,
                                           const std::string_view* basis, bool assigned, bool word_based,
                                           const AttributionSlots& slots) {
  Value& speaker_out = slots.speaker ? *slots.speaker : member_slot(segment, "speaker");
  // Without a speaker text the record gets an empty string, not null.
  assign_text_if_differs(speaker_out, speaker ? *speaker : std::string_view());
  Value& basis_out = slots.basis ? *slots.basis : member_slot(segment, "speaker_basis");
  // The attribution's own basis wins. Without one, an assigned record is named after its source,
  // `word-overlap` for words and `engine-segment-label` otherwise, and the rest become
  // `unresolved`.
  if (basis)
    assign_text_if_differs(basis_out, *basis);
  else if (assigned)
    assign_text_if_differs(basis_out, word_based ? "word-overlap" : "engine-segment-label");
  else
    assign_text_if_differs(basis_out, "unresolved");
  return {speaker_out, basis_out, attribution_out};
}

}  // namespace

// Brings the record's speaker and basis into line with the attribution it already holds, and
// leaves that attribution as it is.
WrittenAttribution keep_segment_attribution(Value& segment, bool word_based, const AttributionSlots& slots) {
  Value& attribution_out = slots.attribution ? *slots.attribution : member_slot(segment, "speaker_attribution");
  const auto [basis, speaker, state] = read_members<3>(attribution_out, {"basis", "speaker", "state"});
  // These views point at strings inside the stored attribution, so it must not change before they
  // have been copied into the record.
  std::string_view speaker_text, basis_text;
  if (speaker->is_string()) speaker_text = speaker->get_ref<const std::string&>();
  if (basis->is_string()) basis_text = basis->get_ref<const std::string&>();
  return write_speaker_and_basis(segment, attribution_out, speaker->is_string() ? &speaker_text : nullptr,
                                 basis->is_string() ? &basis_text : nullptr, text_is(*state, "assigned"), word_based,
                                 slots);
}

// Gives the two texts that the JSON path would derive from to_value(a), without building that
// value. A missing speaker becomes empty text.
RecordSpeaker record_speaker(const MergedWords& a) {
  // to_value(a) writes `basis` only when it is not empty and `speaker` only when there is one.
  RecordSpeaker out;
  if (a.speaker) out.speaker = *a.speaker;
  out.basis = !a.basis.empty() ? a.basis : a.state == "assigned" ? "word-overlap" : "unresolved";
  return out;
}

// Takes the speaker and basis from the compact form but does not write the attribution itself; the
// returned reference shows whatever the slot holds. The basis passed on is never null, so the two
// flags at the end have no effect.
WrittenAttribution keep_segment_attribution(Value& segment, const MergedWords& a, const AttributionSlots& slots) {
  Value& attribution_out = slots.attribution ? *slots.attribution : member_slot(segment, "speaker_attribution");
  const RecordSpeaker texts = record_speaker(a);
  return write_speaker_and_basis(segment, attribution_out, &texts.speaker, &texts.basis, true, true, slots);
}

// Turns an assigned attribution into `multiple` when overlap regions cover at least half of
// [start, end]. For 10 to 14 s with regions 11 to 12 and 13 to 15, the total is 1 + 1 = 2 s, which
// is exactly half and counts. Regions are summed one by one, so seconds shared by two regions
// count twice.
void mark_sustained_overlap(Value& a, std::span<const std::pair<double, double>> regions, double start, double end) {
  // Written as !(end > start) so that a NaN bound is turned away as well as an empty or reversed
  // span.
  if (!text_is(member(a, "state"), "assigned") || !(end > start) || regions.empty()) return;
  double total = 0;
  for (const auto& [rs, re] : regions) total += std::max(0.0, std::min(end, re) - std::max(start, rs));
  if (!(total > 0) || total < 0.5 * (end - start)) return;
  a["state"] = "multiple";
  a["reason"] = "sustained-overlap";
  a["basis"] = "sustained-overlap";
  a["overlap_seconds"] = finite_or_null(total);
  const Value& speaker = member(a, "speaker");
  if (speaker.is_string() && !speaker.get_ref<const std::string&>().empty()) {
    Value& cands = a["candidates"];
    if (!cands.is_array()) cands = Value::array();
    // The former speaker has to remain visible among the candidates. One chosen as the nearest
    // turn may have no candidate entry, and it is then added with the overlap total.
    bool named = false;
    for (const auto& c : cands)
      if (core::json::strict_equal(member(c, "speaker"), speaker)) named = true;
    if (!named) cands.push_back(Value{{"speaker", speaker}, {"overlap_seconds", finite_or_null(total)}});
  }
}

// Reads the fields from the JSON segments and leaves the decision to the overload below. A missing
// speaker becomes empty text, so a turn with a non-empty label counts as another speaker. The
// turns are not assumed to be sorted.
bool starts_new_reading_turn(const Value& prev, const Value& seg, std::span<const SpeakerTurn> turns, bool gap_only) {
  const bool prev_validated = text_is(at_path(prev, {"timing", "quality"}), "validated");
  const bool next_validated = text_is(at_path(seg, {"timing", "quality"}), "validated");
  const Value& speaker = member(prev, "speaker");
  return starts_new_reading_turn(prev_validated, member(prev, "end"),
                                 speaker.is_string() ? std::string_view(speaker.get_ref<const std::string&>()) : "",
                                 next_validated, member(seg, "start"), turns, gap_only, false);
}

// Tells whether reading should break between two segments. Both need validated timing and numeric
// times. With an end at 10, a start at 18 breaks by the gap alone; a start at 12 breaks only if
// another speaker's turn reaches into the time between, such as 11 to 13, and `gap_only` switches
// that second test off.
bool starts_new_reading_turn(bool prev_validated, const Value& pe, std::string_view prev_speaker, bool next_validated,
                             const Value& ns, std::span<const SpeakerTurn> turns, bool gap_only, bool sorted_disjoint) {
  if (!prev_validated || !next_validated) return false;
  if (!pe.is_number() || !ns.is_number()) return false;
  const double p_end = pe.get<double>(), n_start = ns.get<double>();
  if (n_start - p_end >= 8.0) return true;
  if (gap_only) return false;
  size_t from = 0;
  // Runs in time order that do not overlap end in time order too: the ones ending by p_end come first.
  if (sorted_disjoint)
    from = static_cast<size_t>(
        std::partition_point(turns.begin(), turns.end(), [&](const SpeakerTurn& t) { return t.end <= p_end; }) -
        turns.begin());
  for (size_t k = from; k < turns.size(); ++k) {
    const SpeakerTurn& t = turns[k];
    // In sorted turns the later ones start no earlier, so none of them can reach into the gap
    // either.
    if (sorted_disjoint && !(t.start < n_start)) break;
    if (t.start < n_start && t.end > p_end && t.speaker != prev_speaker) return true;
  }
  return false;
}

// Hashes the inputs that attributions depend on together with the policy name, so a change in one
// of them gives a different version. The order of the array is part of the hash.
std::string attribution_version(const Value& receipt) {
  return json_sha256(Value::array({member(receipt, "source_version"), member(receipt, "alignment"),
                                   member(receipt, "diarization"), std::string(kTimelinePolicy)}));
}

namespace {

// One word of the sentence pass with accessors over either form of its attribution.
struct UnitWord {
  // Words are grouped by this number; neighbours with the same one belong to one sentence unit.
  uint64_t unit;
  std::optional<std::pair<double, double>> interval;
  bool assigned;
  std::optional<std::string_view> speaker;  // a text speaker
};

std::optional<std::string_view> text_speaker(const Value& a) {
  const Value& sp = member(a, "speaker");
  if (!sp.is_string()) return std::nullopt;
  return std::string_view(sp.get_ref<const std::string&>());
}

// Splits the words into runs of equal unit, cuts long runs where the speaker changes, and records
// a speaker for each part that has one. Words must arrive in reading order: a unit that comes back
// later forms a new run, though its speakers join the same list.
SentenceUnitSummary sentence_pass(std::vector<UnitWord> words, std::span<const SpeakerTurn> turns) {
  SentenceUnitSummary out;
  auto assigned_with_speaker = [](const UnitWord& w) { return w.assigned && w.speaker && !w.speaker->empty(); };
  // One part's distinct speakers and seconds per speaker (in byte order of the labels, as
  // dominant_label takes them); the labels are the turns' own texts.
  std::vector<std::string_view> distinct;
  std::vector<std::pair<std::string_view, double>> sums;
  // Closes one part, which must hold at least one word because words[from] names the unit.
  // Unassigned words are ignored, and a part without a usable speaker is still counted in `parts`.
  auto finish_part = [&](size_t from, size_t to) {  // [from, to)
    ++out.parts;
    distinct.clear();
    sums.clear();
    double total = 0;
    for (size_t k = from; k < to; ++k) {
      const UnitWord& w = words[k];
      if (!w.assigned) continue;
      // A speaker counts as distinct even if the word has no valid interval, so a part can be
      // divergent although only one label has seconds.
      if (w.speaker && !w.speaker->empty() && std::find(distinct.begin(), distinct.end(), *w.speaker) == distinct.end())
        distinct.push_back(*w.speaker);
      if (const auto& iv = w.interval; iv && w.speaker) {
        // Inserting at the lower bound keeps the list sorted by label without a separate sort.
        auto it = std::lower_bound(sums.begin(), sums.end(), *w.speaker,
                                   [](const auto& entry, std::string_view label) { return entry.first < label; });
        if (it == sums.end() || it->first != *w.speaker) it = sums.insert(it, {*w.speaker, 0.0});
        it->second += iv->second - iv->first;
        total += iv->second - iv->first;
      }
    }
    if (distinct.size() > 1) ++out.divergent;
    std::optional<std::string_view> speaker = dominant_label(sums, total);
    // Without a dominant label, the non-empty one with the most seconds is used; on a tie the
    // first in byte order stays.
    if (!speaker) {
      double most = 0;
      for (const auto& [label, secs] : sums)
        if (!label.empty() && (!speaker || secs > most)) {
          speaker = label;
          most = secs;
        }
    }
    if (speaker) {
      auto& list = out.unit_speakers[words[from].unit];
      // Two parts of a unit with the same speaker leave one entry.
      if (std::find(list.begin(), list.end(), *speaker) == list.end()) list.emplace_back(*speaker);
    }
  };
  for (size_t g = 0; g < words.size();) {
    size_t h = g + 1;
    while (h < words.size() && words[h].unit == words[g].unit) ++h;
    const auto& first_iv = words[g].interval;
    const auto& last_iv = words[h - 1].interval;
    size_t part_start = g;
    // Units shorter than 20 s, from the first word's start to the last word's end, are not cut.
    // Neither are units whose first or last word has no valid interval.
    if (first_iv && last_iv && last_iv->second - first_iv->first >= 20.0) {
      for (size_t k = g; k + 1 < h; ++k) {
        const auto& a = words[k].interval;
        const auto& b = words[k + 1].interval;
        // A cut needs a pause of at least 3 s, a different named speaker on each side and a change
        // of speaker in the turns across the pause. With A ending at 10 and B starting at 13.5 the
        // pause is 3.5 s and passes this first test.
        if (!a || !b || b->first - a->second < 3.0) continue;
        if (!assigned_with_speaker(words[k]) || !assigned_with_speaker(words[k + 1])) continue;
        if (*words[k].speaker == *words[k + 1].speaker) continue;
        if (!speaker_changes_across(turns, a->second, b->first)) continue;
        ++out.splits;
        finish_part(part_start, k + 1);
        part_start = k + 1;
      }
    }
    // The rest after the last cut is closed here, or the whole unit if there was none, so each
    // unit run gives one part more than it has cuts.
    finish_part(part_start, h);
    g = h;
  }
  return out;
}

// The word's byte position counts from the start of its list's text, and `offset` moves it into
// the segment's. A word without a position is treated as standing at 0.
uint64_t word_unit(const ReadingUnitIndex& index, size_t position, size_t offset, std::optional<uint64_t> start_byte) {
  return unit_at_offset(index, position, static_cast<size_t>(start_byte.value_or(0)) + offset);
}

}  // namespace

// JSON form of the sentence pass. Lists that lack their words or attributions are skipped, and if
// the two differ in length the extra entries are ignored. The speaker views refer to the caller's
// attributions, which stay alive during the pass.
SentenceUnitSummary sentence_unit_speakers(const ReadingUnitIndex& index, std::span<const UnitWordList> lists,
                                           std::span<const SpeakerTurn> turns) {
  std::vector<UnitWord> words;
  for (const auto& list : lists) {
    if (!list.words || !list.words->is_array() || !list.attributions) continue;
    const size_t n = std::min(list.words->size(), list.attributions->size());
    for (size_t k = 0; k < n; ++k) {
      const Value& w = (*list.words)[k];
      const Value& a = (*list.attributions)[k];
      words.push_back({word_unit(index, list.position, list.offset, core::json::as_unsigned(member(w, "start_byte"))),
                       segment_interval(w), text_is(member(a, "state"), "assigned"), text_speaker(a)});
    }
  }
  return sentence_pass(std::move(words), turns);
}

// Compact form of the same pass; it gathers the same four fields for each word and shares
// sentence_pass, so the cutting rules exist once.
SentenceUnitSummary sentence_unit_speakers(const ReadingUnitIndex& index, std::span<const CompactWordList> lists,
                                           std::span<const SpeakerTurn> turns) {
  std::vector<UnitWord> words;
  size_t total = 0;
  // Counts with the same minimum as the loop below, so the reserved space fits exactly.
  for (const auto& list : lists) total += std::min(list.words.size(), list.attributions.size());
  words.reserve(total);
  for (const auto& list : lists) {
    const size_t n = std::min(list.words.size(), list.attributions.size());
    for (size_t k = 0; k < n; ++k) {
      const WordAttribution& a = list.attributions[k];
      std::optional<std::string_view> speaker;
      if (a.speaker) speaker = *a.speaker;
      const WordFields& w = list.words[k];
      words.push_back({word_unit(index, list.position, list.offset, w.start_byte), w.interval, a.assigned, speaker});
    }
  }
  return sentence_pass(std::move(words), turns);
}

// Labels are compared by text, since equal labels may sit at different addresses. Candidates are
// not compared: two words with the same decision but different seconds are equal.
bool WordAttribution::operator==(const WordAttribution& o) const {
  auto same = [](const std::string* a, const std::string* b) { return a == b || (a && b && *a == *b); };
  return assigned == o.assigned && reason == o.reason && basis == o.basis && same(speaker, o.speaker);
}

// Attributes a word to the turn that overlaps it most, or to the nearest turn if none does. It
// stays unassigned only for an invalid interval or an empty turn list. The speaker and candidate
// labels are pointers into `turns`. Set `sorted_disjoint` only for turns in time order without
// overlaps, because the binary search and the early stop depend on it.
WordAttribution word_attribution(const WordFields& word, std::span<const SpeakerTurn> turns, bool sorted_disjoint) {
  WordAttribution a;
  const auto& iv = word.interval;
  if (!iv) {
    a.reason = "invalid-word-time";
    return a;
  }
  const auto [s, e] = *iv;
  size_t from = 0;
  if (sorted_disjoint)
    from = static_cast<size_t>(
        std::partition_point(turns.begin(), turns.end(), [&](const SpeakerTurn& t) { return t.end <= s; }) - turns.begin());
  const SpeakerTurn* best = nullptr;
  double best_overlap = 0;
  for (size_t k = from; k < turns.size(); ++k) {
    const SpeakerTurn& t = turns[k];
    if (sorted_disjoint && t.start >= e) break;
    const double o = std::max(0.0, std::min(e, t.end) - std::max(s, t.start));
    // Turns that only touch the word or miss it give 0 and do not become candidates.
    if (!(o > 0)) continue;
    auto it = std::find_if(a.candidates.begin(), a.candidates.end(), [&](const auto& c) { return *c.first == t.speaker; });
    if (it == a.candidates.end())
      a.candidates.emplace_back(&t.speaker, o);
    else
      it->second += o;
    // The largest single turn wins, not the largest sum per speaker. For a word from 0 to 1 with A
    // 0 to 0.3, B 0.3 to 0.7 and A 0.7 to 1, the candidates are A 0.6 and B 0.4, yet B is chosen
    // with 0.4 against 0.3.
    if (!best || o > best_overlap) {
      best = &t;
      best_overlap = o;
    }
  }
  if (best) {
    a.assigned = true;
    a.reason = "exclusive-token-coverage";
    a.basis = "word-overlap";
    a.speaker = &best->speaker;
    return a;
  }
  if (turns.empty()) {
    a.reason = "no-acoustic-overlap";
    return a;
  }
  const SpeakerTurn* near = nullptr;
  double near_gap = 0, near_mid = 0;
  // The order is smallest gap, then closest midpoint, then smallest label, so the choice between
  // different labels does not depend on turn order. `mid` is twice the midpoint distance, which
  // ranks the same. For a word from 5 to 6, A at 2 to 4 and B at 7 to 8 both have gap 1, but the
  // mids are 5 and 4, so B wins.
  for (const auto& t : turns) {
    const double gap = std::max({t.start - e, s - t.end, 0.0});
    const double mid = std::abs(t.start + t.end - s - e);
    if (!near || gap < near_gap || (gap == near_gap && (mid < near_mid || (mid == near_mid && t.speaker < near->speaker)))) {
      near = &t;
      near_gap = gap;
      near_mid = mid;
    }
  }
  a.assigned = true;
  a.reason = "nearest-speaker";
  a.basis = "word-nearest";
  a.speaker = &near->speaker;
  return a;
}

namespace {

// Sorting makes the output independent of the order in which the turns were met.
Value candidates_in_label_order(std::vector<std::pair<std::string, double>> sums) {
  std::sort(sums.begin(), sums.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  Value out = Value::array();
  for (auto& [label, secs] : sums) out.push_back(Value{{"speaker", std::move(label)}, {"overlap_seconds", finite_or_null(secs)}});
  return out;
}

// Members are added in byte order of their names.
using core::json::append_in_order;

// candidates_in_label_order over labels that live in the turn list (each label once).
Value candidates_of(std::vector<std::pair<const std::string*, double>>& sums) {
  // Compares the texts behind the pointers; sorting the addresses would give an order that varies
  // between runs.
  std::sort(sums.begin(), sums.end(), [](const auto& x, const auto& y) { return *x.first < *y.first; });
  Value out = Value::array();
  auto& list = out.get_ref<Value::array_t&>();
  list.reserve(sums.size());
  for (const auto& [label, secs] : sums) {
    Value c(Value::value_t::object);
    auto& o = c.get_ref<Value::object_t&>();
    append_in_order(o, "overlap_seconds", finite_or_null(secs));
    append_in_order(o, "speaker", *label);
    list.push_back(std::move(c));
  }
  return out;
}

}  // namespace

// `basis` and `speaker` are left out when there is none, rather than written as empty or null. The
// candidates are copied first because they are held in the order of the turns and `a` cannot be
// sorted.
Value to_value(const WordAttribution& a, std::string_view version) {
  Value out{{"state", a.assigned ? "assigned" : "unresolved"}, {"reason", a.reason}, {"source_version", version}};
  if (!a.basis.empty()) out["basis"] = a.basis;
  if (a.speaker) out["speaker"] = *a.speaker;
  std::vector<std::pair<std::string, double>> sums;
  for (const auto& [label, secs] : a.candidates) sums.emplace_back(*label, secs);
  out["candidates"] = candidates_in_label_order(std::move(sums));
  return out;
}

// Compact counterpart of the JSON merge, with the same rule that state and speaker must agree and
// the same choice of basis. The version comes from the caller, since a word attribution does not
// carry one.
std::optional<Value> merge_word_attributions(std::span<const WordAttribution* const> run, std::string_view version) {
  if (run.empty()) return std::nullopt;
  const WordAttribution& first = *run.front();
  std::vector<std::pair<const std::string*, double>> sums;
  bool any_overlap = false;
  for (const WordAttribution* a : run) {
    if (a->assigned != first.assigned) return std::nullopt;
    // The first half makes sure that both pointers are null or both are set, so the second half
    // can read both texts.
    if ((a->speaker == nullptr) != (first.speaker == nullptr) || (a->speaker && *a->speaker != *first.speaker))
      return std::nullopt;
    for (const auto& [label, secs] : a->candidates) {
      auto it = std::find_if(sums.begin(), sums.end(), [&](const auto& c) { return *c.first == *label; });
      if (it == sums.end())
        sums.emplace_back(label, secs);
      else
        it->second += secs;
    }
    if (a->basis == "word-overlap") any_overlap = true;
  }
  // {basis, candidates, reason, source_version, speaker, state}, in that order.
  std::string_view basis = first.basis;
  std::string_view reason = first.reason;
  if (first.assigned) {
    basis = any_overlap ? "word-overlap" : "word-nearest";
    reason = any_overlap ? "exclusive-token-coverage" : "nearest-speaker";
  }
  Value out(Value::value_t::object);
  auto& o = out.get_ref<Value::object_t&>();
  if (!basis.empty()) append_in_order(o, "basis", basis);
  append_in_order(o, "candidates", candidates_of(sums));
  append_in_order(o, "reason", reason);
  append_in_order(o, "source_version", version);
  if (first.speaker) append_in_order(o, "speaker", *first.speaker);
  append_in_order(o, "state", first.assigned ? "assigned" : "unresolved");
  return out;
}

// Same merge as above, but the result stays a struct, so it can still be marked as overlapping and
// compared with a stored record before any JSON is built. A change to the merge rules has to be
// made in both.
std::optional<MergedWords> merge_word_run(std::span<const WordAttribution* const> run, std::string_view version) {
  if (run.empty()) return std::nullopt;
  const WordAttribution& first = *run.front();
  MergedWords out;
  bool any_overlap = false;
  for (const WordAttribution* a : run) {
    if (a->assigned != first.assigned) return std::nullopt;
    if ((a->speaker == nullptr) != (first.speaker == nullptr) || (a->speaker && *a->speaker != *first.speaker))
      return std::nullopt;
    for (const auto& [label, secs] : a->candidates) {
      auto it = std::find_if(out.candidates.begin(), out.candidates.end(),
                             [&](const auto& c) { return *c.first == *label; });
      if (it == out.candidates.end())
        out.candidates.emplace_back(label, secs);
      else
        it->second += secs;
    }
    if (a->basis == "word-overlap") any_overlap = true;
  }
  // to_value, assign_attribution and same_attribution take the candidates in list order, so the
  // order in the record is settled here.
  std::sort(out.candidates.begin(), out.candidates.end(), [](const auto& x, const auto& y) { return *x.first < *y.first; });
  out.basis = first.basis;
  out.reason = first.reason;
  if (first.assigned) {
    out.basis = any_overlap ? "word-overlap" : "word-nearest";
    out.reason = any_overlap ? "exclusive-token-coverage" : "nearest-speaker";
  }
  out.state = first.assigned ? "assigned" : "unresolved";
  out.version = version;
  out.speaker = first.speaker;
  return out;
}

// Same thresholds and the same texts as the JSON form, which must change together with it. Call it
// after merging, on an attribution that is still `assigned`; a second call finds `multiple` and
// does nothing.
void mark_sustained_overlap(MergedWords& a, std::span<const std::pair<double, double>> regions, double start,
                            double end) {
  if (a.state != "assigned" || !(end > start) || regions.empty()) return;
  double total = 0;
  for (const auto& [rs, re] : regions) total += std::max(0.0, std::min(end, re) - std::max(start, rs));
  if (!(total > 0) || total < 0.5 * (end - start)) return;
  a.state = "multiple";
  a.reason = "sustained-overlap";
  a.basis = "sustained-overlap";
  a.overlap_seconds = total;
  if (a.speaker && !a.speaker->empty()) {
    bool named = false;
    for (const auto& c : a.candidates)
      if (*c.first == *a.speaker) named = true;
    // The new entry goes to the end of the list, as in the JSON form, and is not sorted in.
    if (!named) a.candidates.emplace_back(a.speaker, total);
  }
}

// Builds the record from scratch. The order of the members and the conditions for the optional
// ones are repeated in assign_attribution and same_attribution, so a new member has to be added in
// all three.
Value to_value(const MergedWords& a) {
  Value out(Value::value_t::object);
  auto& o = out.get_ref<Value::object_t&>();
  if (!a.basis.empty()) append_in_order(o, "basis", a.basis);
  {
    Value list = Value::array();
    auto& l = list.get_ref<Value::array_t&>();
    l.reserve(a.candidates.size());
    for (const auto& [label, secs] : a.candidates) {
      Value c(Value::value_t::object);
      auto& co = c.get_ref<Value::object_t&>();
      append_in_order(co, "overlap_seconds", finite_or_null(secs));
      append_in_order(co, "speaker", *label);
      l.push_back(std::move(c));
    }
    append_in_order(o, "candidates", std::move(list));
  }
  if (a.overlap_seconds) append_in_order(o, "overlap_seconds", finite_or_null(*a.overlap_seconds));
  append_in_order(o, "reason", a.reason);
  append_in_order(o, "source_version", a.version);
  if (a.speaker) append_in_order(o, "speaker", *a.speaker);
  append_in_order(o, "state", a.state);
  return out;
}

namespace {

// The member `key` of the object `o`, walked in byte order of the names from `at`: the members
// before it are dropped, and a missing one is added (null) where it belongs.
Value& merge_member(Value::object_t& o, Value::object_t::iterator& at, std::string_view key) {
  while (at != o.end() && at->first < key) at = o.erase(at);
  // The step past the match happens before returning, so the next key is looked for behind this
  // member.
  if (at != o.end() && at->first == key) return (at++)->second;
  return o.emplace_hint(at, std::string(key), nullptr)->second;
}

// `slot` holds the members named in the order walked and nothing else.
template <class F>
void assign_members(Value& slot, F&& fill) {
  // A slot of another type is replaced by an empty object, so the members are then all added.
  if (!slot.is_object()) slot = Value::object();
  auto& o = slot.get_ref<Value::object_t&>();
  auto at = o.begin();
  // `fill` must ask for keys in rising byte order: merge_member erases what it passes, so a key
  // asked for too late would already have lost its old value.
  fill([&](std::string_view key) -> Value& { return merge_member(o, at, key); });
  // Whatever stands behind the last requested key is left over from the old record and goes.
  o.erase(at, o.end());
}

}  // namespace

// Brings an existing record to the content of to_value(a) in place, reusing its members and
// leaving texts that already match.
void assign_attribution(Value& slot, const MergedWords& a) {
  // The members of to_value(a), in the same order.
  assign_members(slot, [&](auto&& take) {
    if (!a.basis.empty()) assign_text_if_differs(take("basis"), a.basis);
    Value& list = take("candidates");
    if (!list.is_array()) list = Value::array();
    auto& l = list.get_ref<Value::array_t&>();
    // Cutting here and filling up below gives the list exactly as many entries as there are
    // candidates, so the loop can use one index for both.
    if (l.size() > a.candidates.size()) l.resize(a.candidates.size());
    l.reserve(a.candidates.size());
    while (l.size() < a.candidates.size()) l.emplace_back(Value::value_t::object);
    for (size_t i = 0; i < l.size(); ++i)
      assign_members(l[i], [&](auto&& member_of) {
        member_of("overlap_seconds") = finite_or_null(a.candidates[i].second);
        assign_text_if_differs(member_of("speaker"), *a.candidates[i].first);
      });
    if (a.overlap_seconds) take("overlap_seconds") = finite_or_null(*a.overlap_seconds);
    assign_text_if_differs(take("reason"), a.reason);
    assign_text_if_differs(take("source_version"), a.version);
    if (a.speaker) assign_text_if_differs(take("speaker"), *a.speaker);
    assign_text_if_differs(take("state"), a.state);
  });
}

// Answers whether `v` already equals to_value(a) without building it. It walks the members once in
// byte order and stops at the first difference.
bool same_attribution(const MergedWords& a, const Value& v) {
  if (!v.is_object()) return false;
  const auto& o = v.get_ref<const Value::object_t&>();
  // The four fixed members are candidates, reason, source_version and state; with a basis and a
  // speaker the count is 6. Comparing it first rules out extra members in `v`.
  const size_t members = 4 + (a.basis.empty() ? 0 : 1) + (a.overlap_seconds ? 1 : 0) + (a.speaker ? 1 : 0);
  if (o.size() != members) return false;
  auto it = o.begin();
  auto text_member = [&](std::string_view key, std::string_view text) {
    if (it == o.end() || it->first != key || !text_is(it->second, text)) return false;
    ++it;
    return true;
  };
  // Goes through finite_or_null as the writers do, so the stored form of a number that is not
  // finite is recognised too.
  auto seconds_are = [](const Value& x, double d) { return identical(x, finite_or_null(d)); };
  if (!a.basis.empty() && !text_member("basis", a.basis)) return false;
  if (it == o.end() || it->first != "candidates" || !it->second.is_array()) return false;
  const auto& list = it->second.get_ref<const Value::array_t&>();
  if (list.size() != a.candidates.size()) return false;
  for (size_t i = 0; i < list.size(); ++i) {
    const Value& c = list[i];
    // The size check makes sure that `first` and `second` below both exist.
    if (!c.is_object() || c.size() != 2) return false;
    const auto& co = c.get_ref<const Value::object_t&>();
    auto first = co.begin();
    auto second = std::next(first);
    if (first->first != "overlap_seconds" || !seconds_are(first->second, a.candidates[i].second)) return false;
    if (second->first != "speaker" || !text_is(second->second, *a.candidates[i].first)) return false;
  }
  // Steps past the candidates, which text_member did not do because they are not a text.
  ++it;
  if (a.overlap_seconds) {
    if (it == o.end() || it->first != "overlap_seconds" || !seconds_are(it->second, *a.overlap_seconds)) return false;
    ++it;
  }
  if (!text_member("reason", a.reason) || !text_member("source_version", a.version)) return false;
  if (a.speaker && !text_member("speaker", *a.speaker)) return false;
  return text_member("state", a.state) && it == o.end();
}

}  // namespace transcript_timing

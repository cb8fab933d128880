#include "transcript_timing/provenance_status.h"

#include <atomic>
#include <cmath>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cloud_asr/cloud_timing.h"
#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/pre_edit.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/shares.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/text_edits.h"
#include "transcript_timing/timing_lists.h"
#include "transcript_timing/word_coverage.h"

namespace transcript_timing {

using core::json::as_unsigned;
using core::json::member;
using core::json::strict_equal;

namespace {

std::atomic<size_t> span_check_share_override{0};

size_t span_check_share() {
  const size_t n = span_check_share_override.load(std::memory_order_relaxed);
  return n ? n : kSpanCheckShare;
}

bool spans_marked_stale(const Value& memo) {
  const Value& flag = member(memo, "transcript_spans_current");
  return flag.is_boolean() && !flag.get<bool>();
}

// The stored diarisation turns; nothing when one is malformed.
std::optional<std::vector<SpeakerTurn>> receipt_turns(const Value& turns) {
  auto out = read_speaker_turns(turns);
  if (!out) return std::nullopt;
  for (const SpeakerTurn& turn : *out)
    if (!std::isfinite(turn.start) || turn.start < 0 || !std::isfinite(turn.end) || !(turn.end > turn.start) ||
        turn.speaker.empty())
      return std::nullopt;
  return out;
}

struct WordSpan {
  size_t span;      // index into the stored spans
  size_t position;  // its segment
  size_t from, to;  // its words in the share's word list
};

// What the check reads of one stored span, found in one walk over each object.
struct SpanFields {
  const Value* aligned;
  const Value* words;
  const Value* display_start;
  const Value* display_end;
  const Value* end;
  const Value* id;
  const Value* segment_id;
  const Value* source_start;
  const Value* source_end;
  const Value* position_unit;
  const Value* source_id;
  const Value* source_version;
  const Value* start;
  const Value* text;
  const Value* quality;
  const Value* granularity;
  const Value* timing_source_version;
  const Value* timing_version;
  // What the attribution step writes, found in the same walk.
  const Value* reading_turn_start;
  const Value* speaker;
  const Value* speaker_attribution;
  const Value* speaker_basis;
};

SpanFields read_span(const Value& span) {
  const Value* const null = &null_value();
  const Value *aligned = null, *words = null, *display = null, *end = null, *id = null, *turn_start = null,
              *segment_id = null, *source = null, *speaker = null, *attribution = null, *basis = null, *start = null,
              *text = null, *timing = null;
  if (span.is_object())
    for (const auto& [key, value] : span.get_ref<const Value::object_t&>()) {
      // By length first, as read_word does: most members are told apart without reading their names.
      switch (key.size()) {
        case 2:
          if (name_is(key, "id")) id = &value;
          break;
        case 3:
          if (name_is(key, "end")) end = &value;
          break;
        case 4:
          if (name_is(key, "text")) text = &value;
          break;
        case 5:
          if (name_is(key, "start")) start = &value;
          break;
        case 6:
          if (name_is(key, "timing")) timing = &value;
          break;
        case 7:
          if (name_is(key, "speaker")) speaker = &value;
          break;
        case 11:
          if (name_is(key, "source_span")) source = &value;
          break;
        case 13:
          if (name_is(key, "aligned_spans"))
            aligned = &value;
          else if (name_is(key, "speaker_basis"))
            basis = &value;
          break;
        case 15:
          if (name_is(key, "alignment_words")) words = &value;
          break;
        case 16:
          if (name_is(key, "display_interval")) display = &value;
          break;
        case 17:
          if (name_is(key, "source_segment_id")) segment_id = &value;
          break;
        case 18:
          if (name_is(key, "reading_turn_start")) turn_start = &value;
          break;
        case 19:
          if (name_is(key, "speaker_attribution")) attribution = &value;
          break;
        default: break;
      }
    }
  const auto [display_end, display_start] = read_members<2>(*display, {"end", "start"});
  const auto [source_end, position_unit, source_id, source_version, source_start] =
      read_members<5>(*source, {"end", "position_unit", "source_id", "source_version", "start"});
  const auto [granularity, quality, timing_source_version, timing_version] =
      read_members<4>(*timing, {"granularity", "quality", "source_version", "version"});
  return {aligned,       words,         display_start,  display_end, end,           id,    segment_id,
          source_start,  source_end,     position_unit, source_id,   source_version, start,
          text,          quality,        granularity, timing_source_version, timing_version,
          turn_start,    speaker,        attribution, basis};
}

// Checks the stored spans and writes their recomputed attribution into `out`, which holds the
// stored spans (a copy, or the memo's own list: every read of the check happens before the first
// write). With `segments_out` (the memo's own segments) the attribution is carried onto them too,
// as apply_span_attribution_to_segments would carry it from `out`. False, with `out` and the
// segments untouched, when the spans no longer correspond.
bool recheck_into(const Value& memo, bool strict, Value& out, Value* segments_out,
                  const std::vector<SegmentMembers>* given = nullptr, bool* nested = nullptr);

}  // namespace

void set_span_check_share_for_tests(size_t segments_per_thread) {
  span_check_share_override.store(segments_per_thread, std::memory_order_relaxed);
}

std::vector<const Value*> SpanIndex::for_id(const Value& id) const {
  auto pick = [](const auto& map, const auto& key) {
    auto it = map.find(key);
    return it == map.end() ? std::vector<const Value*>{} : it->second;
  };
  if (id.is_string()) return pick(by_text, id.get_ref<const std::string&>());
  if (id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() >= 0))
    return pick(by_unsigned, id.get<uint64_t>());
  if (id.is_number_integer()) return pick(by_signed, id.get<int64_t>());
  std::vector<const Value*> out;
  for (const Value* s : other)
    if (strict_equal(member(*s, "source_segment_id"), id)) out.push_back(s);
  return out;
}

SpanIndex index_spans_by_segment(const Value& spans) {
  SpanIndex index;
  if (!spans.is_array()) return index;
  for (const auto& s : spans) {
    const Value& id = member(s, "source_segment_id");
    if (id.is_string())
      index.by_text[id.get<std::string>()].push_back(&s);
    else if (id.is_number_unsigned() || (id.is_number_integer() && id.get<int64_t>() >= 0))
      index.by_unsigned[id.get<uint64_t>()].push_back(&s);
    else if (id.is_number_integer())
      index.by_signed[id.get<int64_t>()].push_back(&s);
    else
      index.other.push_back(&s);
  }
  return index;
}

namespace {

// apply_span_attribution_to_segments for spans just checked: each span's segment and written
// attribution are known, so only the spans per segment id are counted. Segments with ids that are
// not text take the general path.
// Per stored span, what the steps after the check read again.
struct Checked {
  size_t position = 0;  // its segment
  const Value* start = nullptr;
  const Value* end = nullptr;
  const Value* source_start = nullptr;
  bool validated = false;
  bool aligned = false;  // has `aligned_spans`
  // Where the span written in place already holds the members the attribution step writes
  // (null: missing, or the spans are written into a copy).
  Value* turn_slot = nullptr;
  AttributionSlots slots;
};

// A member found by a read walk over a value the caller may write: the memo's own spans and
// segments, which the check reads as const before the first write.
Value* writable(const Value* found) {
  return found == &null_value() ? nullptr : const_cast<Value*>(found);
}

// `unique_ids`: every segment has a text id of its own, so the spans of an id are those of its
// one segment.
void carry_onto_segments(Value& segments, const std::vector<const Value*>& ids, const Value& spans,
                         const std::vector<Checked>& checked,
                         const std::vector<std::optional<WrittenAttribution>>& written,
                         const std::vector<const MergedWords*>& typed,
                         const std::vector<AttributionSlots>& segment_slots, size_t per_thread, bool unique_ids) {
  if (!segments.is_array() || ids.size() != segments.size()) return;
  for (const Value* id : ids)
    if (!id->is_string()) {
      Value memo = Value::object();
      memo["segments"] = std::move(segments);
      apply_span_attribution_to_segments(memo, spans);
      segments = std::move(memo["segments"]);
      return;
    }
  // Every span matched a segment with the same text id; spans per id, and the last one seen.
  // With ids of their own they are counted per segment, without hashing a text per span.
  std::vector<std::pair<size_t, size_t>> per_position;
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> per_id;
  if (unique_ids)
    per_position.assign(segments.size(), {0, 0});
  else
    per_id.reserve(segments.size());
  for (size_t k = 0; k < checked.size(); ++k) {
    auto& entry = unique_ids ? per_position[checked[k].position]
                             : per_id[ids[checked[k].position]->get_ref<const std::string&>()];
    ++entry.first;
    entry.second = k;
  }
  auto spans_of = [&](size_t j) -> const std::pair<size_t, size_t>* {
    if (unique_ids) return &per_position[j];
    auto it = per_id.find(ids[j]->get_ref<const std::string&>());
    return it == per_id.end() ? nullptr : &it->second;
  };
  // Each segment is written by one share alone; the spans were all written before.
  in_shares(segments.size(), per_thread, [&](size_t begin, size_t end) {
    for (size_t j = begin; j < end; ++j) {
      Value& seg = segments[j];
      const auto* found_spans = spans_of(j);
      if (!found_spans || found_spans->first != 1) continue;
      const size_t k = found_spans->second;
      // Only assigned attributions were noted as written.
      if (checked[k].aligned || !written[k]) continue;
      const WrittenAttribution& w = *written[k];
      const AttributionSlots* found = j < segment_slots.size() ? &segment_slots[j] : nullptr;
      auto slot = [&](Value* known, std::string_view key) -> Value& {
        return known ? *known : member_slot(seg, key);
      };
      if (const MergedWords* a = typed[k]) {
        // What the span was given, from its typed form: the span's members are not read again.
        const RecordSpeaker texts = record_speaker(*a);
        assign_text_if_differs(slot(found ? found->speaker : nullptr, "speaker"), texts.speaker);
        assign_text_if_differs(slot(found ? found->basis : nullptr, "speaker_basis"), texts.basis);
        assign_attribution(slot(found ? found->attribution : nullptr, "speaker_attribution"), *a);
        continue;
      }
      assign_reusing(slot(found ? found->speaker : nullptr, "speaker"), w.speaker);
      assign_reusing(slot(found ? found->basis : nullptr, "speaker_basis"), w.basis);
      // Stored segments hold the attribution pass's own roll-up: its members are reused.
      assign_reusing(slot(found ? found->attribution : nullptr, "speaker_attribution"), w.attribution);
    }
  });
}

bool recheck_into(const Value& memo, bool strict, Value& out, Value* segments_out,
                  const std::vector<SegmentMembers>* given, bool* nested) {
  if (spans_marked_stale(memo)) return false;
  // The segments' members, read once for the receipt, the reading units and the check.
  const Value& segments = segments_of(memo);
  std::vector<SegmentMembers> own;
  if (!given || given->size() != segments.size()) own = read_segments(segments);
  const std::vector<SegmentMembers>& read = own.empty() && given ? *given : own;
  if (strict && member(memo, "source_path").is_string() && !normalized_audio_state(memo).current) return false;
  const Value& stored = member(memo, "transcript_spans");
  const Value& r = at_path(memo, {"provenance", "transcript_timing"});
  const Value& v_value = member(r, "source_version");
  const Value& av_value = member(r, "attribution_version");
  const Value& d_value = member(r, "duration_seconds");
  if (!stored.is_array() || !v_value.is_string() || !av_value.is_string() || !d_value.is_number()) return false;
  const std::string& version = v_value.get_ref<const std::string&>();
  const std::string& attribution = av_value.get_ref<const std::string&>();
  const double duration = d_value.get<double>();
  auto turns = receipt_turns(at_path(r, {"diarization", "turns"}));
  if (!turns) return false;

  const SpeakerTimeline timeline = speaker_timeline(*turns);
  const std::vector<SpeakerTurn>& list = timeline.runs;
  const bool joint = at_path(r, {"diarization", "descriptor", "joint"}) == Value(true);
  const std::string alignment_version = json_sha256(member(r, "alignment"));
  std::vector<Checked> checked(stored.size());
  std::vector<const Value*> segment_ids(segments.size());
  // Written in place, the spans and segments are the ones read here: the members the writes go
  // to are remembered from the reading walks.
  const bool spans_in_place = &out == &stored;
  std::vector<AttributionSlots> segment_slots(segments_out == &segments ? segments.size() : 0);

  const size_t per_thread = span_check_share();
  // Per span its `source_segment_id` and, once checked, its `id`. A span's other members are
  // read where it is checked, while they are still in the cache.
  std::vector<const Value*> span_segment(stored.size());
  std::vector<const Value*> span_ids(stored.size());
  std::vector<size_t> first_span(segments.size() + 1);  // each segment's spans begin here

  struct Share {
    bool ok = true;
    bool nested = false;  // stopped at a span with `aligned_spans`
    // The words of the share's validated spans in order, and one attribution per word.
    std::vector<WordFields> words;
    std::vector<WordAttribution> attributions;
    std::vector<WordSpan> word_spans;  // word positions in `words`
    std::vector<std::optional<MergedWords>> merged;  // one per word span
    std::vector<std::pair<size_t, size_t>> segment_level;  // (span, segment)
    std::vector<size_t> covered;  // segments whose words cover their reading units
  };
  // Built beside the spans' shares, or before the only one (which then marks its units itself).
  ReadingUnitIndex index;
  std::unordered_set<std::string_view> seen;  // span ids; by the only share, or after the shares
  seen.reserve(stored.size());
  // False at the first span or segment that does not hold. `greedy`: the share of all segments,
  // which takes each segment's run of spans as it goes, without `first_span`.
  auto check_segments = [&](size_t from, size_t to, Share& share, bool greedy) {
    SegmentSourceIds source_ids(memo, version);
    size_t cursor = 0;  // greedy: the first span not yet taken
    SpanFields ahead{};
    size_t ahead_at = SIZE_MAX;  // the span `ahead` holds
    auto fields = [&](size_t k) -> const SpanFields& {
      if (ahead_at != k) {
        ahead = read_span(stored[k]);
        ahead_at = k;
      }
      return ahead;
    };
    std::vector<WordFields>& words_read = share.words;
    {
      // Sized once for all the share's words: grown word by word, the lists of a long transcript
      // are copied and their fresh pages faulted in several times over. Each word of spans that
      // hold spells at least one character of its segment's text, and words of the languages we
      // transcribe average three bytes or more: the texts' lengths bound the words without a
      // second walk over the spans (a list that exceeds it only grows).
      size_t expected = 0;
      for (size_t j = from; j < to; ++j)
        if (read[j].text->is_string()) expected += read[j].text->get_ref<const std::string&>().size() / 3 + 1;
      words_read.reserve(expected);
      share.attributions.reserve(expected);
    }
    for (size_t j = from; j < to; ++j) {
      const SegmentMembers& m = read[j];
      const Value *seg_end = m.end, *seg_id = m.id, *seg_speaker = m.speaker,
                  *seg_attribution = m.speaker_attribution, *seg_basis = m.speaker_basis, *seg_start = m.start,
                  *text_v = m.text;
      if (!text_v->is_string()) return false;
      if (!segment_slots.empty())
        segment_slots[j] = {writable(seg_speaker), writable(seg_basis), writable(seg_attribution)};
      const std::string_view text = text_v->get_ref<const std::string&>();
      const Value& id = *seg_id;
      segment_ids[j] = seg_id;
      const std::string& source_id = source_ids.of(id);
      const auto interval = interval_of(*seg_start, *seg_end);
      size_t p = 0;
      bool any_validated = false, all_validated = true;
      const size_t segment_words_from = words_read.size();
      const size_t k_from = greedy ? cursor : first_span[j];
      const size_t k_end = greedy ? stored.size() : first_span[j + 1];
      size_t k = k_from;
      for (; k < k_end; ++k) {
        const SpanFields& sf = fields(k);
        if (greedy && !strict_equal(*sf.segment_id, id)) break;
        if (nested && sf.aligned->is_array()) {
          share.nested = true;
          return false;
        }
        auto ss = as_unsigned(*sf.source_start);
        auto se = as_unsigned(*sf.source_end);
        if (!ss || !se || *ss != p || *ss > *se || *se > text.size()) return false;
        if (!is_char_boundary(text, *ss) || !is_char_boundary(text, *se)) return false;
        const std::string_view piece = text.substr(*ss, *se - *ss);
        if (!sf.quality->is_string() || !text_is(*sf.position_unit, kPositionUnit) ||
            !text_is(*sf.source_version, version) || !text_is(*sf.source_id, source_id))
          return false;
        if (!text_is(*sf.text, piece) || !text_is(*sf.timing_source_version, version)) return false;
        if (!strict_equal(*sf.display_start, *seg_start) || !strict_equal(*sf.display_end, *seg_end)) return false;
        const std::string& quality = sf.quality->get_ref<const std::string&>();
        if (quality != "stale" && quality != "unknown" && quality != "rejected" && quality != "validated")
          return false;
        // Told apart from the other spans' ids once every share is done.
        if (!sf.id->is_string()) return false;
        if (!greedy)
          span_ids[k] = sf.id;
        else if (!seen.insert(sf.id->get_ref<const std::string&>()).second)
          return false;
        const Value& words = *sf.words;
        if (!words.is_array()) return false;
        checked[k] = {j, sf.start, sf.end, sf.source_start, quality == "validated", !sf.aligned->is_null()};
        if (spans_in_place) {
          checked[k].turn_slot = writable(sf.reading_turn_start);
          checked[k].slots = {writable(sf.speaker), writable(sf.speaker_basis), writable(sf.speaker_attribution)};
        }
        if (quality != "validated") {
          all_validated = false;
          if (!strict_equal(*sf.start, *seg_start) || !strict_equal(*sf.end, *seg_end) || !words.empty() ||
              !text_is(*sf.granularity, interval ? "utterance" : "none"))
            return false;
          share.segment_level.emplace_back(k, j);
        } else {
          any_validated = true;
          if (!text_is(*sf.granularity, "word") || !text_is(*sf.timing_version, alignment_version) || words.empty())
            return false;
          const size_t from_word = words_read.size();
          for (const auto& w : words) {
            WordFields wf = read_word(w);
            const auto& sb = wf.start_byte;
            const auto& eb = wf.end_byte;
            if (!sb || !eb || *sb < *ss || *sb > *se || *eb < *ss || *eb > *se) return false;
            words_read.push_back(std::move(wf));
          }
          const std::span<const WordFields> mine(words_read.data() + from_word, words_read.size() - from_word);
          auto or_null = [](const Value* v) -> const Value& { return v ? *v : null_value(); };
          if (!strict_equal(*sf.start, or_null(mine.front().start)) || !strict_equal(*sf.end, or_null(mine.back().end)))
            return false;
          // The words count bytes of the segment: relative to the span they start at its source start.
          if (!words_cover(piece, interval, mine, duration, static_cast<size_t>(*ss))) return false;
          for (const WordFields& w : mine)
            share.attributions.push_back(word_attribution(w, list, /*sorted_disjoint=*/true));
          share.word_spans.push_back({k, j, from_word, words_read.size()});
        }
        p = *se;
      }
      if (greedy) cursor = k;
      const size_t spans_here = k - k_from;
      if (p != text.size()) return false;
      if (any_validated) {
        const std::span<const WordFields> all_words(words_read.data() + segment_words_from,
                                                    words_read.size() - segment_words_from);
        // One span over the whole text was given this very test already.
        if (!all_validated || (spans_here > 1 && !words_cover(text, interval, all_words, duration))) return false;
        if (greedy)
          mark_units_covered(index, j, text);
        else
          share.covered.push_back(j);
      }
    }
    if (greedy && cursor != stored.size()) return false;
    // Each word span's merged attribution, kept typed: JSON is built only for a span whose stored
    // attribution differs.
    share.merged.reserve(share.word_spans.size());
    std::vector<const WordAttribution*> run;
    for (const auto& ws : share.word_spans) {
      run.clear();
      for (size_t w = ws.from; w < ws.to; ++w) run.push_back(&share.attributions[w]);
      auto merged = merge_word_run(std::span<const WordAttribution* const>(run), attribution);
      if (!merged) return false;
      const Value& s = *checked[ws.span].start;
      const Value& e = *checked[ws.span].end;
      if (s.is_number() && e.is_number())
        mark_sustained_overlap(*merged, timeline.overlaps, s.get<double>(), e.get<double>());
      share.merged.push_back(std::move(merged));
    }
    return true;
  };
  const size_t shares_of_segments = share_count(segments.size(), per_thread);
  std::vector<Share> shares(shares_of_segments);
  // A long transcript is checked in shares on a few threads: the walk over its spans and words
  // waits on memory far more than it computes. Each share writes only its own entries of the
  // vectors above and its own Share; nothing is written into the memo before all have finished.
  // False when a span or segment does not hold.
  auto check_spans = [&]() -> bool {
    if (shares.size() == 1) {
      shares[0].ok = check_segments(0, segments.size(), shares[0], /*greedy=*/true);
    } else {
      in_shares(stored.size(), per_thread, [&](size_t begin, size_t end) {
        for (size_t k = begin; k < end; ++k) span_segment[k] = &member(stored[k], "source_segment_id");
      });
      // Each segment takes the run of spans, from where the previous one stopped, that carry its id.
      size_t cursor = 0;
      for (size_t j = 0; j < segments.size(); ++j) {
        first_span[j] = cursor;
        while (cursor < stored.size() && strict_equal(*span_segment[cursor], *read[j].id)) ++cursor;
      }
      first_span[segments.size()] = cursor;
      if (cursor != stored.size()) return false;
      core::parallel_ranges(shares.size(), 1, [&](size_t first, size_t last) {
        for (size_t s = first; s < last; ++s)
          shares[s].ok = check_segments(segments.size() * s / shares.size(),
                                        segments.size() * (s + 1) / shares.size(), shares[s], false);
      });
    }
    bool all_hold = true;
    for (const Share& share : shares) {
      if (nested && share.nested) *nested = true;
      all_hold = all_hold && share.ok;
    }
    return all_hold;
  };
  // The receipt and the reading units need none of the spans: beside the spans' shares.
  bool receipt_holds = false;
  auto receipt_and_units = [&] {
    receipt_holds = timing_receipt_current(memo, &read);
    // The segments' dominant speakers serve only segment-level spans: taken once they are known.
    if (receipt_holds) index = build_reading_unit_index(segments, list, &read, /*dominant=*/false);
  };
  bool spans_hold = false;
  if (shares.size() > 1) {
    core::parallel_ranges(2, 1, [&](size_t begin, size_t end) {
      for (size_t task = begin; task < end; ++task)
        if (task == 0)
          receipt_and_units();
        else
          spans_hold = check_spans();
    });
  } else {
    receipt_and_units();
    spans_hold = receipt_holds && check_spans();
  }
  if (!receipt_holds || !spans_hold) return false;
  if (shares.size() > 1)
    for (const Value* id : span_ids)
      if (!seen.insert(id->get_ref<const std::string&>()).second) return false;

  std::vector<std::pair<size_t, size_t>> segment_level;  // (span, segment)
  std::vector<CompactWordList> lists;
  // Kept typed: JSON is built only for a span whose stored attribution differs.
  std::vector<std::pair<size_t, MergedWords>> word_based;
  for (Share& share : shares) {
    segment_level.insert(segment_level.end(), share.segment_level.begin(), share.segment_level.end());
    for (size_t j : share.covered) mark_units_covered(index, j, read[j].text->get_ref<const std::string&>());
    for (size_t w = 0; w < share.word_spans.size(); ++w) {
      const WordSpan& ws = share.word_spans[w];
      lists.push_back({ws.position, 0, std::span<const WordFields>(share.words).subspan(ws.from, ws.to - ws.from),
                       std::span<const WordAttribution>(share.attributions).subspan(ws.from, ws.to - ws.from)});
      word_based.emplace_back(ws.span, std::move(*share.merged[w]));
    }
  }

  // Every attribution is decided before the first write.
  const SentenceUnitSummary units = sentence_unit_speakers(index, lists, list);
  if (!segment_level.empty()) add_dominant_speakers(index, segments, list, &read);
  std::vector<std::pair<size_t, Value>> whole;
  for (const auto& [k, j] : segment_level) {
    const bool stale = text_is(at_path(stored[k], {"timing", "quality"}), "stale");
    Value a = attribute_segments_to_speakers(segments[j], segments, list, attribution, stale, joint, index);
    apply_unit_speaker(segments, j, index, units.unit_speakers, list, a);
    whole.emplace_back(k, std::move(a));
  }
  // Every segment has a text id of its own (the index holds one position per segment): the
  // first segment that carries a span's id is the span's own.
  const bool unique_ids = index.position_of_id.size() == segments.size();
  // The reading unit of each span's first byte; as unit_at_position finds it, through the first
  // segment that carries the span's text id.
  std::vector<std::optional<uint64_t>> span_units;
  span_units.reserve(stored.size());
  for (size_t k = 0; k < stored.size(); ++k) {
    const Value& id = *segment_ids[checked[k].position];
    std::optional<uint64_t> unit;
    if (id.is_string()) {
      std::optional<size_t> position;
      if (unique_ids) {
        position = checked[k].position;
      } else if (auto it = index.position_of_id.find(id.get_ref<const std::string&>());
                 it != index.position_of_id.end()) {
        position = it->second;
      }
      if (position)
        if (auto offset = as_unsigned(*checked[k].source_start))
          unit = unit_at_offset(index, *position, static_cast<size_t>(*offset));
    }
    span_units.push_back(unit);
  }

  // The speaker each span is given, for the reading turns.
  std::vector<std::string> speakers(stored.size());
  auto speaker_of = [](const Value& a) {
    const Value& sp = member(a, "speaker");
    return sp.is_string() ? sp.get<std::string>() : std::string();
  };
  // The assigned attributions, for carrying onto the segments.
  std::vector<std::optional<WrittenAttribution>> written(segments_out ? stored.size() : 0);
  std::vector<const MergedWords*> typed(written.size());  // the word-based ones
  for (auto& [k, a] : whole) {
    speakers[k] = speaker_of(a);
    const bool assigned = text_is(member(a, "state"), "assigned");
    auto w = apply_segment_attribution(out[k], std::move(a), false, checked[k].slots);
    if (segments_out && assigned) written[k].emplace(w);
  }
  // Each span is written by one share alone.
  in_shares(word_based.size(), per_thread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      auto& [k, a] = word_based[i];
      speakers[k] = a.speaker ? *a.speaker : std::string();
      const Value* stored_attribution = checked[k].slots.attribution;
      auto w = stored_attribution && same_attribution(a, *stored_attribution)
                   ? keep_segment_attribution(out[k], a, checked[k].slots)
                   : apply_segment_attribution(out[k], to_value(a), true, checked[k].slots);
      if (segments_out && a.state == "assigned") {
        written[k].emplace(w);
        typed[k] = &a;
      }
    }
  });
  auto turn_start = [&](size_t k) -> Value& {
    return checked[k].turn_slot ? *checked[k].turn_slot : member_slot(out[k], "reading_turn_start");
  };
  if (!out.empty()) turn_start(0) = false;
  for (size_t k = 1; k < out.size(); ++k) {
    const auto& a = span_units[k - 1];
    const auto& b = span_units[k];
    const bool gap_only = (a && b && *a == *b) || (!a && !b);
    turn_start(k) =
        starts_new_reading_turn(checked[k - 1].validated, *checked[k - 1].end, speakers[k - 1], checked[k].validated,
                                *checked[k].start, list, gap_only, /*sorted_disjoint=*/true);
  }
  if (segments_out)
    carry_onto_segments(*segments_out, segment_ids, out, checked, written, typed, segment_slots, per_thread,
                        unique_ids);
  return true;
}

}  // namespace

std::optional<Value> recheck_stored_spans(const Value& memo, bool strict) {
  Value spans = member(memo, "transcript_spans");
  if (!recheck_into(memo, strict, spans, nullptr)) return std::nullopt;
  return spans;
}

bool recheck_stored_spans_in_place(Value& memo, bool strict,
                                   const std::vector<SegmentMembers>* read, bool* nested) {
  if (!memo.is_object() || !member(memo, "transcript_spans").is_array()) return false;
  Value& spans = memo["transcript_spans"];
  auto segments = memo.find("segments");
  return recheck_into(memo, strict, spans, segments == memo.end() ? nullptr : &*segments, read, nested);
}

std::optional<Value> timing_provenance_status(const Value& memo, bool strict) {
  if (text_is(at_path(memo, {"provenance", "transcript_timing", "contract"}), kCloudContract))
    return cloud_asr::validate_cloud_timing(memo);
  if (spans_marked_stale(memo)) return std::nullopt;
  auto view = pre_edit_timing_view(memo);
  if (!view) return recheck_stored_spans(memo, strict);
  auto spans = recheck_stored_spans(view->memo, strict);
  if (!spans) return std::nullopt;
  return apply_text_edit_spans(memo, view->edited, *spans);
}

void apply_span_attribution_to_segments(Value& memo, const Value& spans) {
  auto it = memo.is_object() ? memo.find("segments") : memo.end();
  if (!memo.is_object() || it == memo.end() || !it->is_array()) return;
  // Text ids, the common case, are counted without copying them; the full index only when a
  // segment has an id of another kind.
  std::unordered_map<std::string_view, std::pair<const Value*, size_t>> by_text;
  if (spans.is_array()) {
    by_text.reserve(spans.size());
    for (const auto& s : spans) {
      const Value& id = member(s, "source_segment_id");
      if (!id.is_string()) continue;
      auto& entry = by_text[id.get_ref<const std::string&>()];
      if (entry.second++ == 0) entry.first = &s;
    }
  }
  std::optional<SpanIndex> index;
  for (auto& seg : *it) {
    const Value& id = member(seg, "id");
    const Value* only = nullptr;
    if (id.is_string()) {
      auto found = by_text.find(id.get_ref<const std::string&>());
      if (found == by_text.end() || found->second.second != 1) continue;
      only = found->second.first;
    } else {
      if (!index) index = index_spans_by_segment(spans);
      auto matches = index->for_id(id);
      if (matches.size() != 1) continue;
      only = matches.front();
    }
    if (!seg.is_object()) continue;
    const auto [aligned, speaker, attribution, basis] =
        read_members<4>(*only, {"aligned_spans", "speaker", "speaker_attribution", "speaker_basis"});
    if (!aligned->is_null()) continue;
    if (!text_is(member(*attribution, "state"), "assigned")) continue;
    seg["speaker"] = *speaker;
    seg["speaker_basis"] = *basis;
    seg["speaker_attribution"] = *attribution;
  }
}

bool local_media_current(const Value& memo) {
  if (cloud_asr::validate_cloud_timing(memo)) return false;
  return normalized_audio_state(memo).current;
}

std::optional<Value> refreshed_timing_memo(const Value& memo) {
  if (cloud_asr::validate_cloud_timing(memo)) return std::nullopt;
  auto spans = timing_provenance_status(memo, false);
  if (!spans) return std::nullopt;
  Value copy = memo;
  apply_span_attribution_to_segments(copy, *spans);
  return copy;
}

std::optional<std::string> timed_export_blocker(const Value& memo) {
  const auto state = normalized_audio_state(memo);
  if (state.state == "changed") return std::string(kMediaChangedBlocker);
  if (state.state == "missing") return std::string(kMediaMissingBlocker);
  return std::nullopt;
}

}  // namespace transcript_timing

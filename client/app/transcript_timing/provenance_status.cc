#include "transcript_timing/provenance_status.h"

#include <cmath>
#include <string_view>
#include <unordered_set>

#include "cloud_asr/cloud_timing.h"
#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/audio_contract.h"
#include "transcript_timing/pre_edit.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/text_edits.h"
#include "transcript_timing/word_coverage.h"

namespace transcript_timing {

using core::json::as_unsigned;
using core::json::member;
using core::json::strict_equal;

namespace {

bool spans_marked_stale(const Value& memo) {
  const Value& flag = member(memo, "transcript_spans_current");
  return flag.is_boolean() && !flag.get<bool>();
}

// The stored diarisation turns; nothing when one is malformed.
std::optional<std::vector<SpeakerTurn>> receipt_turns(const Value& turns) {
  if (!turns.is_array()) return std::nullopt;
  std::vector<SpeakerTurn> out;
  out.reserve(turns.size());
  for (const auto& t : turns) {
    const Value& sp = member(t, "speaker");
    const Value& s = member(t, "start");
    const Value& e = member(t, "end");
    if (!t.is_object() || !sp.is_string() || !s.is_number() || !e.is_number()) return std::nullopt;
    SpeakerTurn turn{s.get<double>(), e.get<double>(), sp.get<std::string>()};
    if (!std::isfinite(turn.start) || turn.start < 0 || !std::isfinite(turn.end) || !(turn.end > turn.start) ||
        turn.speaker.empty())
      return std::nullopt;
    out.push_back(std::move(turn));
  }
  return out;
}

struct WordSpan {
  size_t span;      // index into the stored spans
  size_t position;  // its segment
  std::vector<WordFields> words;
  std::vector<WordAttribution> attributions;
};

// Checks the stored spans and writes their recomputed attribution into `out`, which holds the
// stored spans (a copy, or the memo's own list: every read of the check happens before the first
// write). False, with `out` untouched, when the spans no longer correspond.
bool recheck_into(const Value& memo, bool strict, Value& out);

}  // namespace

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

bool recheck_into(const Value& memo, bool strict, Value& out) {
  if (spans_marked_stale(memo) || !timing_receipt_current(memo)) return false;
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
  const Value& segments = segments_of(memo);
  ReadingUnitIndex index = build_reading_unit_index(segments, list);
  const bool joint = at_path(r, {"diarization", "descriptor", "joint"}) == Value(true);
  const std::string alignment_version = json_sha256(member(r, "alignment"));
  std::unordered_set<std::string_view> seen;

  std::vector<std::pair<size_t, size_t>> segment_level;  // (span, segment)
  std::vector<WordSpan> word_spans;
  size_t cursor = 0;
  for (size_t j = 0; j < segments.size(); ++j) {
    const Value& seg = segments[j];
    const Value& text_v = member(seg, "text");
    if (!text_v.is_string()) return false;
    const std::string_view text = text_v.get_ref<const std::string&>();
    const Value& id = member(seg, "id");
    const std::string source_id = segment_source_id(memo, version, seg);
    const auto interval = segment_interval(seg);
    size_t p = 0;
    bool any_validated = false, all_validated = true;
    std::vector<WordFields> all_words;
    while (cursor < stored.size() && strict_equal(member(stored[cursor], "source_segment_id"), id)) {
      const Value& span = stored[cursor];
      const Value& source = member(span, "source_span");
      auto ss = as_unsigned(member(source, "start"));
      auto se = as_unsigned(member(source, "end"));
      if (!ss || !se || *ss != p || *ss > *se || *se > text.size()) return false;
      if (!is_char_boundary(text, *ss) || !is_char_boundary(text, *se)) return false;
      const std::string_view piece = text.substr(*ss, *se - *ss);
      const Value& timing = member(span, "timing");
      const Value& quality_v = member(timing, "quality");
      if (!quality_v.is_string() || !text_is(member(source, "position_unit"), kPositionUnit) ||
          !text_is(member(source, "source_version"), version) || !text_is(member(source, "source_id"), source_id))
        return false;
      if (!text_is(member(span, "text"), piece) || !text_is(member(timing, "source_version"), version)) return false;
      const Value& display = member(span, "display_interval");
      if (!strict_equal(member(display, "start"), member(seg, "start")) ||
          !strict_equal(member(display, "end"), member(seg, "end")))
        return false;
      const std::string& quality = quality_v.get_ref<const std::string&>();
      if (quality != "stale" && quality != "unknown" && quality != "rejected" && quality != "validated") return false;
      const Value& span_id = member(span, "id");
      if (!span_id.is_string() || !seen.insert(span_id.get_ref<const std::string&>()).second) return false;
      const Value& words = member(span, "alignment_words");
      if (!words.is_array()) return false;
      if (quality != "validated") {
        all_validated = false;
        if (!strict_equal(member(span, "start"), member(seg, "start")) ||
            !strict_equal(member(span, "end"), member(seg, "end")) || !words.empty() ||
            !text_is(member(timing, "granularity"), interval ? "utterance" : "none"))
          return false;
        segment_level.emplace_back(cursor, j);
      } else {
        any_validated = true;
        if (!text_is(member(timing, "granularity"), "word") || !text_is(member(timing, "version"), alignment_version) ||
            words.empty() || !strict_equal(member(span, "start"), member(words.front(), "start")) ||
            !strict_equal(member(span, "end"), member(words.back(), "end")))
          return false;
        WordSpan ws{cursor, j, {}, {}};
        ws.words.reserve(words.size());
        for (const auto& w : words) {
          WordFields f = read_word(w);
          const auto& sb = f.start_byte;
          const auto& eb = f.end_byte;
          if (!sb || !eb || *sb < *ss || *sb > *se || *eb < *ss || *eb > *se) return false;
          all_words.push_back(f);
          ws.words.push_back(std::move(f));
        }
        // The words count bytes of the segment: relative to the span they start at its source start.
        if (!words_cover(piece, interval, ws.words, duration, static_cast<size_t>(*ss))) return false;
        ws.attributions.reserve(words.size());
        for (const WordFields& w : ws.words) ws.attributions.push_back(word_attribution(w, list, /*sorted_disjoint=*/true));
        word_spans.push_back(std::move(ws));
      }
      p = *se;
      ++cursor;
    }
    if (p != text.size()) return false;
    if (any_validated) {
      if (!all_validated || !words_cover(text, interval, all_words, duration)) return false;
      mark_units_covered(index, j, text);
    }
  }
  if (cursor != stored.size()) return false;

  // Every attribution is decided before the first write.
  std::vector<CompactWordList> lists;
  for (const auto& ws : word_spans) lists.push_back({ws.position, 0, ws.words, ws.attributions});
  const SentenceUnitSummary units = sentence_unit_speakers(index, lists, list);
  std::vector<std::pair<size_t, Value>> whole;
  for (const auto& [k, j] : segment_level) {
    const bool stale = text_is(at_path(stored[k], {"timing", "quality"}), "stale");
    Value a = attribute_segments_to_speakers(segments[j], segments, list, attribution, stale, joint, index);
    apply_unit_speaker(segments, j, index, units.unit_speakers, list, a);
    whole.emplace_back(k, std::move(a));
  }
  std::vector<std::pair<size_t, Value>> word_based;
  for (const auto& ws : word_spans) {
    std::vector<const WordAttribution*> run;
    for (const auto& a : ws.attributions) run.push_back(&a);
    auto merged = merge_word_attributions(std::span<const WordAttribution* const>(run), attribution);
    if (!merged) return false;
    const Value& s = member(stored[ws.span], "start");
    const Value& e = member(stored[ws.span], "end");
    if (s.is_number() && e.is_number()) mark_sustained_overlap(*merged, timeline.overlaps, s.get<double>(), e.get<double>());
    word_based.emplace_back(ws.span, std::move(*merged));
  }
  std::vector<std::optional<uint64_t>> span_units;
  span_units.reserve(stored.size());
  for (const auto& span : stored) span_units.push_back(unit_at_position(index, segments, span));

  for (auto& [k, a] : whole) apply_segment_attribution(out[k], std::move(a), false);
  for (auto& [k, a] : word_based) apply_segment_attribution(out[k], std::move(a), true);
  if (!out.empty()) out[0]["reading_turn_start"] = false;
  for (size_t k = 1; k < out.size(); ++k) {
    const auto& a = span_units[k - 1];
    const auto& b = span_units[k];
    const bool gap_only = (a && b && *a == *b) || (!a && !b);
    out[k]["reading_turn_start"] = starts_new_reading_turn(out[k - 1], out[k], list, gap_only);
  }
  return true;
}

}  // namespace

std::optional<Value> recheck_stored_spans(const Value& memo, bool strict) {
  Value spans = member(memo, "transcript_spans");
  if (!recheck_into(memo, strict, spans)) return std::nullopt;
  return spans;
}

bool recheck_stored_spans_in_place(Value& memo, bool strict) {
  if (!memo.is_object() || !member(memo, "transcript_spans").is_array()) return false;
  Value& spans = memo["transcript_spans"];
  return recheck_into(memo, strict, spans);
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
  const SpanIndex index = index_spans_by_segment(spans);
  for (auto& seg : *it) {
    const Value& id = member(seg, "id");
    const Value* only = nullptr;
    if (id.is_string()) {
      // The common case without copying the list.
      auto found = index.by_text.find(id.get_ref<const std::string&>());
      if (found == index.by_text.end() || found->second.size() != 1) continue;
      only = found->second.front();
    } else {
      auto matches = index.for_id(id);
      if (matches.size() != 1) continue;
      only = matches.front();
    }
    if (!seg.is_object()) continue;
    const Value& span = *only;
    if (!member(span, "aligned_spans").is_null()) continue;
    if (!text_is(at_path(span, {"speaker_attribution", "state"}), "assigned")) continue;
    seg["speaker"] = member(span, "speaker");
    seg["speaker_basis"] = member(span, "speaker_basis");
    seg["speaker_attribution"] = member(span, "speaker_attribution");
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

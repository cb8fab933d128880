#include "transcript_timing/provenance_status.h"

#include <cmath>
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
  size_t span;       // index into the stored spans
  size_t position;   // its segment
  size_t offset;     // its source start
  Value words;       // the stored words
  std::vector<Value> attributions;
};

}  // namespace

std::vector<const Value*> SpanIndex::for_id(const Value& id) const {
  auto pick = [](const auto& map, const auto& key) {
    auto it = map.find(key);
    return it == map.end() ? std::vector<const Value*>{} : it->second;
  };
  if (id.is_string()) return pick(by_text, id.get<std::string>());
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

std::optional<Value> recheck_stored_spans(const Value& memo, bool strict) {
  if (spans_marked_stale(memo) || !timing_receipt_current(memo)) return std::nullopt;
  if (strict && member(memo, "source_path").is_string() && !normalized_audio_state(memo).current) return std::nullopt;
  const Value& stored = member(memo, "transcript_spans");
  const Value& r = at_path(memo, {"provenance", "transcript_timing"});
  const Value& v_value = member(r, "source_version");
  const Value& av_value = member(r, "attribution_version");
  const Value& d_value = member(r, "duration_seconds");
  if (!stored.is_array() || !v_value.is_string() || !av_value.is_string() || !d_value.is_number()) return std::nullopt;
  const std::string& version = v_value.get_ref<const std::string&>();
  const std::string& attribution = av_value.get_ref<const std::string&>();
  const double duration = d_value.get<double>();
  auto turns = receipt_turns(at_path(r, {"diarization", "turns"}));
  if (!turns) return std::nullopt;

  const SpeakerTimeline timeline = speaker_timeline(*turns);
  const std::vector<SpeakerTurn>& list = timeline.runs;
  const Value& segments = segments_of(memo);
  ReadingUnitIndex index = build_reading_unit_index(segments, list);
  const bool joint = at_path(r, {"diarization", "descriptor", "joint"}) == Value(true);
  const std::string alignment_version = json_sha256(member(r, "alignment"));
  std::unordered_set<std::string> seen;

  std::vector<std::pair<size_t, size_t>> segment_level;  // (span, segment)
  std::vector<WordSpan> word_spans;
  size_t cursor = 0;
  for (size_t j = 0; j < segments.size(); ++j) {
    const Value& seg = segments[j];
    const Value& text_v = member(seg, "text");
    if (!text_v.is_string()) return std::nullopt;
    const std::string& text = text_v.get_ref<const std::string&>();
    const Value& id = member(seg, "id");
    const std::string source_id = segment_source_id(memo, version, seg);
    const bool interval = segment_interval(seg).has_value();
    size_t p = 0;
    bool any_validated = false, all_validated = true;
    Value all_words = Value::array();
    while (cursor < stored.size() && strict_equal(member(stored[cursor], "source_segment_id"), id)) {
      const Value& span = stored[cursor];
      const Value& source = member(span, "source_span");
      auto ss = as_unsigned(member(source, "start"));
      auto se = as_unsigned(member(source, "end"));
      if (!ss || !se || *ss != p || *ss > *se || *se > text.size()) return std::nullopt;
      if (!is_char_boundary(text, *ss) || !is_char_boundary(text, *se)) return std::nullopt;
      const Value& timing = member(span, "timing");
      const Value& quality_v = member(timing, "quality");
      if (!quality_v.is_string() || !text_is(member(source, "position_unit"), kPositionUnit) ||
          !text_is(member(source, "source_version"), version) || !text_is(member(source, "source_id"), source_id))
        return std::nullopt;
      if (!text_is(member(span, "text"), std::string_view(text).substr(*ss, *se - *ss)) ||
          !text_is(member(timing, "source_version"), version))
        return std::nullopt;
      const Value& display = member(span, "display_interval");
      if (!strict_equal(member(display, "start"), member(seg, "start")) ||
          !strict_equal(member(display, "end"), member(seg, "end")))
        return std::nullopt;
      const std::string& quality = quality_v.get_ref<const std::string&>();
      if (quality != "stale" && quality != "unknown" && quality != "rejected" && quality != "validated") return std::nullopt;
      const Value& span_id = member(span, "id");
      if (!span_id.is_string() || !seen.insert(span_id.get<std::string>()).second) return std::nullopt;
      const Value& words = member(span, "alignment_words");
      if (!words.is_array()) return std::nullopt;
      if (quality != "validated") {
        all_validated = false;
        if (!strict_equal(member(span, "start"), member(seg, "start")) ||
            !strict_equal(member(span, "end"), member(seg, "end")) || !words.empty() ||
            !text_is(member(timing, "granularity"), interval ? "utterance" : "none"))
          return std::nullopt;
        segment_level.emplace_back(cursor, j);
      } else {
        any_validated = true;
        if (!text_is(member(timing, "granularity"), "word") || !text_is(member(timing, "version"), alignment_version) ||
            words.empty() || !strict_equal(member(span, "start"), member(words.front(), "start")) ||
            !strict_equal(member(span, "end"), member(words.back(), "end")))
          return std::nullopt;
        Value relative = Value::array();
        relative.get_ref<Value::array_t&>().reserve(words.size());
        for (const auto& w : words) {
          auto sb = as_unsigned(member(w, "start_byte"));
          auto eb = as_unsigned(member(w, "end_byte"));
          if (!sb || !eb || *sb < *ss || *sb > *se || *eb < *ss || *eb > *se) return std::nullopt;
          Value copy = w;
          copy["start_byte"] = *sb - *ss;
          copy["end_byte"] = *eb - *ss;
          relative.push_back(std::move(copy));
          all_words.push_back(w);
        }
        Value piece = seg;
        piece["text"] = text.substr(*ss, *se - *ss);
        if (!words_cover_text(piece, relative, duration)) return std::nullopt;
        // The sentence pass places words by offset + relative byte, as the driver placed them.
        WordSpan ws{cursor, j, static_cast<size_t>(*ss), std::move(relative), {}};
        ws.attributions.reserve(words.size());
        for (const auto& w : words) ws.attributions.push_back(attribute_words_by_overlap(w, list, attribution));
        word_spans.push_back(std::move(ws));
      }
      p = *se;
      ++cursor;
    }
    if (p != text.size()) return std::nullopt;
    if (any_validated) {
      if (!all_validated || !words_cover_text(seg, all_words, duration)) return std::nullopt;
      mark_units_covered(index, j, text);
    }
  }
  if (cursor != stored.size()) return std::nullopt;

  Value spans = stored;
  std::vector<UnitWordList> lists;
  for (const auto& ws : word_spans) lists.push_back({ws.position, ws.offset, &ws.words, &ws.attributions});
  const SentenceUnitSummary units = sentence_unit_speakers(index, lists, list);
  for (const auto& [k, j] : segment_level) {
    const bool stale = text_is(at_path(stored[k], {"timing", "quality"}), "stale");
    Value a = attribute_segments_to_speakers(segments[j], segments, list, attribution, stale, joint, index);
    apply_unit_speaker(segments, j, index, units.unit_speakers, list, a);
    apply_segment_attribution(spans[k], std::move(a), false);
  }
  for (const auto& ws : word_spans) {
    auto merged = merge_word_attributions(std::span<const Value>(ws.attributions));
    if (!merged) return std::nullopt;
    const Value& s = member(spans[ws.span], "start");
    const Value& e = member(spans[ws.span], "end");
    if (s.is_number() && e.is_number()) mark_sustained_overlap(*merged, timeline.overlaps, s.get<double>(), e.get<double>());
    apply_segment_attribution(spans[ws.span], std::move(*merged), true);
  }
  if (!spans.empty()) spans[0]["reading_turn_start"] = false;
  for (size_t k = 1; k < spans.size(); ++k) {
    const auto a = unit_at_position(index, segments, spans[k - 1]);
    const auto b = unit_at_position(index, segments, spans[k]);
    const bool gap_only = (a && b && *a == *b) || (!a && !b);
    spans[k]["reading_turn_start"] = starts_new_reading_turn(spans[k - 1], spans[k], list, gap_only);
  }
  return spans;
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
    auto matches = index.for_id(member(seg, "id"));
    if (matches.size() != 1 || !seg.is_object()) continue;
    const Value& span = *matches.front();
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

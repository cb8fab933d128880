/*
 * Turns validated words and diarised turns into attributed spans, and rolls those up into a
 * speaker for each segment. Segments with words are attributed word by word and cut into passages;
 * the others are attributed whole and then adjusted by the speakers of their sentence units. Spans
 * are built in segment order once all that is settled, and the summary is counted from the
 * finished spans. The word fields point into the outcome's entries, so the entries must stay in
 * place until the passages are worked out.
 */
#include "transcript_timing/word_attribution.h"

#include <algorithm>
#include <map>
#include <set>

#include "transcript_timing/attribution_rules.h"
#include "transcript_timing/provenance.h"
#include "transcript_timing/reading_units.h"
#include "transcript_timing/spans.h"

namespace transcript_timing {

using core::json::member;

namespace {

// `words` and `attributions` run in parallel: index w means the same word in both.
struct WordSegment {
  size_t position;
  std::vector<WordFields> words;  // of the outcome's entries
  std::vector<WordAttribution> attributions;
};

// Missing times and a reversed interval both give 0, so that no span can lower a speaker's total.
double span_seconds(const Value& span) {
  const Value& s = member(span, "start");
  const Value& e = member(span, "end");
  if (!s.is_number() || !e.is_number()) return 0;
  return std::max(0.0, e.get<double>() - s.get<double>());
}

// Two absent units count as the same; one absent and one present do not.
bool same_unit(const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
  return (a && b && *a == *b) || (!a && !b);
}

Value summarise(const Value& spans, const SentenceUnitSummary& units, uint64_t extra_units, uint64_t extra_splits,
                const SpeakerTimeline& timeline) {
  std::map<std::string, uint64_t> basis;
  uint64_t engine = 0, stale = 0, assigned = 0, multiple = 0, validated_tokens = 0, assigned_tokens = 0;
  for (const auto& span : spans) {
    const auto [words_p, attribution, basis_p] =
        read_members<3>(span, {"alignment_words", "speaker_attribution", "speaker_basis"});
    const std::string b = text_or(*basis_p);
    const std::string state = text_or(member(*attribution, "state"));
    ++basis[b];
    const Value& words = *words_p;
    const uint64_t n = words.is_array() ? words.size() : 0;
    validated_tokens += n;
    // Counted just when assigned, unlike the other bases, which are counted in any state.
    if (b == "engine-segment-label" && state == "assigned") ++engine;
    if (state == "stale") ++stale;
    if (state == "assigned") {
      ++assigned;
      assigned_tokens += n;
    }
    if (state == "multiple") ++multiple;
  }
  double overlap_seconds = 0;
  for (const auto& [s, e] : timeline.overlaps) overlap_seconds += e - s;
  const uint64_t count = spans.size();
  // The order of the tests matters for an empty transcript: 0 assigned of 0 spans is "complete".
  // With 3 of 5 assigned it is "partial".
  const char* state = assigned == count ? "complete" : assigned == 0 ? "unresolved" : "partial";
  // A basis that did not occur reads as 0 from the map. The unresolved count is the remainder,
  // which cannot go below zero because a span has one state: 10 spans with 6 assigned, 1 multiple
  // and 1 stale leave 2.
  return Value{{"segment_overlap_count", basis["segment-overlap"]},
               {"segment_nearest_count", basis["segment-nearest"]},
               {"engine_segment_count", engine},
               {"word_overlap_count", basis["word-overlap"]},
               {"word_nearest_count", basis["word-nearest"]},
               {"sustained_overlap_count", basis["sustained-overlap"]},
               {"sentence_overlap_count", basis["sentence-overlap"]},
               {"sentence_nearest_count", basis["sentence-nearest"]},
               {"sentence_unit_count", units.parts + extra_units},
               {"sentence_split_count", units.splits + extra_splits},
               {"sentence_divergent_unit_count", units.divergent},
               {"speaker_timeline_run_count", static_cast<uint64_t>(timeline.runs.size())},
               {"speaker_timeline_overlap_count", static_cast<uint64_t>(timeline.overlaps.size())},
               {"speaker_timeline_overlap_seconds", finite_or_null(overlap_seconds)},
               {"stale_spans", stale},
               {"validated_tokens", validated_tokens},
               {"assigned_tokens", assigned_tokens},
               {"span_count", count},
               {"assigned_spans", assigned},
               {"multiple_spans", multiple},
               {"unresolved_spans", count - assigned - multiple - stale},
               {"attribution_state", state},
               {"human_accuracy", "unverified"}};
}

}  // namespace

AttributionResult attribute_words_to_speakers(const Value& memo, WordValidationOutcome outcome,
                                              const std::vector<SpeakerTurn>& turns, const Value& diarization) {
  AttributionResult out;
  const bool joint = at_path(diarization, {"descriptor", "joint"}) == Value(true);
  Value provenance = std::move(outcome.provenance);
  if (!provenance.is_object()) provenance = Value::object();
  provenance["diarization"] = diarization;
  // Taken after the diarization is stored, because the version is derived from the provenance as
  // it stands here.
  const std::string version = attribution_version(provenance);
  provenance["attribution_version"] = version;

  const SpeakerTimeline timeline = speaker_timeline(turns);
  // Later steps compare against these runs, not the raw turns; the word attribution below is told
  // that they are sorted and disjoint.
  const std::vector<SpeakerTurn>& list = timeline.runs;
  // A copy that is edited below; the memo itself is not changed.
  Value segments = segments_of(memo);
  ReadingUnitIndex index = build_reading_unit_index(segments, list);
  const size_t n = segments.size();
  auto& entries = outcome.entries;
  // Missing entries are padded with empty ones, so their segments are attributed whole, and
  // surplus entries are dropped. This has to precede the reading of words, since a later resize
  // could move what the word fields point to.
  entries.resize(n);

  auto has_words = [&](size_t i) { return entries[i].words.is_array() && !entries[i].words.empty(); };
  // A pass of its own, so that the coverage of later segments is already in the index when an
  // earlier segment is attributed whole.
  for (size_t i = 0; i < n; ++i)
    if (has_words(i)) mark_units_covered(index, i, segment_text(segments[i]));

  std::vector<WordSegment> word_segments;
  // Empty for a segment with words; the later loops use this to tell the two kinds apart.
  std::vector<std::optional<Value>> whole(n);
  for (size_t i = 0; i < n; ++i) {
    if (has_words(i)) {
      WordSegment ws{i, {}, {}};
      ws.words.reserve(entries[i].words.size());
      ws.attributions.reserve(entries[i].words.size());
      for (const auto& w : entries[i].words) {
        ws.words.push_back(read_word(w));
        ws.attributions.push_back(word_attribution(ws.words.back(), list, /*sorted_disjoint=*/true));
      }
      word_segments.push_back(std::move(ws));
    } else {
      whole[i] = attribute_segments_to_speakers(segments[i], segments, list, version, entries[i].status == "stale",
                                                joint, index);
    }
  }

  std::vector<CompactWordList> lists;
  for (const auto& ws : word_segments) lists.push_back({ws.position, 0, ws.words, ws.attributions});
  const SentenceUnitSummary units = sentence_unit_speakers(index, lists, list);
  // Distinct passages of whole segments by their first reading unit. It is a set, so several
  // segments that share a passage count it once.
  std::map<uint64_t, std::set<std::pair<size_t, size_t>>> passages_by_unit;
  for (size_t i = 0; i < n; ++i) {
    if (!whole[i]) continue;
    const uint64_t first = unit_range(index, i, segment_text(segments[i])).first;
    // Units covered by validated words are left out here; the sums below are added to the counts
    // that come from the word lists.
    if (index.covered.contains(first)) continue;
    passages_by_unit[first].insert(passage_range(segments, i, list, index));
  }
  uint64_t extra_units = 0, extra_splits = 0;
  for (const auto& [unit, set] : passages_by_unit) {
    // A unit with three distinct passages adds 3 units and 2 splits.
    extra_units += set.size();
    extra_splits += set.empty() ? 0 : set.size() - 1;
  }
  for (size_t i = 0; i < n; ++i)
    if (whole[i]) apply_unit_speaker(segments, i, index, units.unit_speakers, list, *whole[i]);

  Value spans = Value::array();
  // Leaves room for cut segments: 800 segments reserve 900 spans. More cuts than that just make
  // the array grow.
  spans.get_ref<Value::array_t&>().reserve(n + n / 8);
  TranscriptSpanBuilder span_builder(memo, provenance);
  // Read from `provenance`, which is moved into the result after the loop has ended.
  const Value& alignment = member(provenance, "alignment");
  const Value timing_method = member(alignment, "provider");
  const std::string timing_version = json_sha256(alignment);
  size_t ws_cursor = 0;
  for (size_t i = 0; i < n; ++i) {
    Value& seg = segments[i];
    const std::string_view text = segment_text(seg);
    const size_t first_span = spans.size();
    // One cursor is enough because the word segments were collected in ascending position.
    if (!whole[i] && ws_cursor < word_segments.size() && word_segments[ws_cursor].position == i) {
      const WordSegment& ws = word_segments[ws_cursor++];
      const std::vector<WordFields>& words = ws.words;
      const auto& b = index.boundaries[i];
      // The number of boundaries at or before the word's start byte. With boundaries 10 and 25, a
      // word at 9 is in piece 0, at 10 in piece 1 and at 30 in piece 2. The search needs the
      // boundaries in ascending order.
      auto piece = [&](const WordFields& w) {
        return static_cast<size_t>(std::upper_bound(b.begin(), b.end(), w.start_byte.value_or(0)) - b.begin());
      };
      std::vector<size_t> cuts{0};  // word indices where passages start
      for (size_t w = 0; w + 1 < words.size(); ++w) {
        const auto& x = words[w].interval;
        const auto& y = words[w + 1].interval;
        // A pause of 8 seconds or more cuts by itself: a word ending at 12.0 and the next starting
        // at 20.0 are parted, a start at 19.9 is not enough.
        bool cut = x && y && y->first - x->second >= 8.0;
        // A boundary between two words does not cut alone; the speaker must also change across the
        // gap.
        if (!cut && x && y && piece(words[w]) != piece(words[w + 1]) && speaker_changes_across(list, x->second, y->first))
          cut = true;
        // Needs no times, so it also parts words that lack a usable interval.
        if (!cut && !(ws.attributions[w] == ws.attributions[w + 1])) cut = true;
        if (cut) cuts.push_back(w + 1);
      }
      // Everything a passage needs from its words is read before the words move into its span.
      struct Passage {
        size_t from, to, start_byte, end_byte;
        Value attribution;
      };
      std::vector<Passage> passages;
      for (size_t p = 0; p < cuts.size(); ++p) {
        const size_t from = cuts[p];
        // With 5 words and cuts 0 and 3 the passages are words 0 to 2 and 3 to 4. The cuts ascend
        // and stay below the word count, so a passage holds at least one word.
        const size_t to = p + 1 < cuts.size() ? cuts[p + 1] : words.size();
        std::vector<const WordAttribution*> run;
        for (size_t w = from; w < to; ++w) run.push_back(&ws.attributions[w]);
        Value attribution = *merge_word_attributions(std::span<const WordAttribution* const>(run), version);
        // From the first word's start to the last word's end; without a usable interval the
        // overlap marking is skipped.
        auto iv = segment_interval(
            Value{{"start", member(*words[from].value, "start")}, {"end", member(*words[to - 1].value, "end")}});
        if (iv) mark_sustained_overlap(attribution, timeline.overlaps, iv->first, iv->second);
        // The passages tile the text without gaps: the first starts at 0, the last ends at the
        // text's end, and the others meet at the next passage's first word. Spaces and punctuation
        // before a cut thus stay with the earlier passage. Words at bytes 0-5 and 6-11 cut between
        // them give 0-6 and 6-11.
        const size_t start_byte =
            p == 0 ? 0 : static_cast<size_t>(words[from].start_byte.value_or(0));
        const size_t end_byte =
            p + 1 < cuts.size() ? static_cast<size_t>(words[to].start_byte.value_or(0))
                                : text.size();
        passages.push_back({from, to, start_byte, end_byte, std::move(attribution)});
      }
      Value& owned = entries[i].words;
      for (auto& p : passages) {
        Value passage_words = Value::array();
        passage_words.get_ref<Value::array_t&>().reserve(p.to - p.from);
        for (size_t w = p.from; w < p.to; ++w) passage_words.push_back(std::move(owned[w]));
        spans.push_back(span_builder.build(seg, p.start_byte, p.end_byte, std::move(passage_words),
                                           std::move(p.attribution), "validated", ""));
      }
    } else {
      // One span over the whole text without words, carrying the status and reason that the
      // validation gave the segment.
      Value attribution = whole[i] ? std::move(*whole[i]) : Value::object();
      spans.push_back(span_builder.build(seg, 0, text.size(), Value::array(), std::move(attribution), entries[i].status,
                                         entries[i].reason));
    }

    // Roll the segment's spans up into its own speaker.
    std::map<std::string, double> seconds;
    for (size_t k = first_span; k < spans.size(); ++k) {
      const Value& span = spans[k];
      const std::string speaker = text_or(member(span, "speaker"));
      // Unresolved or nameless spans have no vote in the segment's speaker.
      if (text_is(at_path(span, {"speaker_attribution", "state"}), "assigned") && !speaker.empty())
        seconds[speaker] += span_seconds(span);
    }
    std::optional<std::string> dominant;
    double most = 0;
    // On a tie the label that sorts first wins, since the map is ordered and a later one must
    // exceed it. A lone speaker with 0 seconds is still taken.
    for (const auto& [label, secs] : seconds)
      if (!dominant || secs > most) {
        dominant = label;
        most = secs;
      }
    std::string state = "unresolved";
    const auto interval = segment_interval(seg);
    if (interval) {
      double covered = 0;
      for (const auto& [rs, re] : timeline.overlaps)
        covered += std::max(0.0, std::min(interval->second, re) - std::max(interval->first, rs));
      // Overlapped speech over at least half the segment outranks a dominant speaker: a segment
      // from 10 to 20 with overlaps 11-14 and 15-17 has 5 of 10 seconds covered and becomes
      // "multiple".
      if (covered >= 0.5 * (interval->second - interval->first)) state = "multiple";
    }
    if (state != "multiple" && dominant) state = "assigned";
    // A single span hands up its own basis; a segment cut into several reports "word-overlap"
    // whatever their bases are.
    const std::string basis =
        spans.size() - first_span == 1 ? text_or(member(spans[first_span], "speaker_basis")) : std::string("word-overlap");
    seg["speaker"] = state == "assigned" ? *dominant : std::string();
    seg["speaker_basis"] = basis;
    seg["speaker_attribution"] = Value{{"state", state}, {"reason", basis}, {"source_version", version}};
    seg["timing"] = Value{{"granularity", interval ? "utterance" : "none"},
                          {"quality", "unknown"},
                          {"source", "canonical-passage"},
                          {"method", timing_method},
                          {"version", timing_version}};
  }

  std::vector<std::optional<uint64_t>> span_units;
  span_units.reserve(spans.size());
  for (const auto& span : spans) span_units.push_back(unit_at_position(index, segments, span));
  // Starts at 1, as a turn start is judged against the span before; the first span is not given
  // the mark here.
  for (size_t k = 1; k < spans.size(); ++k)
    spans[k]["reading_turn_start"] =
        starts_new_reading_turn(spans[k - 1], spans[k], list, same_unit(span_units[k - 1], span_units[k]));

  // Has to run before the spans are moved into the result.
  out.summary = summarise(spans, units, extra_units, extra_splits, timeline);
  out.segments = std::move(segments);
  out.spans = std::move(spans);
  out.provenance = std::move(provenance);
  return out;
}

}  // namespace transcript_timing

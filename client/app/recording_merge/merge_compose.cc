/*
 * Lays the segments of several recordings end to end on one time line and builds the matching
 * speaker table and source list. One pass over the sources carries a running offset, which grows
 * by each source's duration whether or not it has segments. Plain sources add one source entry,
 * while intermediate merges hand on the entries they already carry, so the origins survive
 * repeated merging. A second pass links segments to the finished source list and stamps each with
 * its fingerprint from merge_digests.
 */
#include "recording_merge/merge_compose.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "recording_merge/merge_digests.h"

namespace recording_merge {

namespace {

using core::json::member;

// One sample at 16 kHz past the source's end still counts as inside it.
constexpr double kSupportTolerance = 0.0000625;

// JSON has no form for infinity or NaN, so such times become null.
Value finite_or_null(double v) { return std::isfinite(v) ? Value(v) : Value(nullptr); }

// Infinity passes through here; only NaN and non-numbers take the fallback.
double number_or(const Value& v, double fallback) {
  if (!v.is_number()) return fallback;
  const double d = v.get<double>();
  return std::isnan(d) ? fallback : d;
}

// Moves the support spans onto the merged time line, all or none: with offset 100, {2, 5} becomes
// {102, 105}. One span that is non-numeric, negative, empty, reversed or past the source's end
// discards the whole list and sets mapping_unavailable.
Value map_asr_source(const Value& asr, double offset, double tolerance_end) {
  Value copy = asr;
  const Value& support = member(asr, "source_support");
  Value mapped = Value::array();
  bool usable = support.is_array() && !support.empty();
  if (usable) {
    for (const Value& e : support) {
      const Value& s = member(e, "start");
      const Value& en = member(e, "end");
      if (!s.is_number() || !en.is_number()) {
        usable = false;
        break;
      }
      const double a = s.get<double>(), b = en.get<double>();
      if (!std::isfinite(a) || !std::isfinite(b) || a < 0 || !(a < b) || b > tolerance_end) {
        usable = false;
        break;
      }
      mapped.push_back(Value{{"start", offset + a}, {"end", offset + b}});
    }
  }
  if (usable) {
    copy["source_support"] = std::move(mapped);
  } else {
    copy["mapping_unavailable"] = true;
    copy["source_support"] = Value::array();
  }
  // Offsets add up over repeated merges: a former 30 placed at 100 becomes 130. This is recorded
  // even when the spans were unusable.
  const Value& former = member(asr, "source_time_offset_seconds");
  copy["source_time_offset_seconds"] = offset + (former.is_number() ? former.get<double>() : 0.0);
  return copy;
}

Value shifted_evidence(const Value& evidence, double offset) {
  if (!evidence.is_object()) return evidence;
  Value copy = evidence;
  for (const char* key : {"start", "end"})
    if (auto it = copy.find(key); it != copy.end() && it->is_number()) *it = offset + it->get<double>();
  return copy;
}

// Gives null for an absent key, so the fields built from it exist in the output whatever the
// source held.
Value copied(const Value& object, const char* key) {
  if (object.is_object())
    if (auto it = object.find(key); it != object.end()) return *it;
  return nullptr;
}

}  // namespace

MergedTranscript compose_merged_transcript(std::span<const Value> sources, std::span<const double> durations) {
  MergedTranscript out;
  int64_t next_id = 0;
  double offset = 0;
  std::vector<int64_t> positions;  // per merged segment: its source's position
  for (size_t i = 0; i < sources.size(); ++i) {
    const Value& src = sources[i];
    // The label keeps equal speaker keys from different sources apart: "S1" becomes "m0:S1" in the
    // first and "m1:S1" in the second. An earlier merge's "m1:S1" nests as "m0:m1:S1".
    const std::string label = fmt::format("m{}", i);
    const double duration = i < durations.size() ? durations[i] : 0.0;
    const double tolerance_end = duration + kSupportTolerance;
    const bool intermediate = core::json::is_true(member(src, "reconstruction_intermediate"));
    // Hashed once per source and passed on, so that the evidence keys below need not hash the
    // whole record for each segment.
    const std::string src_hash = content_hash(src);

    Value speaker_map = Value::object();
    if (const Value& names = member(src, "speaker_names"); names.is_object())
      for (auto it = names.begin(); it != names.end(); ++it) {
        const std::string key = fmt::format("{}:{}", label, it.key());
        out.speaker_names[key] = it.value();
        speaker_map[key] = it.value();
      }

    Value segment_ids = Value::array();
    if (const Value& segments = member(src, "segments"); segments.is_array()) {
      int64_t p = 0;
      for (const Value& s : segments) {
        const Value& id = member(s, "id");
        // A segment without an id is known by its position in its source, counted from 0.
        const Value source_id = id.is_null() ? Value(p) : id;
        segment_ids.push_back(source_id);
        // Times are clamped before the offset is added, so a segment cannot begin before its
        // source or end before it begins. With offset 60, start -0.2 and end 3 give 60 and 63;
        // start 5 and end 4 both give 65.
        double start = std::max(number_or(member(s, "start"), 0.0), 0.0);
        if (std::isnan(start)) start = 0;
        double end = number_or(member(s, "end"), start);
        end = std::max(end, start);

        Value seg = Value::object();
        seg["id"] = next_id;
        seg["text"] = copied(s, "text");
        seg["start"] = finite_or_null(offset + start);
        seg["end"] = finite_or_null(offset + end);
        const Value& speaker = member(s, "speaker");
        seg["speaker"] = speaker.is_string() && !speaker.get_ref<const std::string&>().empty()
                             ? Value(fmt::format("{}:{}", label, speaker.get<std::string>()))
                             : Value(nullptr);
        const Value& edited = member(s, "edited");
        seg["edited"] = edited.is_boolean() ? edited : Value(false);
        seg["recognition"] = copied(s, "recognition");
        seg["merge_input_segment_id"] = source_id;
        seg["source_index"] = static_cast<int64_t>(i);
        // In an intermediate merge the segment already names its original recording and times, and
        // these are kept. Otherwise this source is the origin, and its own times, without the
        // offset, are stored.
        if (intermediate) {
          seg["source_memo_id"] = copied(s, "source_memo_id");
          seg["source_segment_id"] = copied(s, "source_segment_id");
          seg["source_start"] = copied(s, "source_start");
          seg["source_end"] = copied(s, "source_end");
        } else {
          seg["source_memo_id"] = copied(src, "id");
          seg["source_segment_id"] = source_id;
          seg["source_start"] = start;
          seg["source_end"] = end;
        }
        // Taken from the source segment, not the new one, because the key must describe the
        // evidence as it was before renumbering and shifting.
        seg["merge_evidence_key"] = merge_evidence_fingerprint(src, s, src_hash);
        if (const Value& asr = member(s, "asr_source"); asr.is_object())
          seg["asr_source"] = map_asr_source(asr, offset, tolerance_end);
        if (core::json::text_is(member(s, "timing_basis"), "original-passage-scope")) {
          seg["timing_basis"] = copied(s, "timing_basis");
          seg["speaker_alignment_source"] = copied(s, "speaker_alignment_source");
          seg["speaker_alignment_requires_source_reanalysis"] = true;
          seg["speaker_alignment_evidence"] = shifted_evidence(copied(s, "speaker_alignment_evidence"), offset);
          seg["speaker_alignment_uncertain"] = copied(s, "speaker_alignment_uncertain");
        }
        out.segments.push_back(std::move(seg));
        positions.push_back(static_cast<int64_t>(i));
        ++next_id;
        ++p;
      }
    }

    if (!intermediate) {
      Value entry = Value::object();
      entry["memo_id"] = copied(src, "id");
      entry["title"] = copied(src, "title");
      // Entries are numbered by their place in merge_sources, which can differ from i once an
      // intermediate source has brought in several entries or none.
      entry["source_index"] = static_cast<int64_t>(out.merge_sources.size());
      entry["source_revision"] = copied(src, "revision");
      entry["content_hash"] = src_hash;
      entry["source_segment_ids"] = std::move(segment_ids);
      entry["source_duration"] = duration;
      entry["playback_start"] = offset;
      // The offset moves on between the two fields, so playback_end is also where the next source
      // starts.
      offset += duration;
      entry["playback_end"] = offset;
      entry["source_captured_at"] = copied(src, "created_at");
      const Value& timing = member(src, "recorder_capture_timing");
      entry["source_recorded_at"] = copied(timing, "secs");
      const Value& qualified = member(timing, "qualified");
      entry["recording_time_reliable"] = qualified.is_boolean() ? qualified : Value(false);
      entry["capture_timing"] = copied(src, "recorder_capture_timing");
      entry["speaker_map"] = std::move(speaker_map);
      entry["availability"] = "available";
      entry["audio_available"] = true;
      entry["transcript_available"] = true;
      entry["stale"] = false;
      out.merge_sources.push_back(std::move(entry));
    } else {
      if (const Value& carried = member(src, "merge_sources"); carried.is_array())
        for (const Value& e : carried) {
          Value entry = e;
          if (!entry.is_object()) entry = Value::object();
          // Carried positions are relative to the intermediate recording. At offset 100, entries
          // at 0 to 40 and 40 to 70 become 100 to 140 and 140 to 170.
          entry["playback_start"] = offset + number_or(member(e, "playback_start"), 0.0);
          entry["playback_end"] = offset + number_or(member(e, "playback_end"), 0.0);
          entry["source_index"] = static_cast<int64_t>(out.merge_sources.size());
          out.merge_sources.push_back(std::move(entry));
        }
      offset += duration;
    }
  }

  // Until now source_index held the input position; it becomes the index of the first entry with
  // the segment's memo id, and stays as it was if none matches. This needs the complete source
  // list, hence the second pass.
  for (Value& seg : out.segments) {
    if (!out.merge_sources.empty()) {
      const Value& memo_id = seg["source_memo_id"];
      for (size_t k = 0; k < out.merge_sources.size(); ++k)
        if (core::json::strict_equal(member(out.merge_sources[k], "memo_id"), memo_id)) {
          seg["source_index"] = static_cast<int64_t>(k);
          break;
        }
    }
    // merge_evidence_fingerprint later recomputes this value from the merged record, so a change
    // to the segment's text, times or speaker after this line would break the match.
    seg["merge_evidence_fingerprint"] = segment_fingerprint(seg, out.speaker_names);
  }
  out.duration_seconds = offset;
  return out;
}

}  // namespace recording_merge

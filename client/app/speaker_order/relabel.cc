/*
 * Runs the attribution in a loop and feeds its result back as new labels for the turns, until the
 * numbering yields the labels already in use. A pass writes the turns into the diarization, calls
 * attribute, ranks the turn labels by where they appear in the result, then renames turns,
 * embeddings and, for joint diarizations, the working copy's segments. The pass that ends the loop
 * renames nothing, so the caller's turns carry the labels the returned attribution was made with.
 */
#include "speaker_order/relabel.h"

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "speaker_order/speaker_orderings.h"

namespace speaker_order {

namespace {

Value turns_json(const std::vector<Turn>& turns) {
  Value out = Value::array();
  for (const Turn& t : turns) {
    out.push_back(Value{{"start", t.start}, {"end", t.end}, {"speaker", t.speaker}});
  }
  return out;
}

// Ranks the labels that stand directly on a row. A name without a turn is not in labels and gets
// no number; seen is shared by all ranking steps, so a label keeps its first place.
void add_row_speakers(const Value& rows, const std::unordered_set<std::string>& labels,
                      std::unordered_set<std::string>& seen, std::vector<std::string>& order) {
  if (!rows.is_array()) return;
  for (const Value& row : rows) {
    const Value& s = core::json::member(row, "speaker");
    if (!s.is_string()) continue;
    const std::string& label = s.get_ref<const std::string&>();
    if (!label.empty() && labels.contains(label) && seen.insert(label).second) order.push_back(label);
  }
}

// Searches each row at every depth, so it must run after the direct rows: a voice found only in
// nested members must not be numbered before a row's own speaker.
void add_nested_speakers(const Value& rows, const std::unordered_set<std::string>& labels,
                         std::unordered_set<std::string>& seen, std::vector<std::string>& order) {
  if (!rows.is_array()) return;
  for (const Value& row : rows) {
    std::vector<std::string> refs;
    collect_speaker_refs(row, refs);
    for (const std::string& label : refs)
      if (!label.empty() && labels.contains(label) && seen.insert(label).second) order.push_back(label);
  }
}

}  // namespace

std::string canonical_label(uint64_t i) { return fmt::format("SPEAKER_{:02}", i); }

void collect_speaker_refs(const Value& value, std::vector<std::string>& out) {
  if (value.is_array()) {
    for (const Value& v : value) collect_speaker_refs(v, out);
  } else if (value.is_object()) {
    // Value keeps its members in byte order already.
    for (const auto& [key, v] : value.items()) {
      if (key == "speaker" && v.is_string()) out.push_back(v.get<std::string>());
      collect_speaker_refs(v, out);
    }
  }
}

SpeakerOrderOutcome relabel_speakers_in_order(const Value& memo, std::vector<Turn>& turns, Value& diarization,
                                              std::vector<Embedding>& embeddings, const Attribute& attribute) {
  Value copy = memo;
  const bool joint = core::json::member(core::json::member(diarization, "descriptor"), "joint") == Value(true);
  SpeakerOrderOutcome out;
  uint64_t round = 0;
  while (true) {
    if (diarization.is_object()) diarization["turns"] = turns_json(turns);
    out.attribution = attribute(copy, turns, diarization);

    std::unordered_set<std::string> labels;
    for (const Turn& t : turns) labels.insert(t.speaker);
    std::unordered_set<std::string> seen;
    std::vector<std::string> order;
    add_row_speakers(out.attribution.spans, labels, seen, order);
    add_row_speakers(out.attribution.segments, labels, seen, order);
    add_nested_speakers(out.attribution.spans, labels, seen, order);
    add_nested_speakers(out.attribution.segments, labels, seen, order);
    // Speakers still unranked are taken from a sorted copy, because turns itself must keep the
    // caller's order.
    std::vector<Turn> by_start = turns;
    sort_turns_by_start(by_start);
    for (const Turn& t : by_start)
      if (seen.insert(t.speaker).second) order.push_back(t.speaker);

    std::map<std::string, std::string> map;
    bool identity = true;
    for (size_t i = 0; i < order.size(); ++i) {
      map[order[i]] = canonical_label(i);
      if (order[i] != map[order[i]]) identity = false;
    }
    // With no turns the map is empty and identity stays true, so the loop ends after one
    // attribution.
    if (identity) {
      out.converged = true;
      break;
    }
    // The fourth pass stops before renaming; going on would leave turns out of step with
    // out.attribution.
    if (round == 3) break;

    // Each label is looked up once in the finished map, so two speakers can swap labels without
    // merging into one.
    for (Turn& t : turns)
      if (auto it = map.find(t.speaker); it != map.end()) t.speaker = it->second;
    for (Embedding& e : embeddings)
      if (auto it = map.find(e.speaker); it != map.end()) e.speaker = it->second;
    if (joint && copy.contains("segments") && copy["segments"].is_array())
      for (Value& seg : copy["segments"]) {
        if (!seg.is_object()) continue;
        auto speaker = seg.find("speaker");
        if (speaker == seg.end() || !speaker->is_string()) continue;
        if (auto it = map.find(speaker->get<std::string>()); it != map.end()) *speaker = it->second;
      }
    out.relabeled = true;
    ++round;
  }
  out.rounds = round + 1;

  std::vector<std::string> refs;
  collect_speaker_refs(out.attribution.spans, refs);
  collect_speaker_refs(out.attribution.segments, refs);
  const std::unordered_set<std::string> named(refs.begin(), refs.end());
  // The set counts a speaker once however many turns it has, so the two counts add up to the
  // number of distinct turn labels.
  std::unordered_set<std::string> labels;
  for (const Turn& t : turns) labels.insert(t.speaker);
  for (const std::string& label : labels) {
    if (named.contains(label)) ++out.transcript_speaker_count;
    else ++out.silent_cluster_count;
  }
  return out;
}

}  // namespace speaker_order

/*
 * Adds up the seconds of each label, splits the labels into small and large, maps each small one
 * to a large one and rewrites the turns through that map. The labels are sorted by first start
 * before anything else, because both searches for a target walk them in that order and settle ties
 * by it. Turns keep their number, order and times; only their labels can change.
 */
#include "local_speaker_diarization/cluster_merge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "local_speaker_diarization/label_thresholds.h"
#include "local_speaker_diarization/labelled_turn.h"
#include "local_speaker_diarization/vector_order.h"
#include "shared_rules/record_fields.h"

namespace local_speaker_diarization {
namespace {

struct LabelInfo {
  std::string label;
  double seconds = 0;
  // NaN stands for "no usable start seen yet".
  double first_start = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace

uint32_t count_distinct_speakers(const std::vector<SpeakerTurn>& turns) {
  std::set<std::string> labels;
  for (const auto& t : turns) labels.insert(t.speaker);
  return static_cast<uint32_t>(labels.size());
}

MergedClusters merge_small_clusters(const std::vector<SpeakerTurn>& turns, const std::vector<SpeakerEmbedding>& evidence) {
  MergedClusters out;
  // 1. Labels with their seconds and first start (NaN starts ignored), sorted by first start.
  std::map<std::string, LabelInfo> by_label;
  for (const auto& t : turns) {
    LabelInfo& info = by_label[t.speaker];
    info.label = t.speaker;
    info.seconds += t.end - t.start;
    // The test for a NaN first_start is needed because a comparison with NaN is false: without it
    // the first real start would never be stored.
    if (!std::isnan(t.start) && (std::isnan(info.first_start) || t.start < info.first_start)) info.first_start = t.start;
  }
  std::vector<shared_rules::SpeakerStart> order;
  for (const auto& [label, info] : by_label) order.push_back({label, info.first_start});
  // The map delivers labels in alphabetical order, and the stable sort keeps that order for labels
  // which compare equal.
  std::stable_sort(order.begin(), order.end(), shared_rules::speaker_label_order);
  std::vector<LabelInfo> sorted;
  for (const auto& s : order) sorted.push_back(by_label.at(s.label));
  out.raw_cluster_count = static_cast<uint32_t>(sorted.size());
  // 2.-4. Small and large labels, keeping the sorted order.
  std::vector<std::string> labels;
  std::map<std::string, double> seconds;
  for (const auto& info : sorted) {
    labels.push_back(info.label);
    seconds.emplace(info.label, info.seconds);
  }
  const auto below = labels_below(labels, seconds, kSmallClusterSeconds);
  const std::set<std::string> small_labels(below.begin(), below.end());
  std::vector<size_t> small, large;
  for (size_t i = 0; i < sorted.size(); ++i) (small_labels.contains(sorted[i].label) ? small : large).push_back(i);
  // With nothing to fold, the turns go back as they came, labels included. Empty input ends here
  // too, so the code below has at least one label.
  if (small.empty()) {
    out.turns = turns;
    out.cluster_count = out.raw_cluster_count;
    return out;
  }
  // When every label is small, the one with the most speech serves as the large one. With 1.0, 2.5
  // and 2.5 seconds, pick moves from 0 to 1 to 2.
  if (large.empty()) {
    size_t pick = 0;
    for (size_t k = 1; k < small.size(); ++k) {
      if (!(sorted[small[k]].seconds < sorted[small[pick]].seconds)) pick = k;  // the later one on equal seconds
    }
    large.push_back(small[pick]);
    small.erase(small.begin() + static_cast<std::ptrdiff_t>(pick));
  }
  std::map<std::string, const SpeakerEmbedding*> proof;
  // The map points into evidence and copies nothing; for a repeated label emplace keeps the first
  // entry.
  for (const auto& e : evidence) proof.emplace(e.speaker, &e);
  auto evidence_of = [&](size_t i) -> const SpeakerEmbedding* {
    auto it = proof.find(sorted[i].label);
    return it == proof.end() ? nullptr : it->second;
  };
  // 5. A target for every small label.
  std::map<std::string, std::string> target;
  for (size_t s : small) {
    const SpeakerEmbedding* se = evidence_of(s);
    std::optional<size_t> chosen;
    if (se != nullptr) {
      // The 0 is no lower limit: the first product is taken whatever its value, even a negative
      // one.
      float best = 0.0F;
      for (size_t l : large) {
        const SpeakerEmbedding* le = evidence_of(l);
        if (le == nullptr) continue;
        const float p = dot_shorter(se->values, le->values);
        if (!chosen || !total_less(p, best)) {  // the later large label wins an equal product
          best = p;
          chosen = l;
        }
      }
    }
    // Reached when the small label or all the large ones have no embedding.
    if (!chosen) {
      double best_gap = std::numeric_limits<double>::infinity();
      for (size_t l : large) {
        double gap = std::numeric_limits<double>::infinity();
        for (const auto& a : turns) {
          if (a.speaker != sorted[s].label) continue;
          for (const auto& b : turns) {
            if (b.speaker != sorted[l].label) continue;
            // Turns of 0 to 2 s and 5 to 9 s are 3 s apart in either order; turns that overlap or
            // touch give 0.
            const double g = a.end < b.start ? b.start - a.end : b.end < a.start ? a.start - b.end : 0.0;
            if (!std::isnan(g) && g < gap) gap = g;
          }
        }
        // The first large label is taken even with an infinite gap, so chosen is always set when
        // it is read below.
        if (!chosen || gap < best_gap) {  // the earlier large label wins an equal gap
          best_gap = gap;
          chosen = l;
        }
      }
    }
    target[sorted[s].label] = sorted[*chosen].label;
  }
  // 6.-7. Rewrite, then renumber by first appearance.
  std::map<std::string, std::string> renumbered;
  for (const auto& t : turns) {
    SpeakerTurn r = t;
    // One lookup is enough, because targets are large labels and those are never keys of this map.
    if (auto it = target.find(t.speaker); it != target.end()) r.speaker = it->second;
    auto [it, fresh] = renumbered.emplace(r.speaker, "");
    // The size already includes the new entry, so the first label gets number 0.
    if (fresh) it->second = speaker_label(static_cast<int32_t>(renumbered.size() - 1));
    r.speaker = it->second;
    out.turns.push_back(std::move(r));
  }
  out.cluster_count = count_distinct_speakers(out.turns);
  return out;
}

}  // namespace local_speaker_diarization

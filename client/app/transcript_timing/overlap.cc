#include "transcript_timing/overlap.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "transcript_timing/provenance.h"

namespace transcript_timing {

using core::json::member;

bool turn_valid(const SpeakerTurn& t) {
  return std::isfinite(t.start) && std::isfinite(t.end) && t.start < t.end && !t.speaker.empty();
}

bool segment_eligible(const Value& segment) {
  const Value& e = at_path(segment, {"recognition", "summary_eligible"});
  return !(e.is_boolean() && !e.get<bool>());
}

SpeakerSeconds speaker_union_seconds(std::map<std::string, std::vector<std::pair<double, double>>> pieces) {
  SpeakerSeconds out;
  for (auto& [label, list] : pieces) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double largest = -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (const auto& [s, e] : list) {
      sum += std::max(0.0, e - std::max(s, largest));
      largest = std::max(largest, e);
    }
    out[label] = sum;
  }
  return out;
}

bool sorted_disjoint_turns(std::span<const SpeakerTurn> turns) {
  for (size_t i = 0; i < turns.size(); ++i) {
    if (!turn_valid(turns[i])) return false;
    if (i > 0 && turns[i].start < turns[i - 1].end) return false;
  }
  return true;
}

SpeakerSeconds speaker_overlap_seconds(std::span<const SpeakerTurn> turns, double start, double end, bool sorted_disjoint) {
  if (sorted_disjoint) {
    // Disjoint pieces in time order: their union is their sum, added in the same order.
    SpeakerSeconds out;
    auto it = std::partition_point(turns.begin(), turns.end(), [&](const SpeakerTurn& t) { return t.end <= start; });
    for (; it != turns.end() && it->start < end; ++it) {
      const double s = std::max(it->start, start);
      const double e = std::min(it->end, end);
      if (s < e) out[it->speaker] += e - s;
    }
    return out;
  }
  std::map<std::string, std::vector<std::pair<double, double>>> pieces;
  for (const auto& t : turns) {
    if (!turn_valid(t)) continue;
    const double s = std::max(t.start, start);
    const double e = std::min(t.end, end);
    if (s < e) pieces[t.speaker].emplace_back(s, e);
  }
  return speaker_union_seconds(std::move(pieces));
}

SpeakerSeconds segment_speaker_overlaps(const Value& segment, std::span<const SpeakerTurn> turns, bool sorted_disjoint) {
  const Value& support = at_path(segment, {"asr_source", "source_support"});
  if (support.is_array() && !support.empty()) {
    SpeakerSeconds sum;
    for (const auto& piece : support) {
      auto iv = segment_interval(piece);
      if (!iv) continue;
      for (const auto& [label, secs] : speaker_overlap_seconds(turns, iv->first, iv->second, sorted_disjoint))
        sum[label] += secs;
    }
    return sum;
  }
  auto iv = segment_interval(segment);
  if (!iv) return {};
  return speaker_overlap_seconds(turns, iv->first, iv->second, sorted_disjoint);
}

std::pair<SpeakerSeconds, double> passage_speaker_totals(const Value& segments, size_t first, size_t last,
                                                         std::span<const SpeakerTurn> turns) {
  SpeakerSeconds totals;
  double duration = 0;
  if (!segments.is_array()) return {totals, duration};
  for (size_t i = first; i <= last && i < segments.size(); ++i) {
    const Value& seg = segments[i];
    auto iv = segment_interval(seg);
    if (!segment_eligible(seg) || !iv) continue;
    for (const auto& [label, secs] : segment_speaker_overlaps(seg, turns)) totals[label] += secs;
    duration += iv->second - iv->first;
  }
  return {totals, duration};
}

std::optional<std::string> dominant_speaker(const SpeakerSeconds& totals, double total_duration) {
  if (!(total_duration > 0) || totals.empty()) return std::nullopt;
  // Largest first; the map order already puts the smaller label first among equals.
  const std::pair<const std::string, double>* best = nullptr;
  const std::pair<const std::string, double>* second = nullptr;
  for (const auto& entry : totals) {
    if (!best || entry.second > best->second) {
      second = best;
      best = &entry;
    } else if (!second || entry.second > second->second) {
      second = &entry;
    }
  }
  const double runner_up = second ? second->second : 0.0;
  if (best->second >= 0.65 * total_duration && best->second - runner_up >= 0.25 * total_duration) return best->first;
  return std::nullopt;
}

std::optional<std::string> nearest_speaker(std::span<const SpeakerTurn> turns, double start, double end) {
  const SpeakerTurn* best = nullptr;
  double best_gap = 0, best_mid = 0;
  for (const auto& t : turns) {
    if (!turn_valid(t)) continue;
    const double gap = std::max({t.start - end, start - t.end, 0.0});
    const double mid = std::abs(t.start + t.end - start - end);
    if (!best || gap < best_gap || (gap == best_gap && (mid < best_mid || (mid == best_mid && t.speaker < best->speaker)))) {
      best = &t;
      best_gap = gap;
      best_mid = mid;
    }
  }
  if (!best) return std::nullopt;
  return best->speaker;
}

bool speaker_changes_across(std::span<const SpeakerTurn> turns, double start, double end) {
  const std::string* first = nullptr;
  bool touched = false;
  for (const auto& t : turns) {
    if (!turn_valid(t) || !(t.start <= end && t.end >= start)) continue;
    if (!touched) {
      first = &t.speaker;
      touched = true;
    } else if (t.speaker != *first) {
      return true;
    }
  }
  if (touched) return false;
  const SpeakerTurn* before = nullptr;
  const SpeakerTurn* after = nullptr;
  for (const auto& t : turns) {
    if (!turn_valid(t)) continue;
    if (t.end <= start && (!before || t.end >= before->end)) before = &t;
    if (t.start >= end && (!after || t.start < after->start)) after = &t;
  }
  return before && after && before->speaker != after->speaker;
}

std::optional<std::string> segment_dominant_speaker(const Value& segment, std::span<const SpeakerTurn> turns,
                                                    bool sorted_disjoint) {
  auto iv = segment_interval(segment);
  if (!segment_eligible(segment) || !iv) return std::nullopt;
  return dominant_speaker(segment_speaker_overlaps(segment, turns, sorted_disjoint), iv->second - iv->first);
}

}  // namespace transcript_timing

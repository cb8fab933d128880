/*
 * Measures how long speakers talk within a stretch of time by clipping their turns to it and
 * adding up the pieces per label, then decides whether one label dominates. Unordered or
 * overlapping turns go through a sort and union per speaker; ordered turns allow a binary search
 * for the first relevant one. Both routes end in dominant_label, which holds the thresholds.
 * Nothing is kept between calls, but the ordered routes rely on the caller's statement about the
 * order, which sorted_disjoint_turns and turn_order can establish.
 */
#include "transcript_timing/overlap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "record_orderings/service_orderings.h"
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

// Overlapping pieces of one label count once. (0,4), (2,6) and (3,5) add 4, then 2, then 0, giving
// 6. The map is taken by value because its lists are sorted in place.
SpeakerSeconds speaker_union_seconds(std::map<std::string, std::vector<std::pair<double, double>>> pieces) {
  SpeakerSeconds out;
  for (auto& [label, list] : pieces) {
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    double largest = -std::numeric_limits<double>::infinity();
    double sum = 0;
    for (const auto& [s, e] : list) {
      sum += std::max(0.0, e - std::max(s, largest));
      // Keeps the furthest end so far, not the last one: a short piece inside a long one must not
      // pull it back, or the next piece would be counted twice.
      largest = std::max(largest, e);
    }
    out[label] = sum;
  }
  return out;
}

bool sorted_disjoint_turns(std::span<const SpeakerTurn> turns) {
  for (size_t i = 0; i < turns.size(); ++i) {
    if (!turn_valid(turns[i])) return false;
    // Turns that touch are still disjoint, so (0,5) followed by (5,8) passes. An empty list passes
    // too.
    if (i > 0 && turns[i].start < turns[i - 1].end) return false;
  }
  return true;
}

SpeakerSeconds speaker_overlap_seconds(std::span<const SpeakerTurn> turns, double start, double end, bool sorted_disjoint) {
  if (sorted_disjoint) {
    // Disjoint pieces in time order: their union is their sum, added in the same order.
    SpeakerSeconds out;
    // The binary search needs ends that do not decrease, which valid disjoint turns in time order
    // have. With A (0,5), B (5,8), C (8,12) and the interval 4–9, it stops at A and the loop adds
    // 1, 3 and 1. The flag is not checked here.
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
    // Pieces without length are dropped, so a speaker who merely touches the interval gets no
    // entry with 0 seconds.
    if (s < e) pieces[t.speaker].emplace_back(s, e);
  }
  return speaker_union_seconds(std::move(pieces));
}

namespace {

SpeakerSeconds overlaps_of(const Value& support, std::optional<std::pair<double, double>> iv,
                           std::span<const SpeakerTurn> turns, bool sorted_disjoint) {
  // A non-empty support list replaces the segment's own interval entirely, even when none of its
  // pieces has a usable interval; the result is then empty.
  if (support.is_array() && !support.empty()) {
    SpeakerSeconds sum;
    for (const auto& piece : support) {
      auto part = segment_interval(piece);
      if (!part) continue;
      for (const auto& [label, secs] : speaker_overlap_seconds(turns, part->first, part->second, sorted_disjoint))
        sum[label] += secs;
    }
    return sum;
  }
  if (!iv) return {};
  return speaker_overlap_seconds(turns, iv->first, iv->second, sorted_disjoint);
}

}  // namespace

std::optional<std::string_view> dominant_label(std::span<const std::pair<std::string_view, double>> totals,
                                               double total_duration) {
  // Written as a negation so that a NaN duration is refused together with zero and negative ones.
  if (!(total_duration > 0) || totals.empty()) return std::nullopt;
  std::vector<std::pair<std::string_view, double>> amounts(totals.begin(), totals.end());
  record_orderings::sort_speaker_amounts(amounts);
  // Relies on the sort putting the largest amount first and the next largest second. The label
  // returned is a view of the caller's text and must not outlive it.
  const auto* best = &amounts.front();
  const double runner_up = amounts.size() > 1 ? amounts[1].second : 0.0;
  // Of 10 s, 7 against 3 passes both tests (at least 6.5, lead at least 2.5), while 7 against 5
  // fails on the lead. Amounts that add up to no more than the duration already lead by 30 percent
  // once the best has 65, so the second test matters when speakers talk at the same time.
  if (best->second >= 0.65 * total_duration && best->second - runner_up >= 0.25 * total_duration) return best->first;
  return std::nullopt;
}

SpeakerSeconds segment_speaker_overlaps(const Value& segment, std::span<const SpeakerTurn> turns, bool sorted_disjoint) {
  return overlaps_of(at_path(segment, {"asr_source", "source_support"}), segment_interval(segment), turns,
                     sorted_disjoint);
}

std::pair<SpeakerSeconds, double> passage_speaker_totals(const Value& segments, size_t first, size_t last,
                                                         std::span<const SpeakerTurn> turns) {
  SpeakerSeconds totals;
  double duration = 0;
  if (!segments.is_array()) return {totals, duration};
  // `last` is inclusive and may lie past the end of the list; the size check stops the loop.
  for (size_t i = first; i <= last && i < segments.size(); ++i) {
    const Value& seg = segments[i];
    auto iv = segment_interval(seg);
    // A skipped segment adds neither seconds nor duration; counting its duration alone would lower
    // the share of the speakers in the others.
    if (!segment_eligible(seg) || !iv) continue;
    for (const auto& [label, secs] : segment_speaker_overlaps(seg, turns)) totals[label] += secs;
    duration += iv->second - iv->first;
  }
  return {totals, duration};
}

std::optional<std::string> dominant_speaker(const SpeakerSeconds& totals, double total_duration) {
  // The map iterates in byte order of its labels, the order dominant_label expects.
  std::vector<std::pair<std::string_view, double>> in_order(totals.begin(), totals.end());
  auto label = dominant_label(in_order, total_duration);
  if (!label) return std::nullopt;
  return std::string(*label);
}

std::optional<std::string> nearest_speaker(std::span<const SpeakerTurn> turns, double start, double end) {
  const SpeakerTurn* best = nullptr;
  double best_gap = 0, best_mid = 0;
  for (const auto& t : turns) {
    if (!turn_valid(t)) continue;
    // Zero when the turn overlaps or touches the interval, otherwise the silence between them.
    const double gap = std::max({t.start - end, start - t.end, 0.0});
    // Twice the distance between the midpoints, which is enough for comparing. For the interval
    // 10–12, A (6,9) and B (13,20) both have gap 1; their values are 7 and 11, so A wins. If these
    // tie as well, the smaller label wins, which makes the result independent of list order.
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
    // Both ends are inclusive, so a turn that ends exactly at `start` counts as touching.
    if (!turn_valid(t) || !(t.start <= end && t.end >= start)) continue;
    if (!touched) {
      first = &t.speaker;
      touched = true;
    } else if (t.speaker != *first) {
      return true;
    }
  }
  // Turns touched the interval and had one label, so the neighbours outside are not consulted.
  if (touched) return false;
  const SpeakerTurn* before = nullptr;
  const SpeakerTurn* after = nullptr;
  for (const auto& t : turns) {
    if (!turn_valid(t)) continue;
    if (t.end <= start && (!before || t.end >= before->end)) before = &t;
    if (t.start >= end && (!after || t.start < after->start)) after = &t;
  }
  // Reached when the interval lies in a gap: for 5–6 between A (0,4) and B (7,9) the speaker
  // changes. With no turn on one side there is no change.
  return before && after && before->speaker != after->speaker;
}

TurnOrder turn_order(std::span<const SpeakerTurn> turns) {
  bool disjoint = true;
  for (size_t i = 0; i < turns.size(); ++i) {
    if (!turn_valid(turns[i])) return TurnOrder::any;
    if (i == 0) continue;
    // Ends are checked as well as starts because the binary search goes by end. (0,5), (3,6) is
    // time_ordered, but (0,5), (1,4) gives `any`, as the end falls back.
    if (turns[i].start < turns[i - 1].start || turns[i].end < turns[i - 1].end) return TurnOrder::any;
    if (turns[i].start < turns[i - 1].end) disjoint = false;
  }
  return disjoint ? TurnOrder::sorted_disjoint : TurnOrder::time_ordered;
}

std::optional<std::string> segment_dominant_speaker(const Value& segment, std::span<const SpeakerTurn> turns,
                                                    bool sorted_disjoint) {
  // The bindings follow the order of the names in the list, so `end` comes before `start`;
  // changing one list requires changing the other.
  const auto [source, end, recognition, start] =
      read_members<4>(segment, {"asr_source", "end", "recognition", "start"});
  // Without the flag nothing is known about the order, so `any` selects the route that examines
  // every turn.
  return segment_dominant_speaker(*source, *recognition, interval_of(*start, *end), turns,
                                  sorted_disjoint ? TurnOrder::sorted_disjoint : TurnOrder::any);
}

std::optional<std::string> segment_dominant_speaker(const Value& asr_source, const Value& recognition,
                                                    std::optional<std::pair<double, double>> iv,
                                                    std::span<const SpeakerTurn> turns, TurnOrder order) {
  const Value& eligible = member(recognition, "summary_eligible");
  if ((eligible.is_boolean() && !eligible.get<bool>()) || !iv) return std::nullopt;
  const Value& support = member(asr_source, "source_support");
  const double duration = iv->second - iv->first;
  const bool sorted_disjoint = order == TurnOrder::sorted_disjoint;
  if (support.is_array() && !support.empty())
    return dominant_speaker(overlaps_of(support, iv, turns, sorted_disjoint), duration);
  if (order == TurnOrder::any) return dominant_speaker(overlaps_of(support, iv, turns, false), duration);
  // Turns in time order: those ending by the start or starting at the end give no piece, so the
  // ones between give the pieces of speaker_overlap_seconds in the same order.
  auto first = std::partition_point(turns.begin(), turns.end(), [&](const SpeakerTurn& t) { return t.end <= iv->first; });
  // These turns may overlap, so one speaker's pieces must be united rather than added. The loop
  // can still stop at the first start at or after the interval's end, since starts do not
  // decrease.
  if (!sorted_disjoint) {
    std::map<std::string, std::vector<std::pair<double, double>>> pieces;
    for (auto it = first; it != turns.end() && it->start < iv->second; ++it) {
      const double s = std::max(it->start, iv->first);
      const double e = std::min(it->end, iv->second);
      if (s < e) pieces[it->speaker].emplace_back(s, e);
    }
    return dominant_speaker(speaker_union_seconds(std::move(pieces)), duration);
  }
  // The sums of speaker_overlap_seconds, added in the same order, without building its map.
  std::vector<std::pair<std::string_view, double>> sums;
  for (auto it = first; it != turns.end() && it->start < iv->second; ++it) {
    const double s = std::max(it->start, iv->first);
    const double e = std::min(it->end, iv->second);
    if (!(s < e)) continue;
    // The labels are views into `turns`, so no text is copied while summing; a linear search is
    // used instead of a map.
    auto found = std::find_if(sums.begin(), sums.end(), [&](const auto& x) { return x.first == it->speaker; });
    if (found == sums.end())
      sums.emplace_back(it->speaker, e - s);
    else
      found->second += e - s;
  }
  // Restores the byte order that a map would have given, as dominant_label expects it.
  std::sort(sums.begin(), sums.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  auto label = dominant_label(sums, duration);
  if (!label) return std::nullopt;
  return std::string(*label);
}

}  // namespace transcript_timing

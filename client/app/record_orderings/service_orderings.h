#pragma once
// Fixed orders of service records before they are picked, merged, hashed or shown.
//
// Every order is a stable sort: equal elements keep the caller's order. Texts compare byte-wise
// over UTF-8 (a prefix first); floats by the IEEE 754 total order (-NaN < -inf < -0 < +0 < +inf
// < +NaN). Records without a usable key come first unless a function says otherwise.
//
// Records that are not JSON are reached through a projection that the caller passes, so each
// service keeps its own record type.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/time.h"

namespace record_orderings {

inline std::strong_ordering total_order(double a, double b) { return std::strong_order(a, b); }

// Crash-report candidates: `capture_time` ascending as text (not as the moment it names);
// candidates whose `capture_time` is not a text first. The caller takes the last one.
void sort_crash_candidates(std::vector<core::json::Value>& candidates);

// Download sources by measured throughput (bytes per second), highest first; sources without a
// measurement after every measured one.
// `id_of(source)` gives the name (a std::string) the throughput map is keyed by.
template <class Source, class IdOf>
void sort_download_sources(std::vector<Source>& sources, const std::map<std::string, double>& throughput,
                           IdOf id_of) {
  auto rate = [&](const Source& source) -> std::optional<double> {
    auto it = throughput.find(id_of(source));
    if (it == throughput.end()) return std::nullopt;
    return it->second;
  };
  std::stable_sort(sources.begin(), sources.end(), [&](const Source& a, const Source& b) {
    auto ra = rate(a), rb = rate(b);
    if (ra.has_value() != rb.has_value()) return ra.has_value();
    return ra && total_order(*ra, *rb) > 0;
  });
}
inline void sort_download_sources(std::vector<std::string>& sources, const std::map<std::string, double>& throughput) {
  sort_download_sources(sources, throughput, [](const std::string& name) -> const std::string& { return name; });
}

// Journal events: `at` as an instant (not a text, or not RFC 3339: absent, first), then
// `run_id` (absent first), then `seq` as an unsigned integer member (absent first).
void sort_journal_events(std::vector<core::json::Value>& events);
// The same order over keys a caller has taken once per event (absent members: nullopt).
struct JournalEventKey {
  std::optional<core::SysNanos> at;
  std::optional<std::string_view> run_id;
  std::optional<uint64_t> seq;
};
bool journal_event_before(const JournalEventKey& a, const JournalEventKey& b);

// Memory-index hits: score highest first (equal scores: order key ascending), cut to the first
// six, then those by order key ascending. `key_of(hit)` gives {order key, score}.
inline constexpr size_t kSelectedMemoryHits = 6;
template <class Hit, class KeyOf>
void select_memory_hits(std::vector<Hit>& hits, KeyOf key_of) {
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    const std::pair<uint64_t, double> ka = key_of(a), kb = key_of(b);
    if (auto c = total_order(ka.second, kb.second); c != 0) return c > 0;
    return ka.first < kb.first;
  });
  if (hits.size() > kSelectedMemoryHits) hits.erase(hits.begin() + kSelectedMemoryHits, hits.end());
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    return std::pair<uint64_t, double>(key_of(a)).first < std::pair<uint64_t, double>(key_of(b)).first;
  });
}

// Speaker amounts of one segment: amount highest first; equal amounts by label ascending.
template <class Label>
void sort_speaker_amounts(std::vector<std::pair<Label, double>>& amounts) {
  std::stable_sort(amounts.begin(), amounts.end(), [](const auto& a, const auto& b) {
    if (auto c = total_order(a.second, b.second); c != 0) return c > 0;
    return a.first < b.first;
  });
}

// Speaker turns of transcript timing: start, then end, then label, all ascending.
// `key_of(turn)` gives {label, start, end}.
struct TimedTurnKey {
  std::string_view label;
  double start = 0;
  double end = 0;
};
template <class Turn, class KeyOf>
void sort_timed_turns(std::vector<Turn>& turns, KeyOf key_of) {
  std::stable_sort(turns.begin(), turns.end(), [&](const Turn& a, const Turn& b) {
    const TimedTurnKey ka = key_of(a), kb = key_of(b);
    if (auto c = total_order(ka.start, kb.start); c != 0) return c < 0;
    if (auto c = total_order(ka.end, kb.end); c != 0) return c < 0;
    return ka.label < kb.label;
  });
}

// Live translation items: both values of `speaker_identity::record_ordinal` ascending (numeric,
// so "seg:9" before "seg:10").
void sort_live_translation_items(std::vector<core::json::Value>& items);
void sort_live_translation_items(std::deque<core::json::Value>& items);

// Memos of a merge: current merged copies first (as `is_current_merged_copy` decides), then `id`
// ascending (an absent or non-text id reads as the empty text).
void sort_merge_memos(std::vector<core::json::Value>& memos,
                      const std::function<bool(const core::json::Value&)>& is_current_merged_copy);
// The same order as positions into `memos`, for a caller that reads the memos where they are.
std::vector<size_t> merge_memo_order(const std::vector<core::json::Value>& memos,
                                     const std::function<bool(const core::json::Value&)>& is_current_merged_copy);

// Scored cloud-AI candidates: score highest first (signed); equal scores by position ascending.
// `key_of(candidate)` gives {position, score}.
template <class Candidate, class KeyOf>
void sort_scored_candidates(std::vector<Candidate>& candidates, KeyOf key_of) {
  std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate& a, const Candidate& b) {
    const std::pair<uint64_t, int64_t> ka = key_of(a), kb = key_of(b);
    if (ka.second != kb.second) return ka.second > kb.second;
    return ka.first < kb.first;
  });
}

// Local speech server candidates: with a remembered kind, candidates of that kind first and the
// others after, each group in incoming order; without one the order is unchanged.
template <class Candidate, class KindOf>
void order_by_remembered_kind(std::vector<Candidate>& candidates, std::optional<uint8_t> remembered,
                              KindOf kind_of) {
  if (!remembered) return;
  std::stable_partition(candidates.begin(), candidates.end(),
                        [&](const Candidate& c) { return static_cast<uint8_t>(kind_of(c)) == *remembered; });
}

// Entry names of the orphan sweep, ascending.
void sort_orphan_names(std::vector<std::string>& names);

}  // namespace record_orderings

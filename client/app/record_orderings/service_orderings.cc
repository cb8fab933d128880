/*
 * Sorts JSON service records by keys that may be absent, so a missing or mistyped member gets a
 * defined place instead of an error. The journal and memo sorts take the keys once per record,
 * sort a list of positions and then move the records into that order. Those keys hold views into
 * the records, so sorting has to be finished before the first record is moved. The crash and live
 * translation sorts read their keys inside the comparator instead.
 */
#include "record_orderings/service_orderings.h"

#include <string_view>

#include "core/time.h"
#include "speaker_identity/record_ordinal.h"

namespace record_orderings {

namespace json = core::json;

namespace {

// Absent keys sort before present ones.
template <class T>
std::strong_ordering absent_first(const std::optional<T>& a, const std::optional<T>& b) {
  if (a.has_value() != b.has_value())
    return a.has_value() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Two absent keys tie, so the next key decides, or the stable sort keeps the incoming order.
  if (!a) return std::strong_ordering::equal;
  return *a <=> *b;
}

std::optional<std::string_view> text_member(const json::Value& v, std::string_view key) {
  return json::as_string(json::member(v, key));
}

std::optional<core::SysNanos> instant_of(const json::Value& event) {
  auto at = text_member(event, "at");
  if (!at) return std::nullopt;
  auto parsed = core::parse_rfc3339(*at);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace

void sort_crash_candidates(std::vector<json::Value>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const json::Value& a, const json::Value& b) {
    return absent_first(text_member(a, "capture_time"), text_member(b, "capture_time")) < 0;
  });
}

bool journal_event_before(const JournalEventKey& a, const JournalEventKey& b) {
  // A later key counts only when the earlier ones tie: with equal `at` and `run_id`, an event
  // without `seq` comes before 2, and 2 before 10.
  if (auto c = absent_first(a.at, b.at); c != 0) return c < 0;
  if (auto c = absent_first(a.run_id, b.run_id); c != 0) return c < 0;
  return absent_first(a.seq, b.seq) < 0;
}

void sort_journal_events(std::vector<json::Value>& events) {
  std::vector<JournalEventKey> keys;
  keys.reserve(events.size());
  for (const json::Value& e : events)
    keys.push_back({instant_of(e), text_member(e, "run_id"), json::as_unsigned(json::member(e, "seq"))});
  std::vector<size_t> order(events.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return journal_event_before(keys[a], keys[b]); });
  std::vector<json::Value> sorted;
  sorted.reserve(events.size());
  // From the first move on, the `run_id` views in `keys` may point at text that has gone, so
  // `keys` must not be read any more.
  for (size_t i : order) sorted.push_back(std::move(events[i]));
  events = std::move(sorted);
}

namespace {
template <class Items>
void sort_by_record_ordinal(Items& items) {
  std::stable_sort(items.begin(), items.end(), [](const json::Value& a, const json::Value& b) {
    return speaker_identity::record_ordinal(a) < speaker_identity::record_ordinal(b);
  });
}
}  // namespace

void sort_live_translation_items(std::vector<json::Value>& items) { sort_by_record_ordinal(items); }
void sort_live_translation_items(std::deque<json::Value>& items) { sort_by_record_ordinal(items); }

std::vector<size_t> merge_memo_order(const std::vector<json::Value>& memos,
                                     const std::function<bool(const json::Value&)>& is_current_merged_copy) {
  std::vector<std::pair<bool, std::string_view>> keys;
  keys.reserve(memos.size());
  for (const json::Value& m : memos)
    keys.emplace_back(is_current_merged_copy(m), text_member(m, "id").value_or(std::string_view()));
  std::vector<size_t> order(memos.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // When just one of the two is a current merged copy, `a` goes first exactly if it is that one.
    if (keys[a].first != keys[b].first) return keys[a].first;
    return keys[a].second < keys[b].second;
  });
  return order;
}

void sort_merge_memos(std::vector<json::Value>& memos,
                      const std::function<bool(const json::Value&)>& is_current_merged_copy) {
  std::vector<json::Value> sorted;
  sorted.reserve(memos.size());
  // The positions are complete before the loop body runs, so the predicate and the id views don't
  // meet a memo that has been moved from.
  for (size_t index : merge_memo_order(memos, is_current_merged_copy)) sorted.push_back(std::move(memos[index]));
  memos = std::move(sorted);
}

void sort_orphan_names(std::vector<std::string>& names) { std::sort(names.begin(), names.end()); }

}  // namespace record_orderings

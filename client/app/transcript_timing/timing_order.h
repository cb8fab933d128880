#pragma once
// Ascending orders of timed entries. Entries with two times and a text take
// record_orderings::sort_timed_turns; this is the one-time form.
#include <algorithm>
#include <compare>
#include <string_view>
#include <vector>

namespace transcript_timing {

// By the time in the IEEE 754 total order (so -0 before +0), then the text in byte order; equal
// entries keep their order. `key_of(entry)` gives {time, text}.
struct TimedTextKey {
  double at = 0;
  std::string_view text;
};
template <class Entry, class KeyOf>
void sort_by_time_then_text(std::vector<Entry>& entries, KeyOf key_of) {
  std::stable_sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const TimedTextKey ka = key_of(a), kb = key_of(b);
    if (auto c = std::strong_order(ka.at, kb.at); c != 0) return c < 0;
    return ka.text < kb.text;
  });
}

}  // namespace transcript_timing

/*
 * Feeds small hand-written inputs to each ordering and compares the resulting sequence. The JSON
 * records carry a tag `t` that the orderings don't use as a key, so the expected lists also show
 * where ties and unusable keys end up. The sorts work in place, so the table-driven tests copy
 * each input out of its constant table first.
 */
#include "record_orderings/service_orderings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "testing/json.h"

namespace record_orderings {
namespace {

using core::json::Value;
using Strings = std::vector<std::string>;
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Value> list(std::string_view text) { return vtest::json(text).get<std::vector<Value>>(); }
// `at` throws for a record without a tag, so a mistyped case fails the test instead of yielding a
// shorter list.
Strings tags(const std::vector<Value>& values) {
  Strings out;
  for (const auto& v : values) out.push_back(v.at("t").get<std::string>());
  return out;
}

TEST(CrashCandidateOrder, ByCaptureTimeTextWithMissingFirst) {
  struct Case {
    const char* candidates;
    Strings expected;
  };
  const Case cases[] = {
      // text order, not instant order: 09:00+00:00 is later than 10:00+02:00 but sorts first
      {R"([{"t":"b","capture_time":"2025-01-01T10:00:00+02:00"},{"t":"a","capture_time":"2025-01-01T09:00:00+00:00"}])",
       {"a", "b"}},
      {R"([{"t":"x","capture_time":"2025"},{"t":"none"},{"t":"num","capture_time":5}])",
       {"none", "num", "x"}},
      {R"([{"t":"long","capture_time":"2025-01"},{"t":"prefix","capture_time":"2025"}])", {"prefix", "long"}},
      {R"([{"t":"1","capture_time":"a"},{"t":"2","capture_time":"a"}])", {"1", "2"}},
  };
  for (const auto& c : cases) {
    auto v = list(c.candidates);
    sort_crash_candidates(v);
    EXPECT_EQ(tags(v), c.expected) << c.candidates;
  }
}

TEST(DownloadSourceOrder, FastestFirstAndUnmeasuredLast) {
  struct Case {
    Strings sources;
    std::map<std::string, double> throughput;
    Strings expected;
  };
  // In the first case `b` has no measurement and goes last. In the third a measured 0 still counts
  // as a measurement, and the tied fives keep their order. In the last the total order puts NaN
  // above infinity and 0.0 above -0.0, so highest first gives d, c, b, a.
  const Case cases[] = {
      {{"a", "b", "c"}, {{"a", 10}, {"c", 30}}, {"c", "a", "b"}},
      {{"x", "y", "z"}, {}, {"x", "y", "z"}},
      {{"a", "b", "c"}, {{"a", 5}, {"b", 5}, {"c", 0}}, {"a", "b", "c"}},
      {{"a", "b", "c", "d"}, {{"a", -0.0}, {"b", 0.0}, {"c", kInf}, {"d", kNaN}}, {"d", "c", "b", "a"}},
  };
  for (const auto& c : cases) {
    auto v = c.sources;
    sort_download_sources(v, c.throughput);
    EXPECT_EQ(v, c.expected);
  }
}

TEST(JournalEventOrder, ByInstantThenRunIdThenSeq) {
  struct Case {
    const char* events;
    Strings expected;
  };
  // A `seq` of -1 is not an unsigned integer, so it counts as absent: `sneg` ties with `snone` and
  // both stay in incoming order before 2 and 10. Likewise "yesterday" is no instant and ties with
  // the event that has no `at`.
  const Case cases[] = {
      // the same instant written with two offsets: equal on `at`, then run_id decides
      {R"([{"t":"b","at":"2025-01-01T12:00:00+02:00","run_id":"r2"},{"t":"a","at":"2025-01-01T10:00:00Z","run_id":"r1"}])",
       {"a", "b"}},
      {R"([{"t":"s2","at":"2025-01-01T10:00:00Z","run_id":"r","seq":2},
           {"t":"s10","at":"2025-01-01T10:00:00Z","run_id":"r","seq":10},
           {"t":"snone","at":"2025-01-01T10:00:00Z","run_id":"r"},
           {"t":"sneg","at":"2025-01-01T10:00:00Z","run_id":"r","seq":-1}])",
       {"snone", "sneg", "s2", "s10"}},
      {R"([{"t":"late","at":"2025-01-01T10:00:01Z"},{"t":"bad","at":"yesterday"},{"t":"none"},{"t":"early","at":"2025-01-01T10:00:00Z"}])",
       {"bad", "none", "early", "late"}},
      {R"([{"t":"r","at":"2025-01-01T10:00:00Z","run_id":"r"},{"t":"norun","at":"2025-01-01T10:00:00Z"}])",
       {"norun", "r"}},
  };
  for (const auto& c : cases) {
    auto v = list(c.events);
    sort_journal_events(v);
    EXPECT_EQ(tags(v), c.expected) << c.events;
  }
}

TEST(MemoryHitSelection, SixBestByScoreComeBackInOrderKeyOrder) {
  using Hit = std::pair<uint64_t, double>;
  auto key = [](const Hit& h) { return h; };
  struct Case {
    std::vector<Hit> hits;
    std::vector<uint64_t> expected_keys;
  };
  // The first case has seven hits, so the one scored 0.1 (key 1) is cut and the rest return by
  // key. In the second, keys 8 and 6 tie at 0.2 for the sixth place and 6 takes it. Two hits are
  // below the limit, so the NaN score drops nothing and only the key order shows.
  const Case cases[] = {
      {{{7, 0.9}, {1, 0.1}, {3, 0.5}, {2, 0.8}, {9, 0.7}, {4, 0.6}, {5, 0.95}}, {2, 3, 4, 5, 7, 9}},
      // equal scores for the last place: the lower order key wins
      {{{1, 0.9}, {2, 0.9}, {3, 0.9}, {4, 0.9}, {5, 0.9}, {8, 0.2}, {6, 0.2}}, {1, 2, 3, 4, 5, 6}},
      {{{3, 0.1}, {1, kNaN}}, {1, 3}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto hits = c.hits;
    select_memory_hits(hits, key);
    std::vector<uint64_t> keys;
    for (const auto& h : hits) keys.push_back(h.first);
    EXPECT_EQ(keys, c.expected_keys);
  }
}

TEST(SpeakerAmountOrder, LargestFirstThenLabel) {
  struct Case {
    std::vector<std::pair<std::string, double>> amounts;
    Strings expected;
  };
  const Case cases[] = {
      {{{"A", 2.5}, {"B", 4.0}, {"C", 4.0}}, {"B", "C", "A"}},
      {{{"C", 4.0}, {"B", 4.0}}, {"B", "C"}},
      {{{"z", -0.0}, {"a", 0.0}}, {"a", "z"}},
  };
  for (const auto& c : cases) {
    auto v = c.amounts;
    sort_speaker_amounts(v);
    Strings labels;
    for (const auto& [l, a] : v) labels.push_back(l);
    EXPECT_EQ(labels, c.expected);
  }
}

TEST(TimedTurnOrder, StartThenEndThenLabel) {
  struct Turn {
    std::string label;
    double start, end;
  };
  auto key = [](const Turn& t) { return TimedTurnKey{t.label, t.start, t.end}; };
  // `E` precedes `D` because -0.0 sorts before 0 as a start. Of the turns starting at 1, `C` ends
  // first at 2, while `A` and `B` tie on both times and fall back to the label.
  std::vector<Turn> turns{{"B", 1, 3}, {"A", 1, 3}, {"C", 1, 2}, {"D", 0, 9}, {"E", -0.0, 9}};
  sort_timed_turns(turns, key);
  Strings labels;
  for (const auto& t : turns) labels.push_back(t.label);
  EXPECT_EQ(labels, (Strings{"E", "D", "C", "A", "B"}));
}

TEST(LiveTranslationItemOrder, NumericBySourceThenOrdinal) {
  struct Case {
    const char* items;
    Strings expected;
  };
  // As text "seg:10" would come before "seg:9", so the first case fails if the ordinals are
  // compared as strings. In the second the source decides before the ordinal: source 1 with
  // ordinal 5 precedes source 2 with ordinal 1.
  const Case cases[] = {
      {R"([{"t":"10","source_id":2,"id":"seg:10"},{"t":"9","source_id":2,"id":"seg:9"}])", {"9", "10"}},
      {R"([{"t":"s2","source_id":2,"id":"seg:1"},{"t":"s1","source_id":1,"id":"seg:5"},{"t":"bad","id":"x"}])",
       {"bad", "s1", "s2"}},
  };
  for (const auto& c : cases) {
    auto v = list(c.items);
    sort_live_translation_items(v);
    EXPECT_EQ(tags(v), c.expected) << c.items;
  }
}

TEST(MergeMemoOrder, CurrentMergedCopiesFirstThenId) {
  // A memo that says it is merged but whose snapshot no longer matches is an ordinary memo.
  auto v = list(R"([{"id":"c","t":"c"},{"id":"b","merged":true,"current":false,"t":"stale"},
                    {"id":"z","merged":true,"current":true,"t":"z"},{"t":"noid"},{"id":"a","t":"a"}])");
  // Only `z` passes the predicate, so it leads although its id is the highest. The rest go by id:
  // the empty text of `noid`, then "a", "b" (tagged `stale`) and "c".
  sort_merge_memos(v, [](const Value& m) { return core::json::member(m, "current") == true; });
  EXPECT_EQ(tags(v), (Strings{"z", "noid", "a", "stale", "c"}));
}

TEST(ScoredCandidateOrder, HighestScoreFirstThenPosition) {
  using C = std::pair<uint64_t, int64_t>;
  // Scores compare as signed numbers, so -1 ranks above -5; positions 1 and 2 tie at score 3 and
  // stay ascending.
  std::vector<C> v{{0, -5}, {1, 3}, {2, 3}, {3, 10}, {4, -1}};
  sort_scored_candidates(v, [](const C& c) { return c; });
  EXPECT_EQ(v, (std::vector<C>{{3, 10}, {1, 3}, {2, 3}, {4, -1}, {0, -5}}));
}

TEST(RememberedKindOrder, RememberedKindFirstOthersAfterEachInIncomingOrder) {
  struct Case {
    std::vector<std::pair<char, int>> candidates;
    std::optional<uint8_t> remembered;
    std::vector<std::pair<char, int>> expected;
  };
  // The numbers only tell equal kinds apart: both `k` entries move to the front with 1 still
  // before 3. A remembered kind that no candidate has leaves the order as it was.
  const Case cases[] = {
      {{{'x', 0}, {'k', 1}, {'y', 2}, {'k', 3}}, 'k', {{'k', 1}, {'k', 3}, {'x', 0}, {'y', 2}}},
      {{{'x', 0}, {'k', 1}}, std::nullopt, {{'x', 0}, {'k', 1}}},
      {{{'x', 0}, {'y', 1}}, 'k', {{'x', 0}, {'y', 1}}},
  };
  for (const auto& c : cases) {
    auto v = c.candidates;
    order_by_remembered_kind(v, c.remembered, [](const auto& p) { return static_cast<uint8_t>(p.first); });
    EXPECT_EQ(v, c.expected);
  }
}

TEST(OrphanNameOrder, AscendingBytes) {
  // Bytes compare as unsigned values: "B" (0x42) comes before "a" (0x61), and the byte 0xC3 comes
  // after the "b" of "ab".
  Strings v{"b", "a\xC3\xA9", "a", "B", "ab"};
  sort_orphan_names(v);
  EXPECT_EQ(v, (Strings{"B", "a", "ab", "a\xC3\xA9", "b"}));
}

}  // namespace
}  // namespace record_orderings

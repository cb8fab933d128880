/*
 * Checks the reading of transcript lines and citations, the fixed sort orders used for summaries,
 * and the nesting of summary scopes. Parsing yields segment numbers, and points are sorted by
 * looking up the start times of the segments they cite. The scope test covers shared state: the
 * current context and the permission for local requests, both of which follow the innermost live
 * scope.
 */
#include "summary_generation/source_lines.h"
#include "summary_generation/summary_orderings.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace summary_generation {
namespace {

using core::json::Value;

// The marker needs digits, a closing bracket and a space after it. A plus sign before the digits
// is accepted, a minus is not. The largest 64-bit number is read, and one that overflows refuses
// the line. The speaker ends at the first colon, so "A: b: c" keeps "b: c" as text.
TEST(SourceLines, ParseSourceLine) {
  struct Case {
    const char* line;
    std::optional<SourceLine> want;
  } cases[] = {
      {"[S12] Speaker 1: Hello", SourceLine{12, "Speaker 1", "Hello"}},
      {"[S12] Hello", SourceLine{12, "", "Hello"}},
      {"[S12]Hello", std::nullopt},
      {"[S] Hello", std::nullopt},
      {"[S+7] A: b", SourceLine{7, "A", "b"}},
      {"[S+] A: b", std::nullopt},
      {"[S-7] A: b", std::nullopt},
      {"[S99999999999999999999] A: b", std::nullopt},
      {"[S18446744073709551615] x", SourceLine{18446744073709551615ULL, "", "x"}},
      {"[S1] A: b: c", SourceLine{1, "A", "b: c"}},
      {"[S1]  Ann :  ", SourceLine{1, "Ann", ""}},
      {"[", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_source_line(c.line), c.want) << c.line;
}

TEST(SourceLines, CitationNumbersKeepOrderAndDuplicates) {
  EXPECT_EQ(citation_numbers("a [S2] b [S2] c [S10]"), (std::vector<uint64_t>{2, 2, 10}));
  // A full-width digit and an overflowing number are skipped, and reading goes on to the next
  // citation.
  EXPECT_EQ(citation_numbers("[S１] [S99999999999999999999] [S3]"), (std::vector<uint64_t>{3}));
}

TEST(SummaryOrderings, RequiredNamesAndFacts) {
  std::vector<std::string> names{"title", "sections", "key_points"};
  sort_required_names(names);
  EXPECT_EQ(names, (std::vector<std::string>{"key_points", "sections", "title"}));

  std::vector<std::string> facts{"quote:yes", "other", "number:12", "name:Ann", "numbers", "num:"};
  auto copy = facts;
  sort_facts(copy, {});
  // Facts rank by prefix: number, name, quote, then the rest in their input order. "numbers" has
  // no colon and "num:" is no known prefix, so both fall into the rest.
  EXPECT_EQ(copy, (std::vector<std::string>{"number:12", "name:Ann", "quote:yes", "other", "numbers", "num:"}));
  copy = facts;
  // A fact in the given set goes behind all the others, even with the highest-ranking prefix.
  sort_facts(copy, {"number:12"});
  EXPECT_EQ(copy.back(), "number:12");
}

TEST(SummaryOrderings, PointsByFirstCitedStart) {
  // A negative or infinite start is unusable, while negative zero counts as an ordinary start at
  // zero.
  SegmentStarts starts{{4, 30.0}, {2, 12.5}, {6, -1.0}, {8, std::numeric_limits<double>::infinity()}, {9, -0.0}};
  std::vector<Value> points{Value::parse(R"({"n":"missing","source_ids":[77]})"),
                            Value::parse(R"({"n":"a","source_ids":[4,2]})"),
                            Value::parse(R"({"n":"bad","source_ids":[6,8]})"),
                            Value::parse(R"({"n":"zero","source_ids":[9, 4.0]})"),
                            Value::parse(R"({"n":"b","source_ids":[4]})")};
  EXPECT_FALSE(first_cited_start(points[2], starts).has_value());
  sort_points_by_first_cited(points, starts);
  std::vector<std::string> order;
  for (const auto& p : points) order.push_back(p["n"]);
  // Points without a usable start go last and keep their input order, so "missing" stays ahead of
  // "bad", whose two citations lead to -1 and infinity.
  EXPECT_EQ(order, (std::vector<std::string>{"zero", "a", "b", "missing", "bad"}));
}

TEST(SummaryOrderings, SegmentNumbers) {
  std::vector<Value> v{3, "a", 1, 3, -1};
  sort_segment_numbers(v);
  // Strings come before numbers, and duplicates are kept.
  EXPECT_EQ(Value(v).dump(), R"(["a",-1,1,3,3])");
}

// With no scope there is no context and requests are refused. Leaving the inner block must bring
// back the outer scope's context and permission, not clear them.
TEST(SummaryScopeTest, NestedScopesRestoreWhatTheyReplaced) {
  EXPECT_EQ(current_summary_context(), nullptr);
  EXPECT_FALSE(local_request_permitted("http://127.0.0.1:1"));
  {
    auto outer = SummaryScope::enter({.context_tokens = 4096}, [](std::string_view) { return true; });
    {
      auto inner = SummaryScope::enter({.context_tokens = 8}, [](std::string_view) { return false; });
      EXPECT_EQ(current_summary_context()->context_tokens, 8u);
      EXPECT_FALSE(local_request_permitted("x"));
    }
    EXPECT_EQ(current_summary_context()->context_tokens, 4096u);
    EXPECT_TRUE(local_request_permitted("x"));
  }
  EXPECT_EQ(current_summary_context(), nullptr);
  EXPECT_FALSE(local_request_permitted("x"));
}

}  // namespace
}  // namespace summary_generation

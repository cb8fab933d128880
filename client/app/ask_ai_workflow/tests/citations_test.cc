/*
 * Checks validate_citations with a table of answers run through one loop, comparing the cleaned
 * text, the accepted ids and the count of refused tokens. A separate test pins the length of the
 * marker pattern.
 */
#include "ask_ai_workflow/citations.h"

#include <gtest/gtest.h>

#include "core/unicode.h"

namespace ask_ai_workflow {
namespace {

using Ids = std::set<std::string>;
using List = std::vector<std::string>;

// Counts characters rather than bytes. An edit that changes the pattern's length must update this
// number; one that keeps the length is left to the table below.
TEST(Citations, MarkerPatternIsTheTokenGroupInEightFrames) {
  EXPECT_EQ(core::unicode::scalar_count(citation_marker_pattern()), 556u);
}

TEST(Citations, MarkersRemovedAndSuppliedIdsKept) {
  const Ids s12{"s1", "s2"};
  struct Case {
    std::string in;
    Ids allowed;
    std::string out;
    List citations;
    // Removal and acceptance are separate: with only s1 allowed, "[s1][s2]" loses both markers and
    // counts 1 here. The unclosed "[s3" counts too, although s3 is allowed. Without brackets,
    // "S123" is a marker but "S12" stays in the text.
    size_t unparsed;
  } cases[] = {
      {"Revenue grew [s1][s2].", s12, "Revenue grew.", {"s1", "s2"}, 0},
      {"Revenue grew [s1][s2].", {"s1"}, "Revenue grew.", {"s1"}, 1},
      {"Costs [S1, S2] rose", s12, "Costs rose", {"s1", "s2"}, 0},
      {"Costs [s1；s2] rose", s12, "Costs rose", {"s1", "s2"}, 0},
      {"Costs [s1 & s2] rose", s12, "Costs rose", {"s1", "s2"}, 0},
      {"Costs [^s1] rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs [[s1]] rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs ([s1]) rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs (s1) rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs （s1） rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs ［s1］ rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs 【s1】 rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs \\[s1\\] rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs `[s1]` rose", s12, "Costs rose", {"s1"}, 0},
      {"Costs rose [s3", {"s3"}, "Costs rose", {}, 1},
      {"See S123 here", {"s123"}, "See here", {"s123"}, 0},
      {"See S12 here", s12, "See S12 here", {}, 0},
      {"- [s1]\nnext", s12, "next", {"s1"}, 0},
      {"1. [s1].\nnext", s12, "next", {"s1"}, 0},
      {"Total: 5 [s1]", s12, "Total: 5", {"s1"}, 0},
      {"A [s1], [s2], B", s12, "A, B", {"s1", "s2"}, 0},
      {"Kept [s1]\r\nline two\r\n", s12, "Kept\r\nline two\r\n", {"s1"}, 0},
      {"One [s2]. Two [s1]. Again [s2].", s12, "One. Two. Again.", {"s2", "s1"}, 0},
      {"Not given [s9] here", s12, "Not given here", {}, 1},
      {"No ids [s1][s2] allowed", {}, "No ids allowed", {}, 2},
  };
  for (const auto& c : cases) {
    const auto r = validate_citations(c.in, c.allowed);
    // The input is printed with a failure, since the cases share these lines; EXPECT lets the
    // remaining cases run.
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.citations, c.citations) << c.in;
    EXPECT_EQ(r.unparsed_token_count, c.unparsed) << c.in;
  }
}

}  // namespace
}  // namespace ask_ai_workflow

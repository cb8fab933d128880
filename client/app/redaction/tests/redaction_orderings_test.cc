/*
 * Fixes the sort order of findings, protected spans and manual edits. Small JSON records carry a
 * tag "t", and the tags joined after sorting show the order in one string.
 */
#include "redaction/redaction_orderings.h"

#include <gtest/gtest.h>

namespace redaction {
namespace {

using core::json::Value;

std::string tags(const std::vector<Value>& v) {
  std::string s;
  for (const auto& x : v) s += x["t"].get<std::string>() + " ";
  return s;
}

std::vector<Value> parse_all(std::initializer_list<const char*> texts) {
  std::vector<Value> v;
  for (auto t : texts) v.push_back(Value::parse(t));
  return v;
}

TEST(RedactionOrderings, Findings) {
  // At the equal start of 10 the shorter range goes first. The fractional start comes before -4,
  // so the raw numbers are not what is compared.
  auto f = parse_all({R"({"t":"a","start":10,"end":20})", R"({"t":"b","start":10,"end":15})",
                      R"({"t":"c","start":2,"end":30})", R"({"t":"neg","start":-4,"end":40})",
                      R"({"t":"frac","start":0.5,"end":1})"});
  sort_findings(f);
  EXPECT_EQ(tags(f), "frac neg c b a ");
}

TEST(RedactionOrderings, FindingsAcrossSurfaces) {
  // The surface outranks the start: t9 starts at 0 but follows s2, and the record without a
  // surface leads.
  auto f = parse_all({R"({"t":"s2","surface":"summary","start":1})", R"({"t":"t9","surface":"transcript","start":0})",
                      R"({"t":"s1","surface":"summary","start":0,"end":900})", R"({"t":"none","start":99})"});
  sort_findings_across_surfaces(f);
  EXPECT_EQ(tags(f), "none s1 s2 t9 ");
}

TEST(RedactionOrderings, ProtectedSpans) {
  // Longest first; among the three of length 10 the absent id leads, then a before b, although b
  // starts earlier.
  auto s = parse_all({R"({"t":"b","start":0,"end":10,"id":"b"})", R"({"t":"a","start":5,"end":15,"id":"a"})",
                      R"({"t":"short","start":20,"end":22})", R"({"t":"noid","start":30,"end":40})"});
  sort_protected_spans(s);
  EXPECT_EQ(tags(s), "noid a b short ");
}

TEST(RedactionOrderings, ManualEditsAbsentFirstAtEachStep) {
  // Three records lack output_start and lead, ordered by output_end: absent, 3, 5. Then y, without
  // an end, precedes x.
  auto e = parse_all({R"({"t":"x","output_start":1,"output_end":2})", R"({"t":"n2","output_end":5})",
                      R"({"t":"n0"})", R"({"t":"n1","output_end":3})", R"({"t":"y","output_start":1})"});
  sort_manual_edits(e);
  EXPECT_EQ(tags(e), "n0 n1 n2 y x ");
}

}  // namespace
}  // namespace redaction

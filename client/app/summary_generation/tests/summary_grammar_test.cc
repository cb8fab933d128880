/*
 * Checks the conversion of a JSON schema into grammar rules that limit what a model may write. The
 * compact summary schema is converted whole and compared with a golden file or searched for single
 * rules, while small schemas go straight to the node converter. Rules are named by path: a child
 * adds its index to its parent's name and is written before it, so root-0-0 belongs to root-0.
 */
#include "summary_generation/summary_grammar.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace summary_generation {
namespace {

using core::json::Value;

// A missing file reads as an empty string, so it shows up as a failed comparison and not as a file
// error.
std::string golden(const char* name) {
  std::ifstream in(std::string(SUMMARY_GOLDEN_DIR) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string grammar_of(const Value& schema) {
  auto g = grammar_from_schema(schema);
  EXPECT_TRUE(g) << (g ? "" : g.error().message);
  return g.value_or("");
}

TEST(SummaryGrammar, TheWorkedExampleByteForByte) {
  auto text = grammar_of(compact_summary_schema(2, {7, 3, 5}, 6));
  EXPECT_EQ(text, golden("compact_summary_grammar.gbnf"));
}

// A list is one element plus repeats, so its upper bound is one less than the limit: one section
// gives {0,0} and twelve points give {0,11}. The points list is also optional as a whole and may
// be empty; the section list may not.
TEST(SummaryGrammar, BoundsFollowSectionCountPointsLimitAndIds) {
  auto text = grammar_of(compact_summary_schema(1, {42}, 12));
  EXPECT_NE(text.find("root-0 ::= \"[\" ws root-0-0 (ws \",\" ws root-0-0){0,0} ws \"]\"\n"), std::string::npos);
  EXPECT_NE(text.find("root-0-0-1 ::= \"[\" ws (root-0-0-1-0 (ws \",\" ws root-0-0-1-0){0,11})? ws \"]\"\n"),
            std::string::npos);
  EXPECT_NE(text.find("root-0-0-1-0-0-0 ::= \"42\"\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("root-1 ws \"}\"\n"));
}

// Negative or fractional length limits are ignored and leave the string unbounded. Three minimum
// items become one element and {2,} more. An object writes its required properties in the order a,
// b although "required" lists b first, and leaves out the optional c.
TEST(SummaryGrammar, NodeConversionTable) {
  struct Case {
    const char* schema;
    const char* rules;
  };
  const Case cases[] = {
      {R"({"type":"string"})", "n ::= \"\\\"\" json-char{0,} \"\\\"\"\n"},
      {R"({"type":"string","minLength":-1,"maxLength":2.5})", "n ::= \"\\\"\" json-char{0,} \"\\\"\"\n"},
      {R"({"type":"boolean"})", "n ::= \"true\" | \"false\"\n"},
      {R"({"const":"a\"b","type":"string"})", "n ::= \"\\\"a\\\\\\\"b\\\"\"\n"},
      {R"({"enum":[1,"x",null]})", "n ::= \"1\" | \"\\\"x\\\"\" | \"null\"\n"},
      {R"({"type":"array","items":[{"const":1},{"const":2}]})",
       "n-0 ::= \"1\"\nn-1 ::= \"2\"\nn ::= \"[\" ws n-0 ws \",\" ws n-1 ws \"]\"\n"},
      {R"({"type":"array","items":{"const":1},"minItems":3})",
       "n-0 ::= \"1\"\nn ::= \"[\" ws n-0 (ws \",\" ws n-0){2,} ws \"]\"\n"},
      {R"({"type":"object","required":["b","a"],"properties":{"a":{"const":1},"b":{"const":2},"c":{"const":3}}})",
       "n-0 ::= \"1\"\nn-1 ::= \"2\"\nn ::= \"{\" ws \"\\\"a\\\"\" ws \":\" ws n-0 ws \",\" ws \"\\\"b\\\"\" ws \":\" ws "
       "n-1 ws \"}\"\n"},
  };
  for (const auto& c : cases) {
    std::string out;
    auto st = json_schema_to_grammar(core::json::parse(c.schema).value(), "n", out);
    ASSERT_TRUE(st) << c.schema;
    EXPECT_EQ(out, c.rules) << c.schema;
  }
}

// A node the converter does not know is refused, not turned into a looser rule. That includes an
// object without its property lists and a required name that is not a string.
TEST(SummaryGrammar, UnknownNodesAreAnInternalError) {
  for (const char* schema : {R"({"type":"integer"})", R"({})", R"({"type":"object"})",
                             R"({"type":"object","required":[1]})"}) {
    std::string out;
    auto st = json_schema_to_grammar(core::json::parse(schema).value(), "n", out);
    ASSERT_FALSE(st) << schema;
    EXPECT_EQ(st.error().message, "Unexpected compact summary schema field");
  }
}

}  // namespace
}  // namespace summary_generation

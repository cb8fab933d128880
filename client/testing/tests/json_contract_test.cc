/*
 * Checks JSON values against one declared contract and compares the complete list of reported
 * problems, texts and order included. A single table drives the test, so a new rule needs an entry
 * in the contract and rows for values that match and values that depart.
 */
#include "testing/json_contract.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace {

// Each case: a declared entry, a value and the departures expected (empty: it matches).
TEST(JsonContract, AValueDepartsWhereItsDeclarationSays) {
  // "e" covers plain types, alternatives, an enum, a nullable reference into "shapes" and an
  // optional member; "bad" is malformed on purpose, to show that the declaration itself gets
  // reported.
  const vtest::JsonContract c(vtest::json(R"({
    "events": {
      "e": {"object": {"id": "string", "size": "integer|null", "state": {"enum": ["a", "b"]},
                       "file": {"ref": "file", "nullable": true}, "list": {"array": "number"}},
            "optional": ["list"]},
      "none": "null",
      "byDevice": {"map": {"object": {"count": "integer"}}},
      "bad": {"oops": 1},
      "said": {"words": {"ready": "status.ready", "queued": "status.queued"}},
      "share": {"object": {"percent": {"scale": "percent", "nullable": true}, "fraction": {"scale": "fraction"}}}
    },
    "shapes": {"file": {"object": {"name": "string"}}}
  })"));
  struct Case {
    const char* entry;
    const char* value;
    std::vector<std::string> problems;
  };
  // Problems come in alphabetical order of the members, not in declared order: "fraction" is
  // reported before "percent" although it is declared second. Paths start at $; object members
  // follow a dot, while array indexes and map keys stand in brackets, as in $.list[1] and
  // $[d1].count. An undeclared member such as "extra" is no problem, and neither is leaving out
  // "list", but a missing "id" is. The scales differ at the same magnitude: 1 passes as both
  // percent and fraction, 0.5 fails as a percent and 42 fails as a fraction.
  const std::vector<Case> cases = {
      {"e", R"({"id": "x", "size": null, "state": "a", "file": null, "extra": 1})", {}},
      {"e", R"({"id": "x", "size": 3, "state": "b", "file": {"name": "n"}, "list": [1, 2.5]})", {}},
      {"e", R"({"size": 3, "state": "a", "file": null})", {"$: no member \"id\""}},
      {"e", R"({"id": 1, "size": 2.5, "state": "a", "file": null})", {"$.id: 1 is not string", "$.size: 2.5 is not integer|null"}},
      {"e", R"({"id": "x", "size": 1, "state": "c", "file": {}})",
       {"$.file: no member \"name\"", "$.state: \"c\" is not one of [\"a\",\"b\"]"}},
      {"e", R"({"id": "x", "size": 1, "state": "a", "file": null, "list": [1, "2"]})", {"$.list[1]: \"2\" is not number"}},
      {"e", R"([])", {"$: [] is not an object"}},
      {"none", "null", {}},
      {"byDevice", R"({"d1": {"count": 1}, "d2": {"count": 2}})", {}},
      {"byDevice", R"({"d1": {"count": "1"}})", {"$[d1].count: \"1\" is not integer"}},
      {"none", "{}", {"$: {} is not null"}},
      {"bad", "{}", {"$: malformed shape {\"oops\":1}"}},
      {"missing", "{}", {"events has no entry \"missing\""}},
      {"said", R"("queued")", {}},
      {"said", R"("waiting")", {"$: \"waiting\" is not one of the texts with words {\"queued\":\"status.queued\",\"ready\":\"status.ready\"}"}},
      {"share", R"({"percent": 1, "fraction": 0.01})", {}},
      {"share", R"({"percent": null, "fraction": 1})", {}},
      {"share", R"({"percent": 0.5, "fraction": 42})",
       {"$.fraction: 42 is not a fraction from 0 to 1", "$.percent: 0.5 is not a whole percent from 0 to 100"}},
  };
  // The entry and value are printed on a mismatch, since all rows share this one check.
  for (const Case& k : cases)
    EXPECT_EQ(c.check("events", k.entry, vtest::json(k.value)), k.problems) << k.entry << " " << k.value;
}

}  // namespace

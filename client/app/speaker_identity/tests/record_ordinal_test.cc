/*
 * Checks record_ordinal against one table of JSON records and expected pairs, naming the record
 * when a case fails.
 */
#include "speaker_identity/record_ordinal.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace speaker_identity {
namespace {

TEST(RecordOrdinal, ReadsSourceIdAndTheNumberAfterTheLastColon) {
  struct Case {
    const char* record;
    uint64_t source, ordinal;
  };
  // The two 20-digit ids lie on either side of the 64-bit limit and pin the overflow test. 1.0
  // shows that a number written as a fraction is no unsigned source, and "007" that leading zeros
  // are accepted.
  const Case cases[] = {
      {R"({"source_id":2,"id":"seg:10"})", 2, 10},
      {R"({"source_id":2,"id":"a:b:+7"})", 2, 7},
      {R"({"id":"42"})", 0, 42},
      {R"({"id":"seg:"})", 0, 0},
      {R"({"id":"seg:+"})", 0, 0},
      {R"({"id":"seg:++1"})", 0, 0},
      {R"({"id":"seg:-1"})", 0, 0},
      {R"({"id":"seg:1x"})", 0, 0},
      {R"({"id":"seg:18446744073709551615"})", 0, UINT64_MAX},
      {R"({"id":"seg:18446744073709551616"})", 0, 0},
      {R"({"id":12,"source_id":-1})", 0, 0},
      {R"({"source_id":1.0,"id":"s:007"})", 0, 7},
      {R"("not an object")", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(record_ordinal(vtest::json(c.record)), std::make_pair(c.source, c.ordinal)) << c.record;
}

}  // namespace
}  // namespace speaker_identity

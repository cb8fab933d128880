/*
 * Pins down how a transcript segment is cut to five members: the extra words list is dropped, and
 * members a segment lacks come out as null and are not left out.
 */
#include "cloud_index/index_inputs.h"

#include <gtest/gtest.h>

namespace cloud_index {
namespace {

using core::json::Value;

TEST(SegmentProjection, CopiesFiveMembers) {
  auto segments = core::json::parse(R"([{"id":1,"start":0.5,"end":2,"text":"hi","speaker":"A","words":[]},{"text":"x"}])")
                      .value()
                      .get<std::vector<Value>>();
  auto out = segment_projection(segments);
  EXPECT_EQ(core::json::write_compact(Value(out)),
            R"([{"end":2,"id":1,"speaker":"A","start":0.5,"text":"hi"},)"
            R"({"end":null,"id":null,"speaker":null,"start":null,"text":"x"}])");
}

}  // namespace
}  // namespace cloud_index

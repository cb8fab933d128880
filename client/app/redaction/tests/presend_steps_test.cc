/*
 * Checks two small presend steps on plain JSON values: building the outgoing text object, and
 * deciding whether a confirmed occurrence is the one found in a segment.
 */
#include <gtest/gtest.h>

#include "redaction/presend.h"
#include "testing/json.h"

namespace redaction {
namespace {

TEST(SurfaceTextObject, CopiesKeyAndKindAndSetsTheProtectedText) {
  EXPECT_EQ(core::json::write_compact(surface_text_object(vtest::json(R"({"key":"k","kind":"generated","text":"Dana"})"), "Person 1")),
            R"({"key":"k","kind":"generated","text":"Person 1"})");
  // Absent members are written as null, so the result has the same three members either way.
  EXPECT_EQ(core::json::write_compact(surface_text_object(vtest::json("{}"), "x")), R"({"key":null,"kind":null,"text":"x"})");
}

TEST(MatchesSourceOccurrence, EveryMemberMustAgree) {
  const auto segment = vtest::json(R"({"id":12})");
  const std::string good = R"({"segment_id":12,"source_hash":"h","category":"person","start":0,"end":4})";
  // Positions in the surface are made relative by subtracting the last argument: 20 - 20 = 0 and
  // 24 - 20 = 4, which are the stored start and end.
  EXPECT_TRUE(matches_source_occurrence(vtest::json(good), segment, "h", "person", 20, 24, 20));
  // Each case changes one member of the good value. Types count too: the string "12" is not the
  // number 12, 0.0 is not accepted for 0, and a missing end is a mismatch.
  for (const char* other : {R"({"segment_id":13,"source_hash":"h","category":"person","start":0,"end":4})",
                            R"({"segment_id":"12","source_hash":"h","category":"person","start":0,"end":4})",
                            R"({"segment_id":12,"source_hash":"g","category":"person","start":0,"end":4})",
                            R"({"segment_id":12,"source_hash":"h","category":"email","start":0,"end":4})",
                            R"({"segment_id":12,"source_hash":"h","category":"person","start":1,"end":4})",
                            R"({"segment_id":12,"source_hash":"h","category":"person","start":0.0,"end":4})",
                            R"({"segment_id":12,"source_hash":"h","category":"person","start":0})"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(matches_source_occurrence(vtest::json(other), segment, "h", "person", 20, 24, 20));
  }
}

}  // namespace
}  // namespace redaction

/*
 * Parses segments from JSON text and compares the whole line that transcript_line makes of each.
 */
#include "shared_rules/transcript_text.h"

#include <gtest/gtest.h>

namespace workspace {
namespace {

TEST(TranscriptLine, FormatsTheStartTime) {
  struct Case {
    const char* segment;
    const char* line;
  };
  // 0.0625 s is 62.5 ms and rounds up to 63. 59.9996 s rounds to 60000 ms, which carries into the
  // minutes. 360000 s gives 100 hours, wider than two digits.
  for (const auto& c : std::vector<Case>{
           {R"({"start":3725.5,"text":"Hello"})", "[01:02:05,500] Hello"},
           {R"({"start":-2,"text":"a"})", "[00:00:00,000] a"},
           {R"({"start":0.0625,"text":"b"})", "[00:00:00,063] b"},
           {R"({"text":"c"})", "[00:00:00,000] c"},
           {R"({"start":"5","text":"d"})", "[00:00:00,000] d"},
           {R"({"start":360000,"text":7})", "[100:00:00,000] "},
           {R"({"start":59.9996,"text":"e"})", "[00:01:00,000] e"},
           {R"({"start":12})", "[00:00:12,000] "},
       }) {
    EXPECT_EQ(transcript_line(core::json::parse(c.segment).value()), c.line) << c.segment;
  }
}

}  // namespace
}  // namespace workspace

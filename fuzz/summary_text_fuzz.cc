// Summary texts as the model or the user wrote them: the strict inline reader and the removal of
// citation markers. Both are total and give white space collapsed to single blanks.
#include "harness.h"
#include "summaries/document_model.h"
#include "summaries/plain_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::text(data, size);
  if (auto plain = summaries::parse_plain_point_line(text)) {
    FUZZ_CHECK(!plain->empty(), *plain);
    FUZZ_CHECK(plain->find("  ") == std::string::npos, *plain);
    FUZZ_CHECK(plain->front() != ' ' && plain->back() != ' ', *plain);
  }
  const std::string stripped = summaries::strip_citation_markers(text);
  FUZZ_CHECK(stripped.find("  ") == std::string::npos, stripped);
  FUZZ_CHECK(stripped.size() <= text.size(), stripped);
  return 0;
}

#pragma once
// The answer as the user sees it: every citation marker the model wrote ([s1], (s1), 【s1】, a
// bare s123, a bracket left open at the end of a line, …) is removed, lines that held only
// citations are dropped, and only ids among the supplied sources are kept as citations. The
// model's text is untrusted: an id it was not given is never cited, only counted.
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ask_ai_workflow {

struct CitationCheck {
  std::string text;
  std::vector<std::string> citations;  // lower-case ids, each once, in order of first appearance
  size_t unparsed_token_count = 0;     // cited tokens that were not accepted
};

CitationCheck validate_citations(std::string_view answer, const std::set<std::string>& allowed_ids);

// The full marker pattern (the token group in each of its bracket frames).
const std::string& citation_marker_pattern();

}  // namespace ask_ai_workflow

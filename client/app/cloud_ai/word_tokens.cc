/*
 * Collects alphanumeric code points into a run that the next other character closes.
 */
#include "cloud_ai/word_tokens.h"

#include "core/unicode.h"

namespace cloud_ai {

std::vector<std::string> word_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::u32string run;
  auto flush = [&] {
    // Length counts code points, not bytes: a lone "é" is dropped.
    if (run.size() >= 2) tokens.push_back(core::unicode::encode_utf8(run));
    run.clear();
  };
  for (char32_t c : core::unicode::decode_utf8(text)) {
    if (core::unicode::is_alphanumeric(c)) {
      run += c;
    } else {
      flush();
    }
  }
  // Closes a run that reaches the end.
  flush();
  return tokens;
}

}  // namespace cloud_ai

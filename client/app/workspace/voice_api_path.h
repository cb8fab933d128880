#pragma once
// The path form of a voice_api request: split once at the first "?" into path part and query, the
// path part split at every "/" with empty pieces kept ("memos/" has two segments, "" has one).
// Each segment is percent-decoded after the split, as the page encodes it: "%2F" stays inside its
// segment. A "%" without two hexadecimal digits, an escape giving NUL, or a segment that is not
// UTF-8 once decoded makes the path invalid; `path_part` and `query` stay as sent.
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

inline constexpr std::string_view kInvalidRequestPath = "The request path is not valid";

struct VoiceApiPath {
  std::string path_part;
  std::string query;
  std::vector<std::string> segments;
  bool valid = true;
};

VoiceApiPath parse_voice_api_path(std::string_view path);

}  // namespace workspace

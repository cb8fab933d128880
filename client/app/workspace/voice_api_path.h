#pragma once
// The path form of a voice_api request: split once at the first "?" into path part and query, the
// path part split at every "/" with empty pieces kept ("memos/" has two segments, "" has one).
#include <string>
#include <string_view>
#include <vector>

namespace workspace {

struct VoiceApiPath {
  std::string path_part;
  std::string query;
  std::vector<std::string> segments;
};

VoiceApiPath parse_voice_api_path(std::string_view path);

}  // namespace workspace

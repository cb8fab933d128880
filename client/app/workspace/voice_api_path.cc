#include "workspace/voice_api_path.h"

namespace workspace {

VoiceApiPath parse_voice_api_path(std::string_view path) {
  VoiceApiPath out;
  const size_t q = path.find('?');
  out.path_part = std::string(path.substr(0, q));
  if (q != std::string_view::npos) out.query = std::string(path.substr(q + 1));
  size_t start = 0;
  for (;;) {
    const size_t slash = out.path_part.find('/', start);
    if (slash == std::string::npos) {
      out.segments.push_back(out.path_part.substr(start));
      break;
    }
    out.segments.push_back(out.path_part.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

}  // namespace workspace

// voice_api request paths: "METHOD\npath\nbody". The path form always rebuilds the path it came
// from, and every request matches exactly one row of the route table.
#include <algorithm>

#include "core/json.h"
#include "harness.h"
#include "workspace/router/route_table.h"
#include "workspace/voice_api_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::text(data, size), '\n', 3);
  const std::string_view method = parts[0], path = parts[1], body_text = parts[2];
  const workspace::VoiceApiPath parsed = workspace::parse_voice_api_path(path);

  // A segment is decoded after the split, so the path part has one "/" fewer than segments; where
  // it holds no escape the segments rebuild it exactly, and no valid segment holds a NUL.
  std::string joined;
  for (size_t i = 0; i < parsed.segments.size(); ++i) {
    if (i) joined += '/';
    joined += parsed.segments[i];
  }
  const auto slashes = static_cast<size_t>(std::count(parsed.path_part.begin(), parsed.path_part.end(), '/'));
  FUZZ_CHECK(parsed.segments.size() == slashes + 1, parsed.path_part);
  if (parsed.path_part.find('%') == std::string::npos && parsed.valid) FUZZ_CHECK(joined == parsed.path_part, joined);
  for (const auto& segment : parsed.segments) FUZZ_CHECK(!parsed.valid || segment.find('\0') == std::string::npos, segment);
  const bool has_query = path.find('?') != std::string_view::npos;
  FUZZ_CHECK((has_query ? parsed.path_part + "?" + parsed.query : parsed.path_part) == path);

  auto body = core::json::parse(body_text);
  const core::json::Value value = body ? *body : core::json::Value();
  const workspace::router::Route route = workspace::router::match_route(method, parsed, value);
  FUZZ_CHECK(route.row >= 1 && route.row <= 44, std::to_string(route.row));
  (void)workspace::router::needs_deletion_hold(method, parsed, value);
  return 0;
}

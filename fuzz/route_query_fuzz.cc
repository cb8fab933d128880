// Query texts of the cloud audio routes and of the summary export. Decoded pairs are valid UTF-8,
// the export options hold only the values the route can pass on, and both readers are total.
#include "core/unicode.h"
#include "harness.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/summaries_routes/summary_routes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view query = fuzz::text(data, size);
  if (auto pairs = workspace::cloud_routes::parse_query(query)) {
    for (const auto& [name, value] : *pairs) {
      FUZZ_CHECK(core::unicode::is_valid_utf8(name), name);
      FUZZ_CHECK(core::unicode::is_valid_utf8(value), value);
    }
  }
  if (auto options = workspace::parse_summary_export_options(query)) {
    FUZZ_CHECK(options->locale == "en" || options->locale == "ru" || options->locale == "zh-CN", options->locale);
    FUZZ_CHECK(query.find("format=") != std::string_view::npos || options->format == "md", options->format);
  }
  return 0;
}

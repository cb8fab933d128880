#pragma once
// The built-in backend client configuration as the main program reads it. Only read, never
// written; the value checks (https address, channel, upload policy) belong to the start-up code.
// All five members are required and none may be null; unknown members are refused.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace updates {

struct QuarrixConfiguration {
  std::string base_url;
  std::string app_id;
  std::string channel;
  std::string crash_upload_policy;
  bool telemetry_enabled = false;

  bool operator==(const QuarrixConfiguration&) const = default;

  static const core::json::Schema<QuarrixConfiguration>& schema();
  static core::Result<QuarrixConfiguration> from_json(std::string_view text);
};

}  // namespace updates

#pragma once
// The backend's demand that a given update be installed, kept in `quarrix-required-v1.json` of
// the `updates` folder. Unknown members are refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace updates {

inline constexpr std::string_view kRequiredStateFileName = "quarrix-required-v1.json";

struct RequiredState {
  uint32_t schema_version = 1;
  bool required = false;
  std::string source_version;
  std::optional<std::string> target_version;
  std::optional<std::string> release_id;

  bool operator==(const RequiredState&) const = default;

  static const core::json::Schema<RequiredState>& schema();
  static core::Result<RequiredState> from_json(std::string_view text);
  std::string to_json() const;
};

}  // namespace updates

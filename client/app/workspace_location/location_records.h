#pragma once
// The two small files of a custom workspace location: `workspace-location.json` in the application
// data directory (where the workspace is) and the owner marker `.vesperlyn-workspace.json` inside
// the chosen folder (which profile it belongs to). Both refuse unknown members, so a file of a
// newer format is not taken for this one.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/record_uuid.h"
#include "core/uuid.h"

namespace workspace_location {

inline constexpr std::string_view kLocationFileName = "workspace-location.json";
inline constexpr std::string_view kOwnerMarkerFileName = ".vesperlyn-workspace.json";

struct Owner {
  uint32_t schema_version = 1;  // key `schema`
  std::string profile;

  bool operator==(const Owner&) const = default;

  static const core::json::Schema<Owner>& schema();
  static core::Result<Owner> from_json(std::string_view text);
  std::string to_json() const;
};

struct Location {
  uint32_t schema_version = 1;  // key `schema`
  core::Uuid operation_id;  // written in the hyphenated lower-case form
  std::string directory;

  bool operator==(const Location&) const = default;

  static const core::json::Schema<Location>& schema();
  static core::Result<Location> from_json(std::string_view text);
  std::string to_json() const;
};

}  // namespace workspace_location

#pragma once
// The configuration schema document: the keys that the backend's remote configuration may set,
// each with its value type and default, written in YAML and built into the program.
//
//   schema_version: 1
//   keys:
//     app.telemetry_enabled:
//       type: boolean
//       default: true
//
// Both records read like the JSON records: a repeated key fails with "duplicate field", the first
// absent required key with "missing field", other keys are skipped whatever their value, and an
// empty document (or empty value) counts as an empty mapping. Aliases read the anchored node.
// Errors end with " at line L column C" (from 1) of the YAML text. Out-of-range numbers are
// refused: `schema_version` is an unsigned 32-bit integer.
#include <yaml-cpp/yaml.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quarrix_config {

struct Rule {
  std::string type;     // the value type's name ("boolean", ...); not checked here
  YAML::Node default_;  // `default`: any YAML value, whatever `type` says

  // The default as a boolean when it is a plain (or !!bool) true/false scalar.
  std::optional<bool> default_bool() const;
};

struct Schema {
  uint32_t schema_version = 0;
  std::map<std::string, Rule> keys;  // ordered by key text
};

core::Result<Schema> read_config_schema(std::string_view yaml_text);

// The schema built into the program.
extern const std::string_view kBuiltinConfigSchema;

}  // namespace quarrix_config

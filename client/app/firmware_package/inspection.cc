#include "firmware_package/inspection.h"

#include <algorithm>

namespace firmware_package {

using core::json::Value;

bool PreparedPayload::has_target(std::string_view target) const {
  return std::find(targets.begin(), targets.end(), target) != targets.end();
}

Value PreparedPayload::to_value() const {
  Value parts = Value::array();
  for (const PayloadComponent& c : components)
    parts.push_back(Value{{"name", c.name}, {"kind", c.kind}, {"bytes", c.bytes}, {"sha256", c.sha256}});
  return Value{{"source_sha256", source_sha256}, {"payload_sha256", payload_sha256},
               {"payload_bytes", payload_bytes}, {"conversion", conversion},
               {"targets", targets},             {"board_name", board_name},
               {"version_name", version_name},   {"inner_bytes", inner_bytes},
               {"temp_bytes", temp_bytes},       {"components", std::move(parts)},
               {"warnings", warnings}};
}

}  // namespace firmware_package

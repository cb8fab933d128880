#pragma once
// The journal records a test captured that the real journal would refuse: an unknown module or
// event, or a field its rules drop.
#include <string>
#include <vector>

#include "core/journal.h"
#include "core/json.h"
#include "runtime_journal/field_rules.h"
#include "runtime_journal/journal.h"

namespace processing_test {

inline std::vector<std::string> refused_records(runtime_journal::MemorySink& sink) {
  std::vector<std::string> refused;
  for (const auto& e : sink.entries()) {
    if (!runtime_journal::is_known_module(e.module) || !runtime_journal::is_known_event(e.event)) {
      refused.push_back(e.module + "/" + e.event);
      continue;
    }
    for (const auto& [key, value] : e.fields.items())
      if (runtime_journal::sanitize_fields(core::json::Value{{key, value}}, e.module, e.event).second != 0)
        refused.push_back(e.module + "/" + e.event + " " + key + "=" + value.dump());
  }
  return refused;
}

}  // namespace processing_test

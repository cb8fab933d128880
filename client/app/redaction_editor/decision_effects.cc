/*
 * Pairs occurrences with the plan decisions that reach them and records whether each pair leaves
 * the text visible or hides it. Pairs that do not match add nothing, so an occurrence can yield
 * several effects or none.
 */
#include "redaction_editor/decision_effects.h"

#include "redaction/plan.h"

namespace redaction_editor {

namespace json = core::json;
using json::Value;

std::vector<Value> decision_effects(std::span<const Value> decisions, std::span<const Value> occurrences,
                                    const std::map<std::string, Value>* baseline) {
  std::vector<Value> effects;
  for (const auto& occurrence : occurrences) {
    for (const auto& decision : decisions) {
      if (baseline) {
        // A decision without a text id, or whose id the baseline lacks, counts as changed and goes
        // on.
        if (auto id = json::as_string(json::member(decision, "id"))) {
          auto it = baseline->find(std::string(*id));
          if (it != baseline->end() && it->second == decision) continue;
        }
      }
      if (!redaction::decision_covers_occurrence(decision, occurrence, true)) continue;
      // Coverage was tested above with the last argument true. A "values" decision that no longer
      // covers the occurrence with false leaves this one visible, so the state is "kept" even when
      // the action is not "keep".
      const bool kept = json::text_is(json::member(decision, "action"), "keep") ||
                        (json::text_is(json::member(decision, "scope"), "values") &&
                         !redaction::decision_covers_occurrence(decision, occurrence, false));
      effects.push_back(Value{{"surface", json::member(occurrence, "surface")},
                              {"start", json::member(occurrence, "start")},
                              {"end", json::member(occurrence, "end")},
                              {"candidate", occurrence},
                              {"entity_id", json::member(decision, "id")},
                              {"action", json::member(decision, "action")},
                              {"state", kept ? "kept" : "protected"}});
    }
  }
  return effects;
}


}  // namespace redaction_editor

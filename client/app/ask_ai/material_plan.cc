/*
 * Declares the members a planning answer may hold and reads the answer's text into a MaterialPlan.
 */
#include "ask_ai/material_plan.h"

namespace ask_ai {

namespace cj = core::json;

// Built on the first call and shared afterwards. Only intent may be left out, and it then becomes
// Recording; the other three are required.
const cj::Schema<MaterialPlan>& MaterialPlan::schema() {
  static const auto s = cj::Schema<MaterialPlan>("MaterialPlan")
                            .field(cj::defaulted("intent", &MaterialPlan::intent, PlanIntent::Recording))
                            .field(cj::required("sources", &MaterialPlan::sources))
                            .field(cj::required("coverage", &MaterialPlan::coverage))
                            .field(cj::required("retrieval_query", &MaterialPlan::retrieval_query))
                            .unknown(cj::UnknownMembers::Refuse);
  return s;
}

core::Result<MaterialPlan> MaterialPlan::from_json(std::string_view text) {
  return cj::from_text<MaterialPlan>(text);
}

}  // namespace ask_ai

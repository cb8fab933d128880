/*
 * Declares the JSON form of the cached plan and hands its reading and writing to the core record
 * functions.
 */
#include "speaker_previews/preview_plan.h"

namespace speaker_previews {

namespace cj = core::json;

const cj::Schema<CachedPlan>& CachedPlan::schema() {
  // Built once, on the first call, so the returned reference stays valid.
  static const auto s = cj::Schema<CachedPlan>("CachedPlan")
                            .field(cj::required("identity", &CachedPlan::identity))
                            .field(cj::required("speakers", &CachedPlan::speakers));
  return s;
}

core::Result<CachedPlan> CachedPlan::from_json(std::string_view text) { return cj::from_text<CachedPlan>(text); }
std::string CachedPlan::to_json() const { return cj::to_text(*this); }

}  // namespace speaker_previews

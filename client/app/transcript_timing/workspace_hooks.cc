#include "transcript_timing/workspace_hooks.h"

#include "transcript_timing/provenance_status.h"
#include "transcript_timing/validation_view.h"
#include "workspace_database/neighbour_hooks.h"

namespace transcript_timing {

void install_workspace_hooks() {
  workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
  hooks.timing_validation_view = [](Value& memo) { timing_validation_view(memo); };
  hooks.project_memo_timing = [](const Value& memo) { return refreshed_timing_memo(memo); };
  hooks.projected_timing_current = [](const Value& memo) { return local_media_current(memo); };
  workspace_database::set_neighbour_hooks(std::move(hooks));
}

}  // namespace transcript_timing

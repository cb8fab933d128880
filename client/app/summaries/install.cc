/*
 * Connects the summary functions to four registries: load hooks, workspace open steps, neighbour
 * hooks and purge services. The last three are read, changed in one field and stored again, so
 * steps or services registered earlier in their other fields are kept.
 */
#include "summaries/install.h"

#include "summaries/reading_view.h"
#include "summaries/summary_store.h"
#include "summary_generation/structure_projection.h"
#include "trash/purge_services.h"
#include "workspace/open_steps.h"
#include "workspace_database/neighbour_hooks.h"

namespace summaries {

void install_services() {
  // Unlike the registries below, this one is given a whole new value.
  set_load_hooks({.build_reading_view = [](const Value& document) { return build_reading_view(document); },
                  .structure_covers_sections = [](const Value& sections, const Value& structure) {
                    return summary_generation::structure_covers_sections(sections, structure);
                  }});

  // A copy is edited, not a fresh OpenSteps, which would drop the steps already set there.
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.summary_tables = [](storage::Connection& writer) { return ensure_summary_tables(writer); };
  workspace::set_open_steps(std::move(steps));

  workspace_database::NeighbourHooks hooks = *workspace_database::neighbour_hooks();
  hooks.load_summary_state = [](storage::Connection& conn, Value& memo) { return load_summary_state(conn, memo); };
  workspace_database::set_neighbour_hooks(std::move(hooks));

  trash::PurgeServices purge = *trash::purge_services();
  purge.delete_summaries = [](storage::Connection& conn, const std::string& memo_id) {
    return delete_summaries_for_memo(conn, memo_id);
  };
  trash::set_purge_services(std::move(purge));
}

}  // namespace summaries

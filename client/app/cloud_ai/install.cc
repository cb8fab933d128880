/*
 * Hooks cloud table creation into workspace opening and cloud data deletion into the trash purge.
 */
#include "cloud_ai/install.h"

#include "cloud_ai/runs.h"
#include "cloud_ai/tables.h"
#include "trash/purge_services.h"
#include "workspace/open_steps.h"

namespace cloud_ai {

void install_services() {
  // Starts from a copy of the current set, so members other code has filled in survive the
  // replacement.
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.cloud_ai_tables = [](storage::Connection& writer) { return create_tables(writer); };
  workspace::set_open_steps(std::move(steps));

  trash::PurgeServices purge = *trash::purge_services();
  purge.delete_cloud_data = [](storage::Connection& conn, const std::string& memo_id) {
    return delete_recording_cloud_data(conn, memo_id);
  };
  trash::set_purge_services(std::move(purge));
}

}  // namespace cloud_ai

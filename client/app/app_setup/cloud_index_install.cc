#include "app_setup/cloud_index_install.h"

#include "cloud_ai/app_ports.h"
#include "cloud_index/requests.h"
#include "cloud_index/status.h"
#include "cloud_index/store.h"
#include "workspace/open_steps.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/router/register.h"
#include "workspace/workspace_state.h"
#include "app_setup/router_wiring.h"

namespace app_setup {

core::Result<app::Json> cloud_index_request(app::App& app, std::string_view path, std::string_view method,
                                            const app::Json& body, std::string_view query) {
  auto state = TRY(workspace::router::managed_state(app));
  return cloud_index::handle_index_request(cloud_ai::cloud_app(state->writer()), path, method, body, query);
}

void install_cloud_index() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.cloud_index_tables = [](storage::Connection& writer) { return cloud_index::create_tables(writer); };
  workspace::set_open_steps(std::move(steps));

  cloud_ai::RecordingRunListings listings = cloud_ai::recording_run_listings();
  listings.index = [](storage::Connection& conn, std::string_view memo_id) { return cloud_index::list_runs(conn, memo_id); };
  cloud_ai::set_recording_run_listings(std::move(listings));
}

}  // namespace app_setup

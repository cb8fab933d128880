#include "cloud_ai/install.h"

#include "cloud_ai/app_ports.h"
#include "cloud_ai/runs.h"
#include "cloud_ai/tables.h"
#include "core/pending.h"
#include "redaction/model_choice.h"
#include "trash/purge_services.h"
#include "workspace/open_steps.h"

namespace cloud_ai {

namespace {

// The local privacy model as pre-send processing reaches it: the catalogue and the installed files
// are checked here; without a selected model only the format rules and the memo's terms run.
std::shared_ptr<const redaction::PrivacyModelHost> program_privacy_host() {
  const redaction::ModelChoiceServices choice = redaction::default_model_choice_services();
  auto host = std::make_shared<redaction::PrivacyModelHost>();
  host->is_answer_model = choice.is_answer_model;
  host->resolve_installed = choice.resolve_installed;
  host->acquire_queue = [] { return std::shared_ptr<void>(); };
  host->start_server = [](std::string_view) -> core::Result<std::shared_ptr<redaction::PrivacyModelServer>> {
    return core::pending("subsystem 16: privacy model server for pre-send processing");
  };
  return host;
}

}  // namespace

void install_services() {
  workspace::OpenSteps steps = *workspace::open_steps();
  steps.cloud_ai_tables = [](storage::Connection& writer) { return create_tables(writer); };
  workspace::set_open_steps(std::move(steps));

  trash::PurgeServices purge = *trash::purge_services();
  purge.delete_cloud_data = [](storage::Connection& conn, const std::string& memo_id) {
    return delete_recording_cloud_data(conn, memo_id);
  };
  trash::set_purge_services(std::move(purge));

  CloudPorts ports;
  ports.privacy = program_privacy_host();
  set_cloud_ports(std::move(ports));
}

}  // namespace cloud_ai

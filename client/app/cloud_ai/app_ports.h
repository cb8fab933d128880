#pragma once
// What cloud work reaches of the running application: the workspace writer, the local privacy
// model that pre-send processing runs, and the local answer model a conversation may choose. The
// program installs its ports once at start-up; tests hand in their own.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "redaction/privacy_model.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace cloud_ai {

// The local answer model of a conversation turn: (model id, system text, messages, cancel flag).
using LocalAnswer = std::function<core::Result<std::string>(std::string_view model_id, std::string_view system,
                                                            const std::vector<core::json::Value>& messages,
                                                            const std::atomic<int32_t>& cancel)>;
// The capability check of a local answer model for a use ("ask_ai").
using LocalModelGate = std::function<core::Status(std::string_view model_id, std::string_view use)>;

struct CloudPorts {
  // The local privacy model; null: the program's (redaction::privacy_model_host), and without one
  // pre-send processing is refused.
  std::shared_ptr<const redaction::PrivacyModelHost> privacy;
  LocalAnswer local_answer;
  LocalModelGate local_gate;
};

void set_cloud_ports(CloudPorts ports);
CloudPorts installed_cloud_ports();

// The other cloud runs of a recording, listed after its cloud AI runs: the cloud audio runs, then
// the cloud index runs, each newest first. One not installed has no runs to list.
using RecordingRunListing =
    std::function<core::Result<std::vector<core::json::Value>>(storage::Connection& conn, std::string_view memo_id)>;
struct RecordingRunListings {
  RecordingRunListing audio;
  RecordingRunListing index;
};
void set_recording_run_listings(RecordingRunListings listings);
RecordingRunListings recording_run_listings();

struct CloudApp {
  workspace_database::WorkspaceWriter* writer = nullptr;  // null: no application
  CloudPorts ports;
  const core::Clock* clock = &core::real_clock();
};

// The writer with the installed ports and the program's privacy model.
CloudApp cloud_app(workspace_database::WorkspaceWriter& writer);

}  // namespace cloud_ai

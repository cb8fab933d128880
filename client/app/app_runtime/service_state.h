#pragma once
// The managed service objects that the command surface reaches by type. Their subsystems are not
// in this build; these hold exactly the state the start-up and command Parts touch, and each grows
// into the real service when its subsystem lands.
#include "runtime_config.h"
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ask_ai/run_registry.h"
#include "ask_ai_media/attachments.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/poison_mutex.h"

namespace workspace {
class WorkspaceState;
}

namespace app {

// What the crash status command reads of the backend runtime: whether it is installed and the
// crash-upload queue length (the runtime itself belongs to the updates module).
struct QuarrixRuntimeState {
  bool runtime_installed = false;
  std::mutex queue_mu;
  uint64_t queued_reports = 0;  // guarded by queue_mu
  // The backend runtime's configuration once it is installed (after the snapshot resolution).
  std::optional<calbrest_desktop_runtime::RuntimeConfig> runtime_config;  // guarded by queue_mu
};

// The local MCP access state: socket location and the instance lock file, which lives here for the
// rest of the process.
struct McpAccess {
  std::string socket_path;
  core::fs::UniqueFd instance_lock;
  // Shown on the MCP page: the setup's failure to prepare the local service, and the audit gate's
  // failure to save an event (kept until the program restarts).
  std::mutex service_error_mu;
  std::optional<std::string> service_error;  // guarded by service_error_mu
  std::mutex audit_error_mu;
  std::optional<std::string> audit_error;  // guarded by audit_error_mu
};

// The resolved workspace. `service` is the workspace service over the open database
// (workspace/workspace_state.h), set by workspace::router::manage_workspace; commands that need the
// database answer an error while it is not set.
struct Workspace {
  std::filesystem::path root;
  std::shared_ptr<workspace::WorkspaceState> service;
};
struct LocationPicker {};
struct LocationStatus {
  core::json::Value status;
};

struct MemoryService {};

// The assistant: the runs accepted and not yet finished, keyed by canonical run id.
struct AskAiService {
  ask_ai::RunRegistry runs;
  ask_ai_media::AttachmentTable attachments;
};

}  // namespace app

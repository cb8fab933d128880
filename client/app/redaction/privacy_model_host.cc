/*
 * Adapts the local runtime's start host to the function-based interface that a privacy model run
 * calls, and holds the one host that the program's runs share. A run's start request waits for the
 * runtime to be ready, then wraps the started server in closures that keep it alive for as long as
 * the run holds the result. The shared host sits behind a mutex and is handed out as a shared
 * pointer.
 */
#include "redaction/privacy_model_host.h"

#include <mutex>
#include <optional>

#include "ask_ai_runtime/child_registry.h"
#include "ask_ai_runtime/start_wrappers.h"

namespace redaction {

namespace {

// Protects only the pointer below; calls made through the host run outside this lock.
std::mutex g_privacy_host_mu;
std::shared_ptr<const PrivacyModelHost> g_privacy_host;  // guarded by g_privacy_host_mu

// The closures share ownership of `running`, so the runtime server lives until the last of them is
// destroyed.
std::shared_ptr<PrivacyModelServer> wrap_runtime_server(std::shared_ptr<ask_ai_runtime::StartHost> start_host,
                                                        std::shared_ptr<ask_ai_runtime::LocalRuntimeServer> running,
                                                        std::function<ask_ai_runtime::StartResult()> restart) {
  auto server = std::make_shared<PrivacyModelServer>();
  server->access_key = running->access_key();
  server->runtime_fields = [start_host, running]() -> std::optional<core::json::Value> {
    if (!running->child()) return std::nullopt;
    return start_host->registry().runtime_fields(*running->child());
  };
  // The closure lives inside the server it marks, so the raw pointer never outlives it.
  PrivacyModelServer* self = server.get();
  // A failed check marks the server dead and also returns the runtime's error, so a caller can
  // tell a dead server from a failed request.
  server->ensure_alive = [running, self]() -> core::Result<std::string> {
    auto base = ask_ai_runtime::ensure_server_alive(*running);
    if (!base) self->dead = true;
    return base;
  };
  if (restart)
    server->restart = [start_host, restart = std::move(restart)]() -> core::Result<std::shared_ptr<PrivacyModelServer>> {
      auto next = restart();
      if (!next) return core::fail(next.error());
      // The null restart leaves the replacement's own `restart` empty, which limits a run to one
      // restart.
      return wrap_runtime_server(start_host, std::make_shared<ask_ai_runtime::LocalRuntimeServer>(std::move(*next)), nullptr);
    };
  return server;
}

}  // namespace

PrivacyModelHost runtime_privacy_model_host(std::shared_ptr<ask_ai_runtime::StartHost> start_host,
                                            std::function<std::shared_ptr<void>()> acquire_queue) {
  PrivacyModelHost host;
  host.is_answer_model = [start_host](std::string_view id) { return start_host->catalog_entry_is_answer_model(id); };
  host.resolve_installed = [start_host](std::string_view id) -> core::Status {
    // Only success or the error is passed on; the resolved files themselves are dropped.
    TRY(start_host->resolve_installed_model(id, [] { return core::Status{}; }));
    return {};
  };
  // Without a queue from the caller the ticket is a null pointer, and runs do not wait for each
  // other here.
  if (!acquire_queue) acquire_queue = [] { return std::shared_ptr<void>(); };
  host.acquire_queue = std::move(acquire_queue);
  host.start_server = [start_host](std::string_view id) -> core::Result<std::shared_ptr<PrivacyModelServer>> {
    auto ready = ask_ai_runtime::await_runtime_ready_for_redaction(start_host, std::string(id),
                                                                   std::make_shared<core::CancelFlag>());
    if (!ready) return core::fail(ready.error());
    return wrap_runtime_server(start_host,
                               std::make_shared<ask_ai_runtime::LocalRuntimeServer>(std::move(ready->server)),
                               std::move(ready->restart));
  };
  return host;
}

void set_privacy_model_host(std::shared_ptr<const PrivacyModelHost> host) {
  std::lock_guard lock(g_privacy_host_mu);
  g_privacy_host = std::move(host);
}

// Returns a shared copy, so a run keeps its host even when another is installed meanwhile.
std::shared_ptr<const PrivacyModelHost> privacy_model_host() {
  std::lock_guard lock(g_privacy_host_mu);
  return g_privacy_host;
}

}  // namespace redaction

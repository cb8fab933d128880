#pragma once
// One operation against a local model server, restarted once when the operation found the server
// lost (its process exited or gave up its loopback port).
//
// A handle is in one of three states: holds a live server; holds a server marked lost (by
// `ensure_alive`); empty (a restart began and has not succeeded). The restart action is usable
// once: an operation runs at most twice per handle, and only when its first attempt found the
// server lost. A transport error of a live server is returned unchanged.
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "ask_ai_runtime/start_wrappers.h"
#include "core/error.h"
#include "core/journal.h"

namespace ask_ai_runtime {

struct ServerHandle {
  std::optional<LocalRuntimeServer> server;
  // Starts the same model again; consumed by its first use.
  std::function<StartResult()> restart;
  // Set by ensure_alive when the server is gone; cleared before every attempt.
  bool lost = false;
  // Where the start recorded the child's fields (the journal's copy before a restart).
  RuntimeChildRegistry* registry = nullptr;

  static ServerHandle from(RestartableServer ready, RuntimeChildRegistry* registry) {
    ServerHandle h;
    h.server.emplace(std::move(ready.server));
    h.restart = std::move(ready.restart);
    h.registry = registry;
    return h;
  }
};

// The base address while the server runs and holds its listener; otherwise marks the handle lost
// and fails with kCouldNotStart.
core::Result<std::string> ensure_alive(ServerHandle& handle);

// The journal's "chain"/"stage_retry" fields: the start's fields of the child, then the four fixed.
nlohmann::json stage_retry_fields(const ServerHandle& handle);
// Records "chain"/"stage_retry" before a lost server is restarted: `recorded` (the start's fields
// of the child; none gives an empty object) with the four fixed fields over it.
void record_stage_retry(std::optional<nlohmann::json> recorded);

// Drops the lost server and runs the restart action; false with its error text when there is none
// or it fails (the handle then stays empty).
core::Status restart_lost_server(ServerHandle& handle);

template <class T>
core::Result<T> with_runtime_restart(ServerHandle& handle, const std::function<core::Result<T>(ServerHandle&)>& op) {
  for (;;) {
    if (!handle.server) return core::fail(std::string(kCouldNotStart));
    handle.lost = false;
    auto result = op(handle);
    if (result || !handle.lost) return result;
    TRY(restart_lost_server(handle));
  }
}

}  // namespace ask_ai_runtime

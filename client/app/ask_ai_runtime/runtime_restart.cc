/*
 * Detects a lost server behind a handle and replaces it. ensure_alive marks the handle lost;
 * restart_lost_server then journals the retry, drops the old server and runs the stored restart
 * function.
 */
#include "ask_ai_runtime/runtime_restart.h"

namespace ask_ai_runtime {

using nlohmann::json;

core::Result<std::string> ensure_alive(ServerHandle& handle) {
  if (!handle.server) {
    handle.lost = true;
    return core::fail(std::string(kCouldNotStart));
  }
  auto base = ensure_server_alive(*handle.server);
  if (!base) handle.lost = true;
  return base;
}

namespace {

json retry_fields(std::optional<json> recorded) {
  json fields = recorded && recorded->is_object() ? std::move(*recorded) : json::object();
  // These four keys overwrite recorded ones of the same name; other recorded fields stay.
  fields["stage"] = "model_runtime";
  fields["outcome"] = "retry";
  fields["reason_code"] = "retry_scheduled";
  fields["ownership_verified"] = false;
  return fields;
}

}  // namespace

json stage_retry_fields(const ServerHandle& handle) {
  std::optional<json> recorded;
  if (handle.registry && handle.server && handle.server->child())
    recorded = handle.registry->runtime_fields(*handle.server->child());
  return retry_fields(std::move(recorded));
}

void record_stage_retry(std::optional<json> recorded) {
  runtime_journal::record("chain", "stage_retry", retry_fields(std::move(recorded)));
}

core::Status restart_lost_server(ServerHandle& handle) {
  // Must come before the reset below, because the lookup needs the old server's child as its key.
  json fields = stage_retry_fields(handle);
  // Taking the function out allows one restart per stored function; a second call fails with
  // kCouldNotStart.
  auto restart = std::exchange(handle.restart, nullptr);
  if (!restart) return core::fail(std::string(kCouldNotStart));
  runtime_journal::record("chain", "stage_retry", std::move(fields));
  // If the new start fails, the handle stays empty and ensure_alive reports it as lost.
  handle.server.reset();
  auto fresh = restart();
  if (!fresh) return std::unexpected(fresh.error());
  handle.server.emplace(std::move(*fresh));
  return {};
}

}  // namespace ask_ai_runtime

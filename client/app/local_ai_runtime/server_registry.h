#pragma once
// The process-wide list of local language-model server children, newest last. The runtime adds a
// server when it starts one and marks it no longer live when it stops it; status queries only read.
//
// Lock order: the registry's lock, then a server record's lock; never the other way round.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/poison_mutex.h"
#include "core/process.h"

namespace local_ai_runtime {

inline constexpr uint8_t kServerLive = 1;

struct LocalRuntimeServer {
  core::PoisonableMutex mu;
  std::optional<core::process::Child> child;  // guarded by mu
};

struct ServerEntry {
  uint8_t state = kServerLive;
  std::weak_ptr<LocalRuntimeServer> server;
  uint16_t port = 0;
};

struct ServerRegistry {
  core::PoisonableMutex mu;
  std::vector<ServerEntry> entries;  // guarded by mu; newest last
};

// The registry, created on first use.
ServerRegistry& server_registry();
// The registry when something has created it already in this process, else nothing.
ServerRegistry* server_registry_if_created();

}  // namespace local_ai_runtime

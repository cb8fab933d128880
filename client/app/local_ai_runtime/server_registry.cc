#include "local_ai_runtime/server_registry.h"

#include <atomic>
#include <mutex>

namespace local_ai_runtime {

namespace {
std::atomic<ServerRegistry*> created{nullptr};
std::once_flag create_once;
}  // namespace

ServerRegistry& server_registry() {
  // Never destroyed: server children may still be reaped by threads running during exit.
  std::call_once(create_once, [] { created.store(new ServerRegistry(), std::memory_order_release); });
  return *created.load(std::memory_order_acquire);
}

ServerRegistry* server_registry_if_created() { return created.load(std::memory_order_acquire); }

}  // namespace local_ai_runtime

/*
 * Keeps operations in a map under their names and runs them by name. Registration wraps the
 * operation in shared pointers and puts the entry in under the exclusive lock; a lookup copies the
 * entry out under the shared lock and runs it after the lock is gone, so an operation may itself
 * call or replace operations. An asynchronous operation is stored with a waiting form beside it,
 * so the blocking and the callback call both work for either kind.
 */
#include "app_runtime/service_registry.h"

#include <mutex>

#include "app_setup/external_recorder_services.h"
#include "app_setup/firmware_upgrade_services.h"
#include "app_setup/model_ports.h"
#include "ask_ai_commands/services.h"
#include "core/oneshot.h"
#include "core/pending.h"
#include "workspace/router/register.h"

namespace app {

void install_speaker_model_services(ServiceRegistry& registry);
void install_diagnostics_commands(ServiceRegistry& registry);
void install_analytics_services(ServiceRegistry& registry);
void install_bridge_services(ServiceRegistry& registry);

// The workspace service's own operations are part of every registry, so commands answer through
// the real router wherever an App exists (the database itself is attached by manage_workspace).
ServiceRegistry::ServiceRegistry() {
  // Registering a name again replaces its entry, so where two installers share a name the later
  // call here wins.
  install_speaker_model_services(*this);
  install_diagnostics_commands(*this);
  install_analytics_services(*this);
  install_bridge_services(*this);
  app_setup::install_model_services(*this);
  workspace::router::install_workspace_service(*this);
  app_setup::install_external_recorder_services(*this);
  app_setup::install_firmware_upgrade_services(*this);
  ask_ai_commands::install_services(*this);
}

void ServiceRegistry::set(std::string_view name, ServiceOp op) {
  Entry entry{std::make_shared<const ServiceOp>(std::move(op)), nullptr};
  std::unique_lock lock(mu_);
  // A replaced operation that no running call holds is destroyed here under the lock, so the
  // destructors of its captures must not reach back into the registry.
  ops_.insert_or_assign(std::string(name), std::move(entry));
}

void ServiceRegistry::set_async(std::string_view name, AsyncServiceOp op) {
  auto async = std::make_shared<const AsyncServiceOp>(std::move(op));
  // The waiting form, for callers that have a thread to spend on it.
  ServiceOp wait = [async](App& app, const CallArgs& args) -> core::Result<Json> {
    auto [tx, rx] = core::make_oneshot<Json>();
    (*async)(app, args, [tx = std::move(tx)](core::Result<Json> answer) mutable { tx.send(std::move(answer)); });
    // Blocks the calling thread, so the operation must not need that same thread to produce its
    // answer.
    return rx.wait();
  };
  // The lambda captured its own copy of the pointer, so moving `async` away leaves both forms
  // sharing one operation.
  Entry entry{std::make_shared<const ServiceOp>(std::move(wait)), std::move(async)};
  std::unique_lock lock(mu_);
  ops_.insert_or_assign(std::string(name), std::move(entry));
}

std::optional<ServiceRegistry::Entry> ServiceRegistry::find(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = ops_.find(name);
  if (it == ops_.end()) return std::nullopt;
  // The copied pointers keep the operation alive for the caller even if set() replaces it
  // meanwhile.
  return it->second;
}

core::Result<Json> ServiceRegistry::call(std::string_view name, App& app, const CallArgs& args) const {
  auto entry = find(name);
  if (!entry) return core::fail("no service operation " + std::string(name));
  return (*entry->op)(app, args);
}

void ServiceRegistry::call_async(std::string_view name, App& app, const CallArgs& args, AnswerLater done) const {
  auto entry = find(name);
  if (!entry) return done(core::fail("no service operation " + std::string(name)));
  // `args` is passed by reference and may be gone once this returns, so the operation must copy
  // whatever it needs later.
  if (entry->async) return (*entry->async)(app, args, std::move(done));
  done((*entry->op)(app, args));
}

bool ServiceRegistry::has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return ops_.find(name) != ops_.end();
}

std::vector<std::string> ServiceRegistry::names() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, _] : ops_) out.push_back(name);
  return out;
}

bool is_pending(const core::Error& error) { return core::is_pending(error); }

}  // namespace app

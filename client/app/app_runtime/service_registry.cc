#include "app_runtime/service_registry.h"

#include <mutex>

#include "core/pending.h"
#include "workspace/router/register.h"

namespace app {

void install_placeholders(ServiceRegistry& registry);

// The workspace service's own operations are part of every registry, so commands answer through
// the real router wherever an App exists (the database itself is attached by manage_workspace).
ServiceRegistry::ServiceRegistry() {
  install_placeholders(*this);
  workspace::router::install_workspace_service(*this);
}

void ServiceRegistry::set(std::string_view name, ServiceOp op) {
  auto shared = std::make_shared<const ServiceOp>(std::move(op));
  std::unique_lock lock(mu_);
  ops_.insert_or_assign(std::string(name), std::move(shared));
}

core::Result<Json> ServiceRegistry::call(std::string_view name, App& app, const CallArgs& args) const {
  std::shared_ptr<const ServiceOp> op;
  {
    std::shared_lock lock(mu_);
    auto it = ops_.find(name);
    if (it == ops_.end()) return core::fail("no service operation " + std::string(name));
    op = it->second;
  }
  return (*op)(app, args);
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

bool is_pending(const core::Error& error) { return error.reason_code == "not_implemented"; }

}  // namespace app

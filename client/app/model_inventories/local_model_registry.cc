#include "model_inventories/local_model_registry.h"

#include "core/lazy.h"
#include "core/pending.h"

namespace model_inventories {

namespace {

class PendingRegistry final : public LocalModelRegistrySource {
 public:
  core::Result<std::vector<LocalModelRegistryEntry>> entries() const override {
    return core::pending("subsystem 16: local model registry");
  }
};

core::SetOnce<std::unique_ptr<LocalModelRegistrySource>>& installed() {
  static core::SetOnce<std::unique_ptr<LocalModelRegistrySource>> slot;
  return slot;
}

}  // namespace

const LocalModelRegistrySource& production_local_model_registry() {
  static const PendingRegistry pending;
  if (const auto* source = installed().get()) return **source;
  return pending;
}

bool install_local_model_registry(std::unique_ptr<LocalModelRegistrySource> source) {
  if (!source) return false;
  return !installed().set(std::move(source)).has_value();
}

}  // namespace model_inventories

/*
 * Chooses who answers for the local model registry: an installed source if there is one, otherwise
 * the built-in catalogue, which keeps no entries and asks for them on every call.
 */
#include "model_inventories/local_model_registry.h"

#include "core/lazy.h"
#include "ask_ai_models/catalog.h"

namespace model_inventories {

namespace {

// The built-in catalogue of the local model runtime.
class CatalogueRegistry final : public LocalModelRegistrySource {
 public:
  core::Result<std::vector<LocalModelRegistryEntry>> entries() const override {
    return ask_ai_models::registry_entries();
  }
};

core::SetOnce<std::unique_ptr<LocalModelRegistrySource>>& installed() {
  static core::SetOnce<std::unique_ptr<LocalModelRegistrySource>> slot;
  return slot;
}

}  // namespace

const LocalModelRegistrySource& production_local_model_registry() {
  static const CatalogueRegistry catalogue;
  // Looked up on each call, so an install affects later calls only; a reference returned earlier
  // still names the catalogue.
  if (const auto* source = installed().get()) return **source;
  return catalogue;
}

bool install_local_model_registry(std::unique_ptr<LocalModelRegistrySource> source) {
  if (!source) return false;
  // An empty result from `set` means the slot took the source.
  return !installed().set(std::move(source)).has_value();
}

}  // namespace model_inventories

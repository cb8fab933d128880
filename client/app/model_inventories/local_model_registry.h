#pragma once
// What the Ask AI inventory check needs of the local model registry: each entry's id, backend,
// embedding role and its embedding settings, and its front-end form. The registry itself is the
// local model runtime's catalogue.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace model_inventories {

struct RegistryProjector {
  std::string file;
  uint64_t bytes = 0;
  std::string sha256;
};

struct LocalModelRegistryEntry {
  std::string id;
  std::string backend;          // of the inference settings
  bool embedding_role = false;  // an embedding model, not an answer model
  bool has_embedding_spec = false;
  std::string revision;
  std::optional<RegistryProjector> projector;
  core::json::Value frontend_form;  // the entry as the front-end model list shows it
};

class LocalModelRegistrySource {
 public:
  virtual ~LocalModelRegistrySource() = default;
  // The registry's entries in registry order.
  virtual core::Result<std::vector<LocalModelRegistryEntry>> entries() const = 0;
};

// The production source: the catalogue, unless another source was installed first.
const LocalModelRegistrySource& production_local_model_registry();
// Installs the production source; the first install wins, a later one is refused (false).
bool install_local_model_registry(std::unique_ptr<LocalModelRegistrySource> source);

}  // namespace model_inventories

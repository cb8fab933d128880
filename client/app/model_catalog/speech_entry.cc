/*
 * Finds a speech model by scanning the built-in inventory in order, passing over entries without a
 * string id, and returns a copy of the match.
 */
#include "model_catalog/speech_entry.h"

#include "model_documents/model_documents.h"

namespace model_catalog {

core::Result<core::json::Value> speech_model_entry(std::string_view id) {
  const auto& models = model_documents::built_in_speech_models();
  if (models.is_array()) {
    for (const auto& m : models) {
      auto it = m.find("id");
      if (it != m.end() && it->is_string() && it->get_ref<const std::string&>() == id) return m;
    }
  }
  return core::fail("Unknown speech model");
}

}  // namespace model_catalog

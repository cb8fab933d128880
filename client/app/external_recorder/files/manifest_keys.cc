#include "external_recorder/files/manifest_keys.h"

#include "external_recorder/files/receive_manifest.h"

namespace external_recorder::files {

core::Result<size_t> manifest_key_index(std::string_view key) {
  // The manifest's own field table, so recognition and reading never disagree.
  const auto& schema = Manifest::schema();
  if (auto index = schema.index_of(key)) return *index;
  return core::fail(schema.unknown_field_message(key));
}

}  // namespace external_recorder::files

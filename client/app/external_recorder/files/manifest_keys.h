#pragma once
// Key recognition of the recorder receive manifest: the index of a key in the manifest's declared
// order (0 `version` ... 15 `pending_publication`). Any other key, case included, is the
// unknown-field error listing all sixteen keys. Which keys must be present is the reader's rule.
#include <cstddef>
#include <string_view>

#include "core/error.h"

namespace external_recorder::files {

inline constexpr size_t kManifestKeyCount = 16;

core::Result<size_t> manifest_key_index(std::string_view key);

}  // namespace external_recorder::files

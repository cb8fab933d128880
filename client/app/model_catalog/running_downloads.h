#pragma once
// The process-wide table of running model and runtime downloads: one shared cancellation flag per
// download id. The installers register their downloads here; the download guards read the flags.
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.h"

namespace model_catalog {

// Registers `id` with a fresh flag (replacing an earlier entry) and returns the flag.
core::SharedCancelFlag register_download(std::string id);
// Registers `id` unless it runs already (nothing then).
std::optional<core::SharedCancelFlag> try_register_download(std::string id);
bool download_running(std::string_view id);
void unregister_download(std::string_view id);
// Sets the flag of `id`; false when no download runs under it.
bool request_cancel(std::string_view id);
// True when `id` has an entry whose flag is set. The table is locked for the look-up only.
bool is_cancel_requested(std::string_view id);

}  // namespace model_catalog

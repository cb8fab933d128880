#pragma once
// The command bodies that are ours (the rest forward to a service operation).
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"

namespace commands {

using Body = core::Result<app::Json> (*)(app::App&, const app::CallArgs&);

// Our own body of a command, or nullptr when the command forwards to its operation.
Body own_body(std::string_view command) noexcept;

inline constexpr size_t kMcpCopyMaxBytes = 65'536;

}  // namespace commands

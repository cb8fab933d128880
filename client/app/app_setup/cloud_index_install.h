#pragma once
// Hands a recording's cloud embedding index to the program: its tables at every workspace
// opening, its routes, and its runs in the recording's list of cloud runs.
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"

namespace app_setup {

void install_cloud_index();

// One cloud index route over the open workspace ("The workspace is not open" without one).
core::Result<app::Json> cloud_index_request(app::App& app, std::string_view path, std::string_view method,
                                            const app::Json& body, std::string_view query);

}  // namespace app_setup

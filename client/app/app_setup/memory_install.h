#pragma once
// Hands the workspace memory to the program: working documents interrupted at every workspace
// opening and at quit, and purged recordings removed from every memory.
#include <string_view>

#include "app_runtime/app.h"
#include "memory/memory.h"

namespace app_setup {

void install_memory(app::App& app);

// The memory routes of voice_api over the open workspace (its error when none is open).
core::Result<app::Json> handle_memory_request(app::App& app, std::string_view method, std::string_view path,
                                              const app::Json& body, std::string_view query);
// The page's question to a workspace memory; runs on the caller's thread until the answer.
core::Result<app::Json> ask_memory(app::App& app, std::string_view space, std::string_view question,
                                   const app::Json& history);
// At quit: every job cancelled; the pass only tries the writer, a held writer leaves it to the
// next start-up.
void recover_interrupted_memory_extractions(app::App& app);

}  // namespace app_setup

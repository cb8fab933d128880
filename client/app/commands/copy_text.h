#pragma once
// Copy of a transcript or notes to the system clipboard, journaled before and after the write.
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"

namespace commands {

// Error "clipboard_write_failed" when the clipboard refused the text (its own error is not passed
// on). `memo_id` is journaled in canonical form only when it is a UUID.
core::Status copy_text_to_clipboard(app::App& app, const std::string& text, bool is_summary,
                                    std::string_view memo_id);

}  // namespace commands

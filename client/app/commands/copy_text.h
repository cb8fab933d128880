#pragma once
// Copy of a transcript or notes to the system clipboard, journaled before and after the write.
#include <functional>
#include <string>
#include <string_view>

#include "app_runtime/app.h"
#include "core/error.h"

namespace commands {

// Counts one copy in the product analytics ("summary" or "transcript", whether it was copied).
using RecordCopyResult = std::function<void(std::string_view result_type, bool success)>;

// The program's count: the process-wide analytics, nothing while they are not initialised.
RecordCopyResult program_copy_result();

// Error "clipboard_write_failed" when the clipboard refused the text (its own error is not passed
// on). `memo_id` is journaled in canonical form only when it is a UUID.
core::Status copy_text_to_clipboard(app::App& app, const std::string& text, bool is_summary,
                                    std::string_view memo_id, const RecordCopyResult& record = program_copy_result());

}  // namespace commands

#pragma once
// The redacted export in two steps: a preview prepares the file text, file name and notice with a
// token binding them to the memo, its revision, the selection, the plan and the source; the
// export prepares again and hands its text on only while the token is unchanged. All of it runs
// under the caller's writer hold and writes nothing.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "redaction/export_document.h"
#include "storage/sqlite.h"

namespace redaction {

inline constexpr std::string_view kRedactionNotice =
    "Part of this document was redacted with replacements. No original values or replacement list are included; "
    "this is not a complete anonymization.";

// A copy that would be written as the document's own text: nothing of it is hidden.
inline constexpr std::string_view kCopyHidesNothing =
    "Nothing in this copy is hidden. Choose what to hide, save your choices and preview the copy again.";

// A copy about to be written that still shows a found value no saved choice hides or keeps.
inline constexpr std::string_view kCopyShowsFound =
    "This copy still shows personal data that no saved choice hides or keeps. Check the copy again, save your "
    "choices and preview it again.";

std::string sanitize_file_name(std::string_view text);
std::string export_file_name(std::string_view title, std::string_view format);

core::Result<core::json::Value> prepare_redacted_export(storage::Connection& conn, const core::json::Value& memo,
                                                        const ExportSelection& selection);
core::Result<core::json::Value> preview_redacted_export(storage::Connection& conn, const core::json::Value& memo,
                                                        const core::json::Value& request);
core::Result<std::string> redacted_export_text(storage::Connection& conn, const core::json::Value& memo,
                                               const core::json::Value& request, std::string_view export_locale);

}  // namespace redaction

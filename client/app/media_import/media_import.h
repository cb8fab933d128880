#pragma once
// Whether an imported file may become a recording: a readable regular file of at least 44 bytes
// that is neither a large-file pointer nor plain text and that the media core's probe accepts.
// Every refusal is journalled (module "import") with its reason; the user sees one text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "storage/sqlite.h"

namespace media_import {

inline constexpr std::string_view kNotValidAudio = "File is not valid audio";
inline constexpr std::string_view kDuplicateName = "import_duplicate_name";

// The probe's duration in seconds (positive, finite), or none when the probe does not know it
// ("duration_unknown" is journalled then). The file itself is left as it is.
core::Result<std::optional<double>> admit_media_file(const std::filesystem::path& path,
                                                    std::string_view operation_id);
// "import_duplicate_name" when any recording (Trash included) has exactly this source name.
core::Status reject_duplicate_name(storage::Connection& conn, std::string_view file_name,
                                   std::string_view operation_id);
// The container names the journal may carry; "other" for anything else.
std::string_view journal_format(const std::optional<std::string>& container_format);

}  // namespace media_import

#pragma once
// Whether an imported file may become a recording: a readable regular file of at least 44 bytes
// that is neither a large-file pointer nor plain text, that the media core's probe accepts and
// whose decoded audio is long enough.
// Every refusal is journalled (module "import") with its reason; the user sees one text.
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "storage/sqlite.h"

namespace media_import {

inline constexpr std::string_view kNotValidAudio = "File is not valid audio";
inline constexpr std::string_view kDuplicateName = "import_duplicate_name";

// Shorter audio holds no word to transcribe: it is refused.
inline constexpr double kMinimumAudioSeconds = 0.5;

// The length in seconds of the audio the media core decodes (positive, finite); when it cannot
// decode the whole file, the probe's length, or nothing when the probe does not know it either.
// Audio shorter than kMinimumAudioSeconds, and audio that ends before its declared length, is refused.
core::Result<std::optional<double>> admit_media_file(const std::filesystem::path& path, std::string_view operation_id);
// "import_duplicate_name" when any recording (Trash included) has exactly this source name.
core::Status reject_duplicate_name(storage::Connection& conn, std::string_view file_name,
                                   std::string_view operation_id);
// The container names the journal may carry; "other" for anything else.
std::string_view journal_format(const std::optional<std::string>& container_format);

}  // namespace media_import

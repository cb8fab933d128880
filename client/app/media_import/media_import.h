#pragma once
// Whether an imported file may become a recording: a readable regular file of at least 44 bytes
// that is neither a large-file pointer nor plain text, that the media core's probe accepts and
// whose decoded audio is long enough.
// Every refusal is journalled (module "import") with its reason; the user sees one text.
#include <filesystem>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "storage/sqlite.h"

namespace media_import {

inline constexpr std::string_view kNotValidAudio = "File is not valid audio";
inline constexpr std::string_view kDuplicateName = "import_duplicate_name";

// The audio of an import that does not decode cleanly whole (cut off, a damaged packet, two
// sounds), as the program's own recording format: mono 16-bit PCM at 48 kHz, beside the upload.
inline constexpr std::string_view kDecodedCopyName = "decoded.wav";
inline constexpr int32_t kDecodedCopyRate = 48000;

// Beside the upload, in its own folder.
inline std::filesystem::path decoded_copy_path(const std::filesystem::path& upload) {
  return upload.parent_path() / kDecodedCopyName;
}

struct AdmittedMedia {
  std::optional<double> seconds;        // positive and finite when known
  std::filesystem::path decoded_copy;  // the recording's audio when not the file itself
};

// A recording is as long as the audio the media core decodes. A file that decodes cleanly whole
// is its own audio. Otherwise, given `decoded_copy`, whatever decodes of it is written there and
// becomes the recording's audio, so that every later step reads what was counted; without it (or
// when nothing decodes) the probe's length stands, or none. Without a copy, audio that ends before
// its declared length is refused: nothing later could read it. A PCM WAV cut inside its last sample
// frame becomes, in the copy, its whole frames; one whose block align is not its frame size is
// refused.
core::Result<AdmittedMedia> admit_media_file(const std::filesystem::path& path, std::string_view operation_id,
                                             const std::filesystem::path& decoded_copy = {});
// "import_duplicate_name" when any recording (Trash included) has exactly this source name.
core::Status reject_duplicate_name(storage::Connection& conn, std::string_view file_name,
                                   std::string_view operation_id);
// The container names the journal may carry; "other" for anything else.
std::string_view journal_format(const std::optional<std::string>& container_format);

}  // namespace media_import

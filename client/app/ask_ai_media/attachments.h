#pragma once
// Local media the user attaches to questions: the file is copied into the workspace's
// `ask-ai-media/<uuid>/source.<ext>` and registered in an in-memory table (at most 24 entries,
// empty at every start). The path comes from the page: it is opened without following a link and
// copied from that one descriptor, so what was checked is what is copied; folders are 0700 and the
// copy 0600, since the media are the user's own recordings and pictures.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace ask_ai_media {

inline constexpr size_t kMaxAttachments = 24;
inline constexpr uint64_t kMaxMediaBytes = uint64_t{64} << 20;
inline constexpr size_t kMaxImageBytes = size_t{10} << 20;
inline constexpr uint32_t kMaxImageSide = 4096;
inline constexpr uint64_t kMaxImagePixels = 16'000'000;

inline constexpr std::string_view kMediaUnavailable = "Media file is unavailable";
inline constexpr std::string_view kMediaSize = "Choose a nonempty local media file smaller than 64 MB";
inline constexpr std::string_view kUnsupportedMedia = "Choose a supported audio file, PNG or JPEG image";
inline constexpr std::string_view kNotAnImage = "Choose a PNG or JPEG image";
inline constexpr std::string_view kInvalidImage = "Choose a valid PNG or JPEG image";
inline constexpr std::string_view kImageLimits = "Images must be at most 10 MB and 4096 × 4096 pixels";
inline constexpr std::string_view kTableFull = "Remove an attachment before adding more media";
inline constexpr std::string_view kMediaChanged = "Media changed while attaching; select it again";
inline constexpr std::string_view kRemovalUnavailable = "Attachment removal unavailable";
inline constexpr std::string_view kOtherWorkspace = "Attachment belongs to another workspace";
inline constexpr std::string_view kInUse = "Attachment is in use; try again later";
inline constexpr std::string_view kCleanupFailed = "Attachment cleanup failed; try again";

struct MediaAttachment {
  std::string space;
  std::string title;
  std::string kind;  // "audio" or "image"
  std::string sha256;
  std::filesystem::path path;
  std::filesystem::path dir;
};

// A turn that uses an attachment holds a reference too; removal waits until it is dropped.
struct AttachmentTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const MediaAttachment>> entries;
};

// A regular file (not a link) of 1 byte to 64 MiB.
core::Status check_media_file(const std::filesystem::path& path);
// "image/png" or "image/jpeg" within the size and pixel bounds.
core::Result<std::string> check_image(std::string_view bytes);
// "audio", "image", or nothing for an extension that is not accepted.
std::optional<std::string> media_kind_of_extension(std::string_view extension);

// Copies and registers; {id, kind, sha256, title}.
core::Result<core::json::Value> attach_file(AttachmentTable& table, const std::filesystem::path& workspace_dir,
                                            const std::filesystem::path& source, std::string_view space);

core::Status remove_attachment(AttachmentTable& table, std::string_view id, std::string_view space);

}  // namespace ask_ai_media

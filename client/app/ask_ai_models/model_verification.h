#pragma once
// Proof that a model file is the catalogued one: a regular file of the catalogue size whose
// SHA-256 equals the catalogue digest. A success is remembered per path with the file's size and
// modification time for the rest of the process and redone when either changes. At most one
// weights file is hashed at a time; a second caller for the same file waits and then finds the
// result instead of reading gigabytes again.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "local_ai_models/file_hash.h"

namespace ask_ai_models {

inline constexpr std::string_view kModelChanged = "Model changed during verification; retry when installation completes";
inline constexpr std::string_view kPrepareMultimodal = "Prepare experimental multimodal files in Settings";
inline constexpr std::string_view kProjectorIncomplete =
    "Multimodal projector is missing or incomplete; prepare it in Settings";
inline constexpr std::string_view kProjectorMismatch = "Multimodal projector verification failed; prepare it again";
inline constexpr std::string_view kProjectorChanged = "Projector changed during verification";

struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_seconds = 0;
  uint32_t mtime_nanos = 0;
  bool operator==(const FileStamp&) const = default;
};

// A catalogued file: its display name (messages begin with it), place, size and digest.
struct CataloguedFile {
  std::string name;
  std::filesystem::path path;
  uint64_t size_bytes = 0;
  std::string sha256;
};

// The verified weights path, or: "<name> is not installed", "<name> is missing or has an
// unexpected size" (never hashed), "<name> failed SHA-256 verification; reinstall it",
// kModelChanged, the check's text, or the operating system's text.
core::Result<std::filesystem::path> verify_model_weights(const CataloguedFile& weights,
                                                         const local_ai_models::ContinueCheck& check);

// The verified projector path, or kPrepareMultimodal, kProjectorIncomplete, kProjectorMismatch,
// kProjectorChanged, the check's or the operating system's text. Takes no hash lock.
core::Result<std::filesystem::path> verify_projector_file(const CataloguedFile& projector,
                                                          const local_ai_models::ContinueCheck& check);

// Without hashing: true when verified (here or by the background task), false when present but
// not yet verified, or the size texts of verify_model_weights, or the background task's failure
// text while the file's stamp is unchanged.
core::Result<bool> check_installed_files(const CataloguedFile& weights);

enum class ProjectorState { Verified, Present, Unavailable };
ProjectorState projector_state(const CataloguedFile& projector);

// What the background verification found for a file at a stamp (no text: verified).
void record_verification_outcome(const std::filesystem::path& path, const FileStamp& stamp,
                                 std::optional<std::string> failure);

// The stamp of a file: nothing when its metadata cannot be read.
core::Result<FileStamp> file_stamp(const std::filesystem::path& path);

// Hashes of weights files done by this process (tests: one hash per path and stamp).
uint64_t weights_hash_count();

}  // namespace ask_ai_models

#pragma once
// The two speaker model files of local diarisation (segmentation and embedding), their folder
// `models/speaker-diarization` below the model storage root, and their verification: exact sizes,
// SHA-256 digests, and the `verified` marker that caches a successful check. The marker holds one
// fingerprint per file ("name:size:mtime-in-ns" and a line feed, segmentation first); any change of
// name, size or modification time makes it stale.
//
// This build carries no verified digests for the published files: the built-in set's digests are
// empty, which no file matches, so the models count as unverifiable and are never downloaded.
// A set with digests (tests make theirs at run time) goes through the very same checks.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace speaker_models {

struct ModelFile {
  std::string name;
  uint64_t bytes = 0;
  std::string sha256;  // lower-case hex; empty: no verified digest known
  std::string download_path;
  // Where the hubs publish the file: "owner/repository", the 40-hex revision it is pinned to and its
  // path in the repository. Empty: the program's own mirror is its one source.
  std::string hub_repository;
  std::string hub_revision;
  std::string hub_file;
  bool has_hub_location() const { return !hub_repository.empty() && !hub_revision.empty() && !hub_file.empty(); }
};

struct ModelSet {
  ModelFile segmentation;
  ModelFile embedding;
  uint64_t expected_bytes() const { return segmentation.bytes + embedding.bytes; }
  // Both digests are known, so a download can be checked.
  bool verifiable() const { return segmentation.sha256.size() == 64 && embedding.sha256.size() == 64; }
};

const ModelSet& builtin_model_set();

inline constexpr std::string_view kNotInstalled =
    "Speaker diarization models are not installed or have an unexpected size; install them in Settings";
inline constexpr std::string_view kChecksumFailed =
    "Speaker diarization model checksum verification failed; install the models again in Settings";
inline constexpr std::string_view kMarkerName = "verified";

// `root`/models/speaker-diarization.
std::filesystem::path speaker_model_dir(const std::filesystem::path& root);
// The model file's partial download: its last extension replaced by "download".
std::filesystem::path partial_path(const std::filesystem::path& model_path);

// Every existing path of the tree (models, the folder, both files, the marker) canonicalises to a
// place inside `root` as given (component by component); a missing path is passed over.
bool model_tree_contained(const std::filesystem::path& root, const ModelSet& set = builtin_model_set());

core::Result<std::string> model_file_fingerprint(const std::filesystem::path& path);
core::Result<std::string> expected_verification_marker(const std::filesystem::path& segmentation,
                                                       const std::filesystem::path& embedding);

// The full check; writes the marker after hashing.
core::Status verify_speaker_models(const std::filesystem::path& root, const ModelSet& set = builtin_model_set());
// The embedding model is inside the root, of its size and digest.
core::Result<bool> embedding_model_usable(const std::filesystem::path& root, const ModelSet& set = builtin_model_set());

// min(available parallelism, 4); 1 when unknown.
uint32_t speaker_thread_count();

}  // namespace speaker_models

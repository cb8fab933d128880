/*
 * Decides whether the two model files below a storage root can be used. verify_speaker_models goes
 * from the cheap test to the costly one: sizes, then the stored marker, and only if that does not
 * match a hash of both files, after which the marker is written anew. embedding_model_usable goes
 * another way, through containment, size and cached_file_sha256, and does not read the marker's
 * text.
 */
#include "speaker_models/model_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "speaker_models/hub_locations.h"
#include "transcript_timing/media_hash.h"

namespace speaker_models {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Compares whole components, so /data/models2 does not count as inside /data/models, which a plain
// string prefix test would accept.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A regular file of exactly `bytes`.
bool file_of_size(const fs::path& p, uint64_t bytes) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes;
}

}  // namespace

// The published files' digests and hub locations are build settings: empty digests leave the models
// unverifiable; an empty hub location leaves the own mirror as the one source.
const ModelSet& builtin_model_set() {
  // Built on the first call and shared from then on. The hub pointers are copied into strings, so
  // an unknown one must be empty text, not null.
  static const ModelSet set{
      {"pyannote-segmentation-3.0.int8.onnx", 1'540'506, VESPERLYN_SPEAKER_SEGMENTATION_SHA256,
       "speaker-diarization/9403a69/pyannote-segmentation-3.0.int8.onnx", kSegmentationHub.repository,
       kSegmentationHub.revision, kSegmentationHub.file},
      {"3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx", 26'485'263, VESPERLYN_SPEAKER_EMBEDDING_SHA256,
       "speaker-diarization/c59158379255/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx",
       kEmbeddingHub.repository, kEmbeddingHub.revision, kEmbeddingHub.file},
  };
  return set;
}

fs::path speaker_model_dir(const fs::path& root) { return root / "models" / "speaker-diarization"; }

fs::path partial_path(const fs::path& model_path) {
  fs::path p = model_path;
  p.replace_extension("download");
  return p;
}

bool model_tree_contained(const fs::path& root, const ModelSet& set) {
  const fs::path dir = speaker_model_dir(root);
  for (const fs::path& p : {root / "models", dir, dir / set.segmentation.name, dir / set.embedding.name,
                            dir / std::string(kMarkerName)}) {
    struct stat st {};
    // lstat sees a dangling link as an existing path, and canonical then fails on it; stat would
    // report ENOENT and the link would be passed over.
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(p, ec);
    if (ec || !starts_with_components(canonical, root)) return false;
  }
  return true;
}

core::Result<std::string> model_file_fingerprint(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail(std::string(std::strerror(errno)));
  // A negative time would wrap to a huge number in the unsigned cast below.
  if (st.st_mtim.tv_sec < 0) return core::fail("time is before the Unix epoch");
  // Seconds times 10^9 plus the nanoseconds, written without 128-bit arithmetic.
  const auto sec = static_cast<uint64_t>(st.st_mtim.tv_sec);
  const auto nsec = static_cast<uint64_t>(st.st_mtim.tv_nsec);
  // The padding keeps the digits in place: 5 s and 7 ns give 5000000007. With zero seconds the
  // nanoseconds stand alone, without leading zeros.
  const std::string time = sec ? fmt::format("{}{:09}", sec, nsec) : fmt::format("{}", nsec);
  std::string name = path.filename().string();
  return fmt::format("{}:{}:{}", name, static_cast<uint64_t>(st.st_size), time);
}

core::Result<std::string> expected_verification_marker(const fs::path& segmentation, const fs::path& embedding) {
  const std::string a = TRY(model_file_fingerprint(segmentation));
  const std::string b = TRY(model_file_fingerprint(embedding));
  return a + "\n" + b + "\n";
}

core::Status verify_speaker_models(const fs::path& root, const ModelSet& set) {
  const fs::path dir = speaker_model_dir(root);
  const fs::path seg = dir / set.segmentation.name, emb = dir / set.embedding.name;
  if (!file_of_size(seg, set.segmentation.bytes) || !file_of_size(emb, set.embedding.bytes))
    return core::fail(std::string(kNotInstalled));
  // Taken before hashing: a file modified meanwhile gets another modification time, so the marker
  // written below is already stale and the next check hashes again.
  const std::string marker = TRY(expected_verification_marker(seg, emb));
  // A marker that is absent, unreadable or different is no error; it only leads to the hashing
  // below.
  if (auto stored = core::fs::read_owned_file_or_set_aside(dir / std::string(kMarkerName), "speaker-model-marker", 4096, core::fs::kOwnedReadableByOthers);
      stored && *stored == marker)
    return {};
  for (const ModelFile* f : {&set.segmentation, &set.embedding}) {
    const std::string digest = TRY(core::sha256_file_hex(dir / f->name));
    if (f->sha256.empty() || digest != f->sha256) return core::fail(std::string(kChecksumFailed));
  }
  // A failed marker write fails the whole check, even though both digests matched.
  return core::fs::atomic_replace(dir / std::string(kMarkerName), marker);
}

// Each failed check answers false, and so does a hash that cannot be taken.
core::Result<bool> embedding_model_usable(const fs::path& root, const ModelSet& set) {
  // Containment comes first, so a model linked from outside the root is not hashed.
  if (!model_tree_contained(root, set)) return false;
  const fs::path emb = speaker_model_dir(root) / set.embedding.name;
  if (!file_of_size(emb, set.embedding.bytes)) return false;
  auto digest = transcript_timing::cached_file_sha256(emb);
  return digest && !set.embedding.sha256.empty() && *digest == set.embedding.sha256;
}

uint32_t speaker_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 4u);
}


}  // namespace speaker_models

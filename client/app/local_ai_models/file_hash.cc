#include "local_ai_models/file_hash.h"

#include "analytics_downloads/downloads.h"
#include "core/digest.h"

namespace local_ai_models {

core::Status always_continue() { return {}; }

// The hash of a download's file counts as its verification time in the download's analytics.
core::Result<std::string> sha256_file(const std::filesystem::path& path, const ContinueCheck& check) {
  auto timer = analytics_downloads::begin_verify();
  auto digest = core::sha256_file_checked(path, check, kHashChunkBytes);
  analytics_downloads::end_verify(std::move(timer));
  return digest;
}

}  // namespace local_ai_models

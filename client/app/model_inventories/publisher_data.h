#pragma once
// Publisher data that this build does not carry.
//
// Some values of the built-in inventories can only come from the models' publishers: the licence
// texts' digests and links, the audit dates, the diarisation package's hub repository, revision
// and the digests of its files. Where a value is not known it is the empty text, never a made-up
// one. Every consumer treats an empty value as "not available": a download or a file check against
// an empty digest is refused (nothing can be verified against it), an empty link is never opened,
// and the diarisation package is not offered while `diarization_package_complete` fails.
#include <string_view>

#include "asset_download/source_registry.h"
#include "core/error.h"

namespace model_inventories {

inline constexpr std::string_view kUnfilledPublisherValue = "";

inline constexpr const char* kDiarizationPackageIncompleteText =
    "Speaker diarization model package is not available in this build";

// True for exactly 64 lower-case hexadecimal digits.
constexpr bool is_verifiable_sha256(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (char c : digest)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The package can be downloaded and checked only with a repository, a 40-digit revision, at least
// one file and a verifiable digest for every file.
core::Status diarization_package_complete(const asset_download::Model& package);

}  // namespace model_inventories

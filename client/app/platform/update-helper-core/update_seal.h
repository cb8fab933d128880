#pragma once
// How an update is trusted on Linux. An update image is a tar archive of one application bundle
// (a folder named N.app). The bundle carries seal.json, listing every other file it holds with its
// path, mode, size and SHA-256, and seal.sig, the publisher's Ed25519 signature of seal.json's
// bytes. The publisher's public key is a setting of the program: without one (release builds here)
// every update is "unverifiable" and nothing is installed.
//
// A bundle is trusted when its seal verifies under the key, names a publisher and a bundle id the
// policy trusts and the expected version, lists exactly the files the folder holds (no link,
// nothing more, nothing less, every mode, size and digest equal), and its executable is an ELF
// file for the request's architecture.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/record.h"
#include "update_records.h"

namespace calbrest_update_helper_core {

struct SealFile {
  std::string path;  // relative to the bundle, "/"-separated
  uint32_t mode = 0;
  uint64_t size = 0;
  std::string sha256;
  static const core::json::Schema<SealFile>& schema();
};

struct Seal {
  uint32_t schema_version = 1;
  std::string publisher;
  std::string bundle_id;
  std::string version;
  std::string executable;
  std::vector<SealFile> files;
  static const core::json::Schema<Seal>& schema();
};

struct Trust {
  std::string publisher_key_hex;  // 64 hexadecimal digits of the raw Ed25519 public key
};
// The key the program was built with (empty unless the build sets one).
Trust built_in_trust();

core::Status verify_signature(std::string_view message, std::string_view signature, const Trust& trust);

// The image's seal verifies and names a trusted publisher (read from the archive, nothing extracted).
core::Status verify_platform_trust(const UpdatePolicy& policy, const std::filesystem::path& image, const Trust& trust);

// Extracts the image into `into` (an empty folder): only folders and regular files under one
// top-level N.app, relative paths without "..", modes kept to their permission bits. Answers the
// bundle's path.
core::Result<std::filesystem::path> extract_image(const std::filesystem::path& image, const std::filesystem::path& into);

// The bundle's main executable, or why the bundle is not trusted.
core::Result<std::filesystem::path> verify_bundle(const UpdatePolicy& policy, std::string_view version,
                                                  Architecture architecture, const std::filesystem::path& bundle,
                                                  const Trust& trust);

// The folder is a real directory (a link to one is not), with the ".app" extension when asked.
core::Status validate_bundle_path(const std::filesystem::path& path, bool require_extension);

}  // namespace calbrest_update_helper_core

#pragma once
// The fixed values that recognise the one factory package and its images, and the one-byte mask
// of its masked texts: settings kept in this one place. This build carries none, so every package
// is reported unrecognised and no USB recovery record validates; tests hand in their own.
#include <cstdint>
#include <optional>
#include <string>

namespace firmware_upgrade {

struct FirmwareIdentity {
  std::string factory_source_sha256;  // the package file
  std::string app_sha256;             // the application image the USB path writes
  std::string loader_sha256;          // the flash loader the USB path runs
  std::optional<uint8_t> mask;
  std::string boot_sha256;    // the recorder's 4096-byte boot sector
  std::string layout_sha256;  // the first 872 bytes of the recorder's flash layout table

  bool recognises_packages() const {
    return !factory_source_sha256.empty() && !app_sha256.empty() && !loader_sha256.empty() && mask.has_value();
  }
};

// The values of this build: empty.
inline const FirmwareIdentity& release_identity() {
  static const FirmwareIdentity none{};
  return none;
}

}  // namespace firmware_upgrade

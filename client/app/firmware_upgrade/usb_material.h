#pragma once
// What the USB path writes for one package: the application image and the flash loader that
// runs it, with their digests. Only the package converter makes one.
#include <cstdint>
#include <string>
#include <vector>

namespace firmware_upgrade {

struct UsbFirmwareMaterial {
  std::string source_sha256;  // the inspected package file's
  std::vector<uint8_t> app_image;
  std::vector<uint8_t> loader_image;
  std::string app_sha256;
  std::string loader_sha256;
};

}  // namespace firmware_upgrade

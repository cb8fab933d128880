#pragma once
// What a chosen package file is: read once, recognised (factory container, over-the-air image,
// FAT image or unknown) and described in a report; the one recognised factory package is also
// converted. Nothing in the file is executed, written or sent anywhere.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "firmware_package/inspection.h"
#include "firmware_package/package_file.h"

namespace firmware_package {

// The fixed values that recognise the factory package; empty in this build's settings.
struct RecognitionSettings {
  std::string factory_source_sha256;
  std::optional<uint8_t> mask;
  std::string app_sha256;     // the unmasked "app.bin" the USB path writes
  std::string loader_sha256;  // the unmasked "adfus_u.bin" it runs
};

// The report, every member present, or "firmware_package_corrupt".
core::Result<core::json::Value> inspect_bytes(const PackageFileIdentity& file, const RecognitionSettings& settings);

// The one recognised factory package as an over-the-air payload, or "factory_source_unrecognized"
// and the conversion's other codes.
struct ConvertedPayload {
  PreparedPayload prepared;
  std::vector<uint8_t> payload;
};
core::Result<ConvertedPayload> convert_factory_package(std::string_view package_sha256, std::span<const uint8_t> bytes,
                                                       const RecognitionSettings& settings);

// Reading, inspection and, for a factory container, conversion; the reading codes and
// "firmware_package_corrupt" are its only failures.
core::Result<PackageInspection> inspect_package_file(const std::filesystem::path& path,
                                                     const RecognitionSettings& settings);

// The USB path's images from the recognised package: a reading code, "firmware_package_corrupt" or
// "usb_package_unsupported".
struct UsbImages {
  std::string source_sha256;
  std::vector<uint8_t> app_image;
  std::vector<uint8_t> loader_image;
};
core::Result<UsbImages> prepare_usb_material(const std::filesystem::path& path, const RecognitionSettings& settings);

}  // namespace firmware_package

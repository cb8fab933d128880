#pragma once
// The firmware package load of an upgrade, a blocking task that the firmware commands start.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace pipeline {

inline constexpr std::string_view kFirmwarePackageChanged = "firmware_package_changed";

// A failure of the firmware load: the reason code and its text.
struct FirmwareLoadError {
  std::string reason_code;
  std::string message;
};

// The firmware subsystem's reads of a package file; `identity` is what each read recorded of the file.
template <typename Package, typename Conversion>
struct FirmwarePackageReads {
  std::function<std::expected<Package, FirmwareLoadError>(const std::string& path)> inspect;
  std::function<std::expected<Conversion, FirmwareLoadError>(const std::string& path)> convert_for_usb;
  std::function<std::string(const Package&)> package_identity;
  std::function<std::string(const Conversion&)> conversion_identity;
};

template <typename Package, typename Conversion>
struct LoadedFirmware {
  Package package;
  std::optional<Conversion> usb;
};

// Inspects the package; for the USB transport converts it too and refuses when the two reads saw
// different files.
template <typename Package, typename Conversion>
std::expected<LoadedFirmware<Package, Conversion>, FirmwareLoadError> load_upgrade_package(
    const FirmwarePackageReads<Package, Conversion>& reads, const std::string& path, bool usb_adfu) {
  auto package = reads.inspect(path);
  if (!package) return std::unexpected(package.error());
  if (!usb_adfu) return LoadedFirmware<Package, Conversion>{std::move(*package), std::nullopt};
  auto conversion = reads.convert_for_usb(path);
  if (!conversion) return std::unexpected(conversion.error());
  if (reads.conversion_identity(*conversion) != reads.package_identity(*package))
    return std::unexpected(FirmwareLoadError{std::string(kFirmwarePackageChanged), std::string(kFirmwarePackageChanged)});
  return LoadedFirmware<Package, Conversion>{std::move(*package), std::move(*conversion)};
}

}  // namespace pipeline

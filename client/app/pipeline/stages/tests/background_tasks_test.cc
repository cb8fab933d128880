/*
 * Drives the firmware load with fake readers over one in-memory string, so the content can change
 * between two reads of the same path. The USB load compares the identity from the inspection with
 * the one from the conversion and refuses when they differ; the other transport only inspects.
 */
#include "pipeline/stages/background_tasks.h"

#include <gtest/gtest.h>

namespace pipeline {
namespace {

struct Package {
  std::string identity;
};

TEST(FirmwareLoad, UsbTransportRefusesAFileThatChangedBetweenReads) {
  int inspections = 0, conversions = 0;
  std::string on_disk = "v1";
  FirmwarePackageReads<Package, Package> reads{
      .inspect = [&](const std::string&) -> std::expected<Package, FirmwareLoadError> {
        ++inspections;
        Package p{on_disk};
        // The inspection returns v1 and the conversion that follows sees v2, so the two identities
        // differ.
        on_disk = "v2";  // replaced right after the first read
        return p;
      },
      .convert_for_usb = [&](const std::string&) -> std::expected<Package, FirmwareLoadError> {
        ++conversions;
        return Package{on_disk};
      },
      .package_identity = [](const Package& p) { return p.identity; },
      .conversion_identity = [](const Package& p) { return p.identity; },
  };
  auto usb = load_upgrade_package(reads, "/tmp/fw.bin", true);
  ASSERT_FALSE(usb);
  EXPECT_EQ(usb.error().message, kFirmwarePackageChanged);

  on_disk = "v1";
  inspections = conversions = 0;
  auto ble = load_upgrade_package(reads, "/tmp/fw.bin", false);
  ASSERT_TRUE(ble);
  EXPECT_EQ(ble->package.identity, "v1");
  EXPECT_FALSE(ble->usb.has_value());
  EXPECT_EQ(inspections, 1);
  EXPECT_EQ(conversions, 0);

  reads.inspect = [](const std::string&) -> std::expected<Package, FirmwareLoadError> {
    return std::unexpected(FirmwareLoadError{"firmware_package_unreadable", "unreadable"});
  };
  // A failed inspection comes back with its own reason code, not as a changed package.
  EXPECT_EQ(load_upgrade_package(reads, "/tmp/fw.bin", true).error().reason_code, "firmware_package_unreadable");
}

}  // namespace
}  // namespace pipeline

// Inspection of whole package files the test makes: what each kind of file is reported as.
#include "firmware_package/inspect.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fat_builder.h"
#include "firmware_package/ota_image.h"
#include "package_builder.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::json::Value;
using firmware_package::inspect_package_file;
using firmware_package::RecognitionSettings;

// GoogleTest makes a new fixture object for each test, so the temporary directory and any change
// to the settings end with the test that made them.
class PackageInspect : public ::testing::Test {
 public:
  // Writes the bytes to package.bin, replacing what an earlier call left there, then inspects that
  // path with the current settings. The stream is a temporary, so it is flushed and closed at the
  // end of its statement, before the file is read.
  core::Result<firmware_package::PackageInspection> inspect(const std::vector<uint8_t>& bytes) {
    const fs::path path = dir.file("package.bin");
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
    return inspect_package_file(path, settings);
  }
  // Looks through the whole list, so these checks do not depend on where a warning stands. Tests
  // that care about the place index the list themselves.
  static bool has(const Value& report, const std::string& warning) {
    for (const auto& w : report["warnings"])
      if (w == warning) return true;
    return false;
  }
  // Builds a FAT image with a one-partition manifest and a 700-byte app.bin. With plan set it also
  // gets a product.ini naming app.bin, which is there, and gone.bin, which is not, so the
  // missing-file report has exactly one name to give.
  static std::vector<uint8_t> fat_with(bool plan) {
    firmware_test::FatBuilder b;
    const std::string manifest = "<firmware><partition><name>fw0_sys</name><enable_ota>true</enable_ota></partition></firmware>";
    auto entries = firmware_test::joined({b.file("firmware.xml", {manifest.begin(), manifest.end()}),
                                          b.file("app.bin", std::vector<uint8_t>(700, 1))});
    if (plan) {
      const std::string ini = "swrite 0x0 app.bin\nswrite 0x10 gone.bin\n";
      entries = firmware_test::joined({entries, b.file("product.ini", {ini.begin(), ini.end()})});
    }
    b.root(entries);
    return b.bytes();
  }
  static std::vector<uint8_t> ota_image() {
    auto image = firmware_package::build_ota_image({"V1.3.2", "board-1", 65536, 2},
                                                   {{"app", "main", "1", "0", "app.bin", std::vector<uint8_t>(100, 7)}});
    return *image;
  }

  vtest::TempDir dir;
  RecognitionSettings settings;
};

TEST_F(PackageInspect, AFactoryPackageThatIsNotTheRecognisedOneIsReportedUnconverted) {
  // The plan inside the FAT image makes this a factory container; the same container without it
  // gets another role in the next test.
  const auto package = firmware_test::ContainerBuilder().add("upgrade.fw", fat_with(true)).build();
  auto inspected = inspect(package);
  ASSERT_TRUE(inspected) << inspected.error().message;
  const Value& r = inspected->report;
  // Pins the number of top-level keys, so adding or dropping a report field fails here. The dump
  // shows which one it was.
  EXPECT_EQ(r.size(), 14u) << r.dump();
  EXPECT_EQ(r["format"], "acttest0");
  EXPECT_EQ(r["role"], "factory_flash_container");
  EXPECT_EQ(r["preparation_error"], "factory_source_unrecognized");
  // The preparation error is repeated as the last warning, while the two general ones checked
  // below come first. The order is part of what is tested.
  EXPECT_EQ(r["warnings"].back(), "factory_source_unrecognized");
  EXPECT_TRUE(has(r, "no_ota_payload_in_package"));
  EXPECT_TRUE(has(r, "adfu_plan_requires_usb_not_implemented"));
  EXPECT_TRUE(has(r, "adfu_plan_evidence_only"));
  EXPECT_TRUE(has(r, "adfu_referenced_file_missing"));
  EXPECT_EQ(r["adfu"]["missing_files"], Value::array({"gone.bin"}));
  EXPECT_EQ(r["manifest"]["partitions"].size(), 1u);
  EXPECT_EQ(r["integrity"]["read_only"], true);
  EXPECT_EQ(r["integrity"]["contained_code_executed"], false);
  // firmware.xml, app.bin and product.ini: files inside the FAT image are counted, not the
  // container's single entry.
  EXPECT_EQ(r["integrity"]["inner_file_count"], 3);
  // The manifest's one partition has enable_ota set to true.
  EXPECT_EQ(r["integrity"]["ota_partition_count"], 1);
  EXPECT_EQ(r["integrity"]["adfu_plan_present"], true);
  EXPECT_EQ(r["warnings"][0], "authenticity_unknown");
  EXPECT_EQ(r["warnings"][1], "compatibility_unknown");
  // An unrecognised source does not make the inspection fail. The report is complete, but neither
  // a prepared result nor a payload comes with it.
  EXPECT_FALSE(inspected->prepared);
  EXPECT_FALSE(inspected->payload);
  // Recognised by its digest, the package goes on to the conversion (not in this build).
  settings.factory_source_sha256 = r["sha256"];
  // The same bytes are written again, so their digest equals the one just put in the settings.
  // Just the change of error is checked, not which result takes its place.
  EXPECT_NE((*inspect(package)).report["preparation_error"], "factory_source_unrecognized");
}

TEST_F(PackageInspect, EachKindOfFileGetsItsRoleAndWarnings) {
  // Without the plan the role falls from factory container to plain file system image, and the
  // preparation error is null instead of factory_source_unrecognized.
  auto fs_only = inspect(firmware_test::ContainerBuilder().add("upgrade.fw", fat_with(false)).build());
  ASSERT_TRUE(fs_only);
  EXPECT_EQ(fs_only->report["role"], "filesystem_image");
  EXPECT_TRUE(has(fs_only->report, "no_ota_payload_in_package"));
  EXPECT_TRUE(fs_only->report["preparation_error"].is_null());

  auto image = ota_image();
  image[4] ^= 1;  // the header's checksum no longer matches
  auto ota = inspect(image);
  ASSERT_TRUE(ota);
  EXPECT_EQ(ota->report["format"], "aota");
  EXPECT_EQ(ota->report["role"], "ota_image");
  EXPECT_TRUE(has(ota->report, "ota_header_crc_mismatch"));
  EXPECT_EQ(ota->report["integrity"]["ota_image_present"], true);

  // The same damaged image, now as a container entry. The role still comes from the image inside,
  // but its header warning is not raised for the outer file.
  auto embedded = inspect(firmware_test::ContainerBuilder().add("ota.bin", image).build());
  ASSERT_TRUE(embedded);
  EXPECT_EQ(embedded->report["role"], "ota_image");
  EXPECT_FALSE(has(embedded->report, "ota_header_crc_mismatch")) << "the image warnings are the file's own";
  EXPECT_FALSE(has(embedded->report, "no_ota_payload_in_package"));

  // The bare image without a container around it gets a format and a warning of its own.
  auto fat = inspect(fat_with(false));
  ASSERT_TRUE(fat);
  EXPECT_EQ(fat->report["format"], "fat_image");
  EXPECT_TRUE(has(fat->report, "filesystem_image_not_ota_payload"));

  // Unknown content is a successful inspection with a warning, not an error. Compare the next
  // test, where a known beginning turns bad content into an error.
  auto tiny = inspect({'a', 'b', 'c'});
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->report["format"], "unknown");
  EXPECT_TRUE(has(tiny->report, "unrecognized_firmware_container"));
}

TEST_F(PackageInspect, WhatStartsLikeAKnownFormatAndIsNotOneIsCorrupt) {
  // Five bytes are enough to be taken for an over-the-air image and far too few to be one.
  EXPECT_EQ(inspect({'A', 'O', 'T', 'A', 0}).error().message, "firmware_package_corrupt");
  auto broken_fat = fat_with(false);
  // Three is not a power of two, so the FAT parser refuses the boot sector. The container around
  // it is intact, which shows that a fault in the inner image condemns the whole package.
  broken_fat[29] = 3;  // sectors per cluster
  EXPECT_EQ(inspect(firmware_test::ContainerBuilder().add("upgrade.fw", broken_fat).build()).error().message,
            "firmware_package_corrupt");
  // Called directly, because the fixture's helper would first create the file.
  EXPECT_EQ(inspect_package_file(dir.file("missing.bin"), settings).error().message, "firmware_inspect_not_found");
}

TEST_F(PackageInspect, WithoutTheSettingsNoPackageYieldsUsbMaterial) {
  const auto package = firmware_test::ContainerBuilder().add("upgrade.fw", fat_with(true)).build();
  // Needed for two reasons: it writes the package.bin that the next call opens, and it shows that
  // the package can be inspected, so the refusal below concerns the USB material alone.
  ASSERT_TRUE(inspect(package));
  EXPECT_EQ(firmware_package::prepare_usb_material(dir.file("package.bin"), settings).error().message,
            "usb_package_unsupported");
}

}  // namespace

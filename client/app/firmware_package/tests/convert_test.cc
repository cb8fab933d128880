// Conversion of the recognised factory package into the over-the-air payload and the USB images,
// on packages the test generates and recognises by their own digests.
#include <gtest/gtest.h>

#include <fstream>

#include "factory_package.h"
#include "firmware_package/ota_image.h"
#include "firmware_package/temp_payload.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using firmware_package::convert_factory_package;

std::string conversion_code(const std::vector<uint8_t>& package, const firmware_package::RecognitionSettings& settings) {
  auto converted = convert_factory_package(core::sha256_hex(package), package, settings);
  return converted ? "ok" : converted.error().message;
}

TEST(FactoryConversion, TheRecognisedPackageConvertsAndDecodesBackToItsParts) {
  const firmware_test::FactoryPackageParts parts;
  const auto package = firmware_test::factory_package(parts);
  const auto settings = firmware_test::recognising(package, parts);
  auto converted = convert_factory_package(core::sha256_hex(package), package, settings);
  ASSERT_TRUE(converted) << converted.error().message;
  const auto& p = converted->prepared;
  EXPECT_EQ(p.source_sha256, settings.factory_source_sha256);
  EXPECT_EQ(p.payload_sha256, core::sha256_hex(converted->payload));
  EXPECT_EQ(p.payload_bytes, converted->payload.size());
  EXPECT_EQ(p.conversion, "nested_temp_lzma");
  EXPECT_EQ(p.targets, std::vector<std::string>{"mcu"});
  EXPECT_EQ(p.board_name, "ats3085s4_dev_watch_ext_nor");
  ASSERT_EQ(p.components.size(), 3u);
  EXPECT_EQ(p.components[0].name, "app.bin");
  EXPECT_EQ(p.components[0].kind, "SYSTEM");
  EXPECT_EQ(p.components[0].sha256, core::sha256_hex(parts.app)) << "unmasked";
  EXPECT_EQ(p.components[1].kind, "DATA");
  EXPECT_EQ(p.components[2].name, "TEMP.bin");
  EXPECT_EQ(p.components[2].kind, "TEMP");
  EXPECT_LE(p.temp_bytes, 1024u * 1024u);
  // The payload is one image holding TEMP.bin, which unwraps to the inner image.
  const auto outer = firmware_package::parse_ota_image(converted->payload);
  ASSERT_TRUE(outer);
  ASSERT_EQ(outer->files.size(), 2u);
  EXPECT_EQ(outer->files[1].name, "TEMP.bin");
  const auto inner = firmware_package::unwrap_temp_payload(
      std::span(converted->payload).subspan(outer->files[1].offset, outer->files[1].length));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->size(), p.inner_bytes);

  // The manifest's decimal form of the same version is the same version.
  firmware_test::FactoryPackageParts decimal;
  decimal.manifest_version_code = "65536";
  const auto decimal_package = firmware_test::factory_package(decimal);
  EXPECT_EQ(conversion_code(decimal_package, firmware_test::recognising(decimal_package)), "ok");
}

TEST(FactoryConversion, AnythingButTheRecognisedPackageIsRefused) {
  const auto package = firmware_test::factory_package();
  const auto settings = firmware_test::recognising(package);
  auto changed = package;
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(conversion_code(changed, settings), "factory_source_unrecognized") << "any changed byte";
  EXPECT_EQ(conversion_code(package, {}), "factory_source_unrecognized") << "a build without the settings";

  struct Case {
    const char* what;
    firmware_test::FactoryPackageParts parts;
    const char* code;
  };
  std::vector<Case> cases(3);
  cases[0] = {"a third over-the-air partition", firmware_test::FactoryPackageParts(), "firmware_conversion_unsupported"};
  cases[0].parts.third_ota_partition = true;
  cases[1] = {"two version records", firmware_test::FactoryPackageParts(), "firmware_conversion_unsupported"};
  cases[1].parts.second_param = true;
  cases[2] = {"an application larger than its partition", firmware_test::FactoryPackageParts(), "firmware_conversion_too_large"};
  cases[2].parts.app.resize(1'486'849, 1);
  for (const Case& c : cases) {
    const auto built = firmware_test::factory_package(c.parts);
    EXPECT_EQ(conversion_code(built, firmware_test::recognising(built, c.parts)), c.code) << c.what;
  }
}

TEST(FactoryConversion, TheTempWrapperAndItsStreamAreReadStrictly) {
  const std::vector<uint8_t> inner(5000, 7);
  const auto stream = *firmware_package::xz_compress(inner);
  EXPECT_TRUE(firmware_package::has_expected_xz_form(stream));
  auto wrapped = *firmware_package::wrap_lzma(stream, inner.size());
  EXPECT_EQ(*firmware_package::unwrap_temp_payload(wrapped), inner);
  auto longer = wrapped;
  longer.push_back(0);
  EXPECT_EQ(firmware_package::unwrap_temp_payload(longer).error().message, "firmware_conversion_failed");
  // Declared one and two bytes short of what the stream holds.
  EXPECT_EQ(firmware_package::xz_decompress(stream, stream.size(), inner.size() - 1).error().message, "firmware_conversion_failed");
  const std::vector<uint8_t> big(20000, 7);
  const auto big_stream = *firmware_package::xz_compress(big);
  EXPECT_EQ(firmware_package::xz_decompress(big_stream, big_stream.size(), 10000).error().message, "firmware_conversion_too_large");
  EXPECT_EQ(firmware_package::xz_decompress(stream, stream.size(), 0).error().message, "firmware_conversion_failed");
}

TEST(FactoryConversion, UsbMaterialComesOnlyFromTheRecognisedPackage) {
  vtest::TempDir dir;
  const auto write = [&](const std::vector<uint8_t>& bytes) {
    std::ofstream(dir.file("package.bin"), std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return dir.file("package.bin");
  };
  const firmware_test::FactoryPackageParts parts;
  const auto package = firmware_test::factory_package(parts);
  const auto settings = firmware_test::recognising(package, parts);
  const auto images = firmware_package::prepare_usb_material(write(package), settings);
  ASSERT_TRUE(images) << images.error().message;
  EXPECT_EQ(images->app_image, parts.app);
  EXPECT_EQ(images->loader_image, parts.loader);
  EXPECT_EQ(images->source_sha256, settings.factory_source_sha256);

  // The inspection of the same file reports the payload it converted to.
  const auto inspected = firmware_package::inspect_package_file(write(package), settings);
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->report["role"], "factory_flash_container");
  EXPECT_EQ(inspected->report["prepared"]["conversion"], "nested_temp_lzma");
  EXPECT_TRUE(inspected->report["preparation_error"].is_null());
  ASSERT_TRUE(inspected->payload);
  EXPECT_EQ(core::sha256_hex(*inspected->payload), inspected->prepared->payload_sha256);
  const auto release = firmware_package::inspect_package_file(write(package), {});
  EXPECT_EQ(release->report["preparation_error"], "factory_source_unrecognized") << "a build without the settings";
  EXPECT_EQ(firmware_package::prepare_usb_material(write(package), {}).error().message, "usb_package_unsupported");

  firmware_test::FactoryPackageParts short_loader;
  short_loader.loader.resize(57'127);
  const auto shorter = firmware_test::factory_package(short_loader);
  EXPECT_EQ(firmware_package::prepare_usb_material(write(shorter), firmware_test::recognising(shorter, short_loader)).error().message,
            "usb_package_unsupported");
}

}  // namespace

// A whole package file from anywhere, through the inspection and the factory conversion. The
// inspection refuses only as corrupt and otherwise reports a known format and role in a form that
// writes and reads back. Without the settings' digest no file converts; with the file's own digest
// taken as the recognised one (and the test mask), every conversion step runs on the bytes: it
// fails with one of its codes or gives an over-the-air payload the strict check accepts.
#include <set>
#include <span>
#include <string>

#include "core/digest.h"
#include "core/json.h"
#include "firmware_package/inspect.h"
#include "firmware_package/ota_image.h"
#include "harness.h"

namespace {

void check_inspection(const firmware_package::PackageFileIdentity& file, const firmware_package::RecognitionSettings& settings) {
  const auto report = firmware_package::inspect_bytes(file, settings);
  if (!report) {
    FUZZ_CHECK(report.error().message == "firmware_package_corrupt", report.error().message);
    return;
  }
  static const std::set<std::string> formats{"unknown", "acttest0", "aota", "fat_image"};
  static const std::set<std::string> roles{"unrecognized", "factory_flash_container", "ota_image", "filesystem_image"};
  FUZZ_CHECK(formats.contains(core::json::member_text(*report, "format")), "an unknown format");
  FUZZ_CHECK(roles.contains(core::json::member_text(*report, "role")), "an unknown role");
  const auto again = core::json::parse(core::json::write_compact(*report));
  FUZZ_CHECK(again && core::json::strict_equal(*again, *report), "the report does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  firmware_package::PackageFileIdentity file;
  file.file_name = "package.fw";
  file.sha256 = core::sha256_hex(bytes);
  file.size = size;
  file.bytes = std::vector<uint8_t>(bytes.begin(), bytes.end());

  const firmware_package::RecognitionSettings release;
  check_inspection(file, release);
  const auto unrecognised = firmware_package::convert_factory_package(file.sha256, bytes, release);
  FUZZ_CHECK(!unrecognised && unrecognised.error().message == "factory_source_unrecognized", "converted without a digest");

  firmware_package::RecognitionSettings recognised;
  recognised.factory_source_sha256 = file.sha256;
  recognised.mask = 0x5c;
  check_inspection(file, recognised);
  const auto converted = firmware_package::convert_factory_package(file.sha256, bytes, recognised);
  if (!converted) {
    const std::string& code = converted.error().message;
    FUZZ_CHECK(code == "firmware_conversion_failed" || code == "firmware_conversion_unsupported" ||
                   code == "firmware_conversion_too_large",
               code);
    return 0;
  }
  FUZZ_CHECK(converted->payload.size() == converted->prepared.payload_bytes, "a payload of another size");
  FUZZ_CHECK(firmware_package::check_built_ota_image(converted->payload).has_value(), "a payload the strict check refuses");
  return 0;
}

// "firmware.xml" from anywhere, decoded as the inspection decodes it: no manifest without a
// firmware element, at most 256 partitions, every element text within its bounds, and the reported
// form writes and reads back as the same value.
#include <span>
#include <string>

#include "core/json.h"
#include "firmware_package/manifest.h"
#include "firmware_package/texts.h"
#include "harness.h"

namespace {

void check_element_text(const std::optional<std::string>& text) {
  if (!text) return;
  FUZZ_CHECK(!text->empty() && text->size() <= 512 && text->find('<') == std::string::npos, "an element text out of its bounds");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto decoded = firmware_package::decode_text(std::span(data, size), uint8_t{0x5c});
  if (!decoded) return 0;
  const std::string& text = decoded->text;
  const auto manifest = firmware_package::parse_manifest("fw/firmware.xml", text);
  if (!manifest) {
    FUZZ_CHECK(text.find("<firmware>") == std::string::npos && text.find("<firmware ") == std::string::npos,
               "a firmware element refused");
    return 0;
  }
  FUZZ_CHECK(manifest->source == "fw/firmware.xml", "another source");
  FUZZ_CHECK(manifest->partitions.size() <= firmware_package::kMaxManifestPartitions, "partitions over the budget");
  for (const auto* field : {&manifest->disk_size, &manifest->version_code, &manifest->version_res,
                            &manifest->version_name, &manifest->board_name})
    check_element_text(*field);
  for (const auto& p : manifest->partitions)
    for (const auto* field : {&p.name, &p.kind, &p.address, &p.size, &p.file_name, &p.file_id, &p.storage_id,
                              &p.ota_embed, &p.checksum})
      check_element_text(*field);
  const core::json::Value reported = manifest->to_value();
  const auto again = core::json::parse(core::json::write_compact(reported));
  FUZZ_CHECK(again && core::json::strict_equal(*again, reported), "the reported form does not read back");
  return 0;
}

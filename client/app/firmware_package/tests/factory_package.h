#pragma once
// A synthetic factory package of the one recognised kind, for tests: the outer container with the
// nested FAT image holding the manifest, the plan, the masked version record and the masked
// partition and USB images. The test takes its digests as the recognition settings.
#include <random>
#include <string>
#include <vector>

#include "core/digest.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"
#include "fat_builder.h"
#include "firmware_package/inspect.h"
#include "firmware_package/manifest.h"
#include "package_builder.h"

namespace firmware_test {

inline constexpr uint8_t kTestMask = 0x5A;

struct FactoryPackageParts {
  std::vector<uint8_t> app = std::vector<uint8_t>(1'316'864);
  std::vector<uint8_t> sdfs = std::vector<uint8_t>(40'000);
  std::vector<uint8_t> loader = std::vector<uint8_t>(57'128);
  std::string manifest_version_code = "0x10000";
  bool third_ota_partition = false;
  bool second_param = false;
  size_t filler_bytes = 0;  // an extra container entry, for packages of a given size

  explicit FactoryPackageParts(uint32_t seed = 3) {
    std::mt19937 rng(seed);
    // Firmware compresses: long runs with some noise.
    for (size_t i = 0; i < app.size(); ++i) app[i] = static_cast<uint8_t>((i / 64) % 7 == 0 ? rng() : i / 4096);
    for (auto& b : sdfs) b = static_cast<uint8_t>(rng() % 4);
    for (auto& b : loader) b = static_cast<uint8_t>(rng());
  }
};

inline std::vector<uint8_t> version_record(const std::string& name, const std::string& board) {
  std::vector<uint8_t> r(1024, 0);
  std::memcpy(&r[744], "FVER", 4);
  ContainerBuilder::put32(r, 748, 0x10000);
  ContainerBuilder::put32(r, 752, 0x10000);
  std::memcpy(&r[760], name.data(), name.size());
  std::memcpy(&r[824], board.data(), board.size());
  ContainerBuilder::put32(r, 868, external_recorder::transport::standard_ota::crc32(std::span(r).subspan(744, 124)));
  return r;
}

inline std::string factory_manifest(const FactoryPackageParts& parts) {
  const auto partition = [](const char* type, const char* name, const char* id, const char* file, const char* size,
                            bool ota) {
    return std::string("<partition><name>") + name + "</name><type>" + type + "</type><file_id>" + id +
           "</file_id><file_name>" + file + "</file_name><size>" + size + "</size><storage_id>0</storage_id>" +
           "<enable_ota>" + (ota ? "true" : "false") + "</enable_ota><ota_embed>TEMP</ota_embed>" +
           "<enable_crc>false</enable_crc><enable_encryption>false</enable_encryption></partition>";
  };
  std::string xml = "<firmware><version_code>" + parts.manifest_version_code + "</version_code><version_res>0x10000</version_res>";
  xml += partition("BOOT", "fw0_boot", "1", "mbrec.bin", "0x1000", false);
  xml += partition("SYSTEM", "fw0_sys", "4", "app.bin", "0x16B000", true);
  xml += partition("DATA", "fw0_sdfs", "5", "sdfs.bin", "0x10000", true);
  if (parts.third_ota_partition) xml += partition("DATA", "fw0_extra", "6", "extra.bin", "0x1000", true);
  xml += "<partition><name>fw0_temp</name><type>TEMP</type><file_id>254</file_id><storage_id>0</storage_id>"
         "<address>0x6F0000</address><size>0x100000</size></partition></firmware>";
  return xml;
}

inline std::vector<uint8_t> factory_package(const FactoryPackageParts& parts = FactoryPackageParts()) {
  FatBuilder fat(3200);
  const auto masked = [](const std::vector<uint8_t>& b) { return firmware_package::unmask_bytes(b, kTestMask); };
  const std::string xml = factory_manifest(parts);
  const std::string ini = "swrite 0x0 app.bin\nswrite 0x24000 adfus_u.bin\n";
  std::vector<uint8_t> sub;
  if (parts.second_param)
    sub = fat.directory("more", fat.file("param.bin", masked(version_record("V1.3.2", "ats3085s4_dev_watch_ext_nor"))));
  auto entries = joined({fat.file("firmware.xml", {xml.begin(), xml.end()}), fat.file("product.ini", {ini.begin(), ini.end()}),
                         fat.file("param.bin", masked(version_record("V1.3.2", "ats3085s4_dev_watch_ext_nor"))),
                         fat.file("app.bin", masked(parts.app)), fat.file("sdfs.bin", masked(parts.sdfs)),
                         fat.file("adfus_u.bin", masked(parts.loader)), sub});
  fat.root(entries);
  ContainerBuilder container;
  container.add("upgrade.fw", fat.bytes()).add("adfus.bin", std::vector<uint8_t>(64, 9));
  if (parts.filler_bytes > 0) {
    std::vector<uint8_t> filler(parts.filler_bytes);
    for (size_t i = 0; i < filler.size(); ++i) filler[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    container.add("resource.bin", std::move(filler));
  }
  return container.build();
}

inline firmware_package::RecognitionSettings recognising(const std::vector<uint8_t>& package,
                                                         const FactoryPackageParts& parts = FactoryPackageParts()) {
  return {core::sha256_hex(package), kTestMask, core::sha256_hex(parts.app), core::sha256_hex(parts.loader)};
}

}  // namespace firmware_test

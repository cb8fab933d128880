#include "firmware_package/inspect.h"

#include <algorithm>
#include <set>

#include "core/digest.h"
#include "firmware_package/container.h"
#include "firmware_package/fat_image.h"
#include "firmware_package/manifest.h"
#include "firmware_package/ota_image.h"
#include "firmware_package/temp_payload.h"

namespace firmware_package {

using core::json::Value;

namespace {

std::unexpected<core::Error> inspect_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

struct ReportWarnings {
  std::vector<std::string> codes;
  void add(const std::string& code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
};

Value ota_value(const OtaImageHeader& h) {
  Value files = Value::array();
  for (const auto& f : h.files)
    files.push_back(Value{{"name", f.name}, {"offset", f.offset}, {"length", f.length}, {"crc_matches", f.crc_matches}});
  return Value{{"header_version", h.header_version},
               {"header_size", h.header_size},
               {"file_count", h.file_count},
               {"flags", h.flags},
               {"data_offset", h.data_offset},
               {"data_end", h.data_end},
               {"header_crc_matches", h.header_crc_matches},
               {"data_crc_matches", h.data_crc_matches},
               {"files", std::move(files)},
               {"version_name", h.version_name ? Value(*h.version_name) : Value(nullptr)},
               {"board_name", h.board_name ? Value(*h.board_name) : Value(nullptr)}};
}

Value container_value(const FirmwarePackage& p) {
  Value entries = Value::array();
  for (const auto& e : p.entries)
    entries.push_back(Value{{"index", e.index},
                            {"name", e.name},
                            {"offset", e.offset},
                            {"length", e.length},
                            {"crc32_field", e.crc32_field},
                            {"crc32_computed", e.crc32_computed},
                            {"crc_matches", e.crc_matches},
                            {"sha256", e.sha256},
                            {"kind", e.kind}});
  return Value{{"magic", p.magic},
               {"entry_count", p.entry_count},
               {"table_end", p.table_end},
               {"first_payload_offset", p.first_payload_offset},
               {"entries", std::move(entries)},
               {"crc_all_match", p.crc_all_match},
               {"terminator", p.terminator ? Value(*p.terminator) : Value(nullptr)}};
}

Value inner_value(const std::string& name, std::span<const uint8_t> image, const FatListing& listing) {
  Value files = Value::array();
  uint64_t readable = 0;
  for (const auto& f : listing.files) {
    files.push_back(f.to_value());
    if (f.status == "readable" || f.status == "empty") ++readable;
  }
  return Value{{"name", name},
               {"size_bytes", image.size()},
               {"sha256", core::sha256_hex(image)},
               {"geometry", listing.geometry.to_value()},
               {"file_count", listing.files.size()},
               {"readable_count", readable},
               {"files", std::move(files)},
               {"notes", listing.notes}};
}

struct IntegrityCounts {
  uint64_t outer_entries = 0, outer_crc = 0, inner_files = 0, inner_read = 0, partitions = 0, ota_partitions = 0;
  bool manifest = false, ota = false, plan = false, volume_exceeds = false;
};

Value integrity_value(const std::string& sha256, const IntegrityCounts& c) {
  return Value{{"package_sha256", sha256},
               {"read_only", true},
               {"contained_code_executed", false},
               {"outer_entry_count", c.outer_entries},
               {"outer_crc_matches", c.outer_crc},
               {"inner_file_count", c.inner_files},
               {"inner_files_read", c.inner_read},
               {"inner_files_failed", c.inner_files > c.inner_read ? c.inner_files - c.inner_read : 0},
               {"manifest_parsed", c.manifest},
               {"partition_count", c.partitions},
               {"ota_partition_count", c.ota_partitions},
               {"ota_image_present", c.ota},
               {"adfu_plan_present", c.plan},
               {"declared_volume_exceeds_stored", c.volume_exceeds},
               {"authenticity", "unknown"},
               {"compatibility", "unknown"},
               {"device_acceptance", "unknown"}};
}

void count_listing(IntegrityCounts& c, const FatListing& listing) {
  c.inner_files = listing.files.size();
  for (const auto& f : listing.files)
    if (f.status == "readable" || f.status == "empty") ++c.inner_read;
  c.volume_exceeds = listing.geometry.declared_bytes > listing.geometry.stored_bytes;
}

inline constexpr std::string_view kRecognisedBoard = "ats3085s4_dev_watch_ext_nor";
inline constexpr uint64_t kTempPartitionBytes = 1024 * 1024;
inline constexpr size_t kUsbAppImageLength = 1'316'864;
inline constexpr size_t kUsbLoaderImageLength = 57'128;

// The one file whose last path component is `name`; none or several: the package is not ours.
core::Result<const std::vector<uint8_t>*> convert_find_file(const std::map<std::string, std::vector<uint8_t>>& files,
                                                           std::string_view name) {
  const std::vector<uint8_t>* found = nullptr;
  for (const auto& [path, bytes] : files) {
    const size_t slash = path.rfind('/');
    if ((slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1)) != name) continue;
    if (found) return inspect_failure("firmware_conversion_unsupported");
    found = &bytes;
  }
  if (!found) return inspect_failure("firmware_conversion_unsupported");
  return found;
}

std::string_view inspect_last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

core::Result<Value> inspect_bytes(const PackageFileIdentity& file, const RecognitionSettings& settings) {
  const std::span<const uint8_t> b = file.bytes ? std::span<const uint8_t>(*file.bytes) : std::span<const uint8_t>();
  Value report{{"file_name", file.file_name}, {"size_bytes", file.size}, {"sha256", file.sha256},
               {"format", "unknown"},         {"role", "unrecognized"},  {"outer", nullptr},
               {"inner", nullptr},            {"ota", nullptr},          {"manifest", nullptr},
               {"adfu", nullptr},             {"prepared", nullptr},     {"preparation_error", nullptr}};
  ReportWarnings w;
  w.add("authenticity_unknown");
  w.add("compatibility_unknown");
  IntegrityCounts counts;

  if (b.size() >= 8 && std::equal(b.begin(), b.begin() + 8, "ACTTEST0")) {
    auto container = parse_container(b);
    if (!container) return inspect_failure("firmware_package_corrupt");
    report["format"] = "acttest0";
    report["outer"] = container_value(*container);
    counts.outer_entries = container->entries.size();
    for (const auto& e : container->entries) counts.outer_crc += e.crc_matches ? 1 : 0;
    if (!container->crc_all_match) w.add("outer_crc_mismatch");
    const bool has_agent =
        std::any_of(container->entries.begin(), container->entries.end(), [](const auto& e) { return e.kind == "adfu_agent"; });
    if (has_agent) w.add("factory_flash_container_not_ota_payload");
    bool planned = false;
    if (!container->nested_firmware) {
      w.add("nested_firmware_missing");
    } else {
      const NestedFirmware& nested = *container->nested_firmware;
      auto listing = parse_fat_image(nested.bytes, settings.mask);
      if (!listing) return inspect_failure("firmware_package_corrupt");
      const bool recognised = !settings.factory_source_sha256.empty() && file.sha256 == settings.factory_source_sha256;
      if (recognised && !normalize_listing(*listing, settings.mask)) return inspect_failure("firmware_package_corrupt");
      report["inner"] = inner_value(nested.name, nested.bytes, *listing);
      count_listing(counts, *listing);
      if (counts.volume_exceeds) w.add("declared_volume_exceeds_stored");
      if (std::any_of(listing->files.begin(), listing->files.end(), [](const auto& f) { return f.encrypted; }))
        w.add("encrypted_vendor_modules_not_executed");
      std::set<std::string> names;
      for (const auto& f : listing->files) {
        std::string lower(inspect_last_component(f.path));
        for (char& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        names.insert(lower);
      }
      for (const auto& [path, text] : listing->texts) {
        if (inspect_last_component(path) != "firmware.xml" || !report["manifest"].is_null()) continue;
        if (auto manifest = parse_manifest(path, text.text)) {
          counts.manifest = true;
          counts.partitions = manifest->partitions.size();
          for (const auto& p : manifest->partitions) counts.ota_partitions += p.enable_ota == true ? 1 : 0;
          report["manifest"] = manifest->to_value();
        } else {
          w.add("firmware_manifest_unreadable");
        }
      }
      for (const auto& [path, text] : listing->texts) {
        if (inspect_last_component(path) != "product.ini" || !report["adfu"].is_null()) continue;
        if (auto plan = read_adfu_plan(path, text.text, names)) {
          counts.plan = true;
          planned = true;
          report["adfu"] = plan->to_value();
          w.add("adfu_plan_evidence_only");
          if (!plan->missing_files.empty()) w.add("adfu_referenced_file_missing");
        }
      }
    }
    std::string role;
    if (planned || has_agent) {
      role = "factory_flash_container";
    } else if (container->embedded_ota) {
      role = "ota_image";
    } else {
      role = container->nested_firmware ? "filesystem_image" : "unrecognized";
    }
    report["role"] = role;
    if (role != "ota_image") {
      w.add("no_ota_payload_in_package");
      if (role == "factory_flash_container") w.add("adfu_plan_requires_usb_not_implemented");
    }
    if (container->embedded_ota) {
      report["ota"] = ota_value(*container->embedded_ota);
      counts.ota = true;
    }
  } else if (b.size() >= 4 && std::equal(b.begin(), b.begin() + 4, "AOTA")) {
    auto image = parse_ota_image(b);
    if (!image) return inspect_failure("firmware_package_corrupt");
    report["format"] = "aota";
    report["role"] = "ota_image";
    report["ota"] = ota_value(*image);
    counts.ota = true;
    w.add("ota_image_recognized");
    if (!image->header_crc_matches) w.add("ota_header_crc_mismatch");
    if (!image->data_crc_matches) w.add("ota_data_crc_mismatch");
    if (std::any_of(image->files.begin(), image->files.end(), [](const auto& f) { return !f.crc_matches; }))
      w.add("ota_file_crc_mismatch");
    if (!image->board_name) w.add("ota_board_unknown");
  } else if (auto listing = parse_fat_image(b, settings.mask)) {
    report["format"] = "fat_image";
    report["role"] = "filesystem_image";
    report["inner"] = inner_value(file.file_name, b, *listing);
    count_listing(counts, *listing);
    w.add("filesystem_image_not_ota_payload");
  } else {
    w.add("unrecognized_firmware_container");
  }
  report["integrity"] = integrity_value(file.sha256, counts);
  report["warnings"] = w.codes;
  return report;
}

core::Result<ConvertedPayload> convert_factory_package(std::string_view package_sha256, std::span<const uint8_t> bytes,
                                                       const RecognitionSettings& settings) {
  // Without the settings' digest (this build) no package is the recognised one.
  if (package_sha256.size() != 64 || settings.factory_source_sha256.empty() ||
      package_sha256 != settings.factory_source_sha256)
    return inspect_failure("factory_source_unrecognized");
  const uint8_t mask = settings.mask.value_or(0);  // no mask: the files are read as they are
  auto container = parse_container(bytes);
  if (!container || !container->crc_all_match) return inspect_failure("firmware_conversion_failed");
  if (std::count_if(container->entries.begin(), container->entries.end(),
                    [](const auto& e) { return e.kind == "nested_firmware"; }) != 1 ||
      !container->nested_firmware)
    return inspect_failure("firmware_conversion_unsupported");
  auto listing = parse_fat_image(container->nested_firmware->bytes, settings.mask);
  if (!listing) return inspect_failure("firmware_conversion_failed");
  if (!normalize_listing(*listing, settings.mask)) return inspect_failure("firmware_conversion_unsupported");
  const std::map<std::string, std::vector<uint8_t>>& files = listing->file_bytes;

  const auto manifest_bytes = TRY(convert_find_file(files, "firmware.xml"));
  const auto manifest =
      parse_manifest("firmware.xml", std::string_view(reinterpret_cast<const char*>(manifest_bytes->data()), manifest_bytes->size()));
  if (!manifest) return inspect_failure("firmware_conversion_unsupported");
  const auto param = TRY(convert_find_file(files, "param.bin"));
  const FirmwareVersionRecord version = TRY(read_version_record(*param, settings.mask));
  if (version.board_name != kRecognisedBoard || version.version_code != 0x10000 || version.version_res != 0x10000 ||
      parse_number_text(manifest->version_code) != 0x10000u || parse_number_text(manifest->version_res) != 0x10000u)
    return inspect_failure("firmware_conversion_unsupported");

  struct OtaRow {
    const char* kind;
    const char* name;
    const char* file_id;
    const char* file_name;
    uint32_t size;
  };
  static constexpr OtaRow kRows[] = {{"SYSTEM", "fw0_sys", "4", "app.bin", 0x16B000}, {"DATA", "fw0_sdfs", "5", "sdfs.bin", 0x10000}};
  std::vector<OtaPartition> partitions;
  const ManifestPartition* temp = nullptr;
  size_t temp_count = 0;
  for (const ManifestPartition& p : manifest->partitions) {
    if (p.kind == "TEMP") {
      temp = &p;
      ++temp_count;
    }
    if (p.enable_ota != true) continue;
    if (partitions.size() == std::size(kRows)) return inspect_failure("firmware_conversion_unsupported");
    const OtaRow& row = kRows[partitions.size()];
    if (p.kind != row.kind || p.name != row.name || p.file_id != row.file_id || p.file_name != row.file_name ||
        parse_number_text(p.size) != row.size || p.ota_embed != "TEMP" || p.enable_crc != false ||
        p.enable_encryption != false || p.storage_id != "0")
      return inspect_failure("firmware_conversion_unsupported");
    const auto data = TRY(convert_find_file(files, row.file_name));
    std::vector<uint8_t> plain = unmask_bytes(*data, mask);
    if (plain.size() > row.size) return inspect_failure("firmware_conversion_too_large");
    partitions.push_back({row.kind, row.name, row.file_id, "0", row.file_name, std::move(plain)});
  }
  if (partitions.size() != std::size(kRows)) return inspect_failure("firmware_conversion_unsupported");
  if (temp_count != 1 || temp->name != "fw0_temp" || parse_number_text(temp->file_id) != 254u ||
      parse_number_text(temp->storage_id) != 0u || parse_number_text(temp->address) != 0x6F0000u ||
      parse_number_text(temp->size) != 0x100000u)
    return inspect_failure("firmware_conversion_unsupported");

  const OtaFirmwareInfo info{version.version_name, version.board_name, version.version_code, version.version_res};
  const std::vector<uint8_t> inner = TRY(build_ota_image(info, partitions));
  TRY(check_built_ota_image(inner));
  if (inner.size() > kMaxInnerImageBytes) return inspect_failure("firmware_conversion_too_large");
  const auto stream = TRY(xz_compress(inner));
  std::vector<uint8_t> temp_bin = TRY(wrap_lzma(stream, inner.size()));
  if (temp_bin.size() > kTempPartitionBytes) return inspect_failure("firmware_conversion_too_large");
  const std::vector<OtaPartition> outer_parts = {{"TEMP", "fw0_temp", "254", "0", "TEMP.bin", temp_bin}};
  std::vector<uint8_t> payload = TRY(build_ota_image(info, outer_parts));
  const OtaImageHeader outer = TRY(check_built_ota_image(payload));

  // Decoded back, the payload must give exactly what went in.
  const auto file_of = [](const OtaImageHeader& h, std::span<const uint8_t> image, std::string_view name)
      -> std::optional<std::span<const uint8_t>> {
    for (const auto& f : h.files)
      if (f.name == name) return image.subspan(f.offset, f.length);
    return std::nullopt;
  };
  const auto temp_file = file_of(outer, payload, "TEMP.bin");
  if (outer.files.size() != 2 || !temp_file) return inspect_failure("firmware_conversion_failed");
  auto decoded = unwrap_temp_payload(*temp_file);
  if (!decoded || *decoded != inner) return inspect_failure("firmware_conversion_failed");
  const auto inner_header = check_built_ota_image(*decoded);
  if (!inner_header || inner_header->files.size() != 3) return inspect_failure("firmware_conversion_failed");
  for (const OtaPartition& p : partitions) {
    const auto f = file_of(*inner_header, *decoded, p.file_name);
    if (!f || !std::equal(f->begin(), f->end(), p.data.begin(), p.data.end())) return inspect_failure("firmware_conversion_failed");
  }

  ConvertedPayload out;
  PreparedPayload& prepared = out.prepared;
  prepared.source_sha256 = std::string(package_sha256);
  prepared.payload_sha256 = core::sha256_hex(payload);
  prepared.payload_bytes = payload.size();
  prepared.conversion = "nested_temp_lzma";
  prepared.targets = {"mcu"};
  prepared.board_name = version.board_name;
  prepared.version_name = version.version_name;
  prepared.inner_bytes = inner.size();
  prepared.temp_bytes = temp_bin.size();
  for (const OtaPartition& p : partitions) prepared.components.push_back({p.file_name, p.type, p.data.size(), core::sha256_hex(p.data)});
  prepared.components.push_back({"TEMP.bin", "TEMP", temp_bin.size(), core::sha256_hex(temp_bin)});
  prepared.warnings = {"offline_conversion_not_physical_acceptance"};
  out.payload = std::move(payload);
  return out;
}

core::Result<PackageInspection> inspect_package_file(const std::filesystem::path& path,
                                                     const RecognitionSettings& settings) {
  PackageFileIdentity file = TRY(read_package_file(path, true));
  PackageInspection inspection;
  inspection.report = TRY(inspect_bytes(file, settings));
  if (core::json::member_text(inspection.report, "role") != "factory_flash_container") return inspection;
  auto converted = convert_factory_package(file.sha256, *file.bytes, settings);
  std::vector<std::string> warnings = inspection.report["warnings"].get<std::vector<std::string>>();
  if (!converted) {
    const std::string code = converted.error().message;
    if (std::find(warnings.begin(), warnings.end(), code) == warnings.end()) warnings.push_back(code);
    inspection.report["preparation_error"] = code;
  } else {
    std::erase_if(warnings, [](const std::string& c) {
      return c == "adfu_plan_requires_usb_not_implemented" || c == "no_ota_payload_in_package";
    });
    inspection.report["prepared"] = converted->prepared.to_value();
    inspection.prepared = std::move(converted->prepared);
    inspection.payload = std::move(converted->payload);
  }
  inspection.report["warnings"] = warnings;
  return inspection;
}

core::Result<UsbImages> prepare_usb_material(const std::filesystem::path& path, const RecognitionSettings& settings) {
  PackageFileIdentity file = TRY(read_package_file(path, true));
  TRY(inspect_bytes(file, settings));
  // Only the package that converts is the recognised one; without the settings' digests none is.
  if (!convert_factory_package(file.sha256, *file.bytes, settings)) return inspect_failure("usb_package_unsupported");
  auto container = parse_container(*file.bytes);
  if (!container || !container->nested_firmware) return inspect_failure("usb_package_unsupported");
  auto listing = parse_fat_image(container->nested_firmware->bytes, settings.mask);
  if (!listing || !normalize_listing(*listing, settings.mask)) return inspect_failure("usb_package_unsupported");
  const auto app = convert_find_file(listing->file_bytes, "app.bin");
  const auto loader = convert_find_file(listing->file_bytes, "adfus_u.bin");
  if (!app || !loader) return inspect_failure("usb_package_unsupported");
  const uint8_t mask = settings.mask.value_or(0);
  UsbImages images{file.sha256, unmask_bytes(**app, mask), unmask_bytes(**loader, mask)};
  if (images.app_image.size() != kUsbAppImageLength || core::sha256_hex(images.app_image) != settings.app_sha256 ||
      images.loader_image.size() != kUsbLoaderImageLength || core::sha256_hex(images.loader_image) != settings.loader_sha256)
    return inspect_failure("usb_package_unsupported");
  return images;
}

}  // namespace firmware_package

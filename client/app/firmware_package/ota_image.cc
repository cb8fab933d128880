#include "firmware_package/ota_image.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "core/unicode.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"
#include "firmware_package/texts.h"

namespace firmware_package {

namespace {

constexpr size_t kBuiltHeader = 1024;
constexpr size_t kBuiltDirectory = 512;
constexpr size_t kMaxPartitions = 14;

std::unexpected<core::Error> ota_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

uint32_t crc_of(std::span<const uint8_t> b) { return b.empty() ? 0 : external_recorder::transport::standard_ota::crc32(b); }

uint16_t le16_at(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t le32_at(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) | (static_cast<uint32_t>(b[at + 2]) << 16) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}
void put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Name bytes of a directory entry: up to the first NUL within its 12 bytes.
std::string_view entry_name_bytes(std::span<const uint8_t> entry) {
  size_t n = 0;
  while (n < 12 && entry[n] != 0) ++n;
  return std::string_view(reinterpret_cast<const char*>(entry.data()), n);
}

bool valid_utf8(std::string_view s) { return core::unicode::sanitize_utf8(s) == s; }

std::string element(std::string_view tag, std::string_view content) {
  return fmt::format("<{}>{}</{}>\n", tag, content, tag);
}

std::string ota_xml(const OtaFirmwareInfo& info, const std::vector<OtaPartition>& partitions) {
  std::string x = "<?xml version='1.0' encoding='UTF-8'?>\n<ota_firmware>\n<firmware_version>\n";
  x += element("version_name", xml_escape(info.version_name));
  x += element("version_code", fmt::format("0x{:x}", info.version_code));
  x += element("version_res", fmt::format("0x{:x}", info.version_res));
  x += element("board_name", xml_escape(info.board_name));
  x += "</firmware_version>\n<partitions>\n";
  x += element("partitionsNum", fmt::format("{}", partitions.size()));
  for (const OtaPartition& p : partitions) {
    x += "<partition>\n";
    x += element("type", xml_escape(p.type));
    x += element("name", xml_escape(p.name));
    x += element("file_id", xml_escape(p.file_id));
    x += element("storage_id", xml_escape(p.storage_id));
    x += element("file_name", xml_escape(p.file_name));
    x += element("file_size", fmt::format("0x{:x}", p.data.size()));
    x += element("orig_size", fmt::format("0x{:x}", p.data.size()));
    x += element("checksum", fmt::format("0x{:x}", crc_of(p.data)));
    x += "</partition>\n";
  }
  x += "</partitions>\n</ota_firmware>\n";
  return x;
}

}  // namespace

bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080-U+009F are C2 80-C2 9F in UTF-8.
    if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(name[i + 1]) >= 0x80)
      return false;
  }
  return true;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

core::Result<OtaImageHeader> parse_ota_image(std::span<const uint8_t> image) {
  if (image.size() < 64 || std::memcmp(image.data(), "AOTA", 4) != 0) return ota_failure("aota_header");
  OtaImageHeader h;
  h.header_version = le16_at(image, 8);
  h.header_size = le16_at(image, 10);
  h.file_count = le16_at(image, 12);
  h.flags = le16_at(image, 14);
  const uint64_t directory = le16_at(image, 16);
  h.data_offset = le16_at(image, 18);
  h.data_end = le32_at(image, 20);
  const uint64_t size = image.size();
  if (h.data_end > size || h.data_offset > h.data_end || directory > h.header_size || h.header_size < 64 ||
      h.header_size > 4096 || h.header_size > size || directory < 64 || h.data_offset < h.header_size ||
      h.data_offset > size || h.file_count > 64)
    return ota_failure("aota_bounds");
  const uint64_t span = (static_cast<uint64_t>(h.file_count) * 32 + 511) / 512 * 512;
  if (directory + span > h.data_offset) return ota_failure("aota_dir");
  h.header_crc_matches = crc_of(image.subspan(8, h.data_offset - 8)) == le32_at(image, 4);
  h.data_crc_matches = crc_of(image.subspan(h.data_offset, h.data_end - h.data_offset)) == le32_at(image, 24);
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < h.file_count; ++i) {
    const auto entry = image.subspan(directory + 32 * i, 32);
    OtaImageFile f;
    f.name = core::unicode::sanitize_utf8(entry_name_bytes(entry));
    if (!is_valid_file_name(f.name)) return ota_failure("aota_name");
    f.offset = le32_at(entry, 16);
    f.length = le32_at(entry, 20);
    if (f.offset < h.data_offset || f.offset + f.length > h.data_end) return ota_failure("aota_file");
    f.crc_matches = crc_of(image.subspan(f.offset, f.length)) == le32_at(entry, 28);
    if (f.length > 0) ranges.emplace_back(f.offset, f.offset + f.length);
    h.files.push_back(std::move(f));
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return ota_failure("aota_overlap");
  for (const OtaImageFile& f : h.files) {
    if (f.name != "ota.xml") continue;
    // No mask: "ota.xml" inside an image is never stored masked.
    if (const auto text = decode_text(image.subspan(f.offset, f.length), std::nullopt)) {
      h.version_name = xml_tag_text(text->text, "version_name");
      h.board_name = xml_tag_text(text->text, "board_name");
    }
    break;
  }
  return h;
}

core::Result<std::vector<uint8_t>> build_ota_image(const OtaFirmwareInfo& info, const std::vector<OtaPartition>& partitions) {
  if (partitions.empty() || partitions.size() > kMaxPartitions) return ota_failure("firmware_conversion_unsupported");
  const std::string xml = ota_xml(info, partitions);
  std::vector<std::pair<std::string_view, std::span<const uint8_t>>> files;
  files.emplace_back("ota.xml", std::span(reinterpret_cast<const uint8_t*>(xml.data()), xml.size()));
  for (const OtaPartition& p : partitions) files.emplace_back(p.file_name, p.data);
  std::set<std::string_view> seen;
  for (const auto& [name, data] : files)
    if (name.empty() || name.size() > 11 || name.find('\0') != std::string_view::npos || !seen.insert(name).second)
      return ota_failure("firmware_conversion_unsupported");
  std::vector<uint8_t> header(kBuiltHeader, 0);
  std::vector<uint8_t> area;
  for (size_t i = 0; i < files.size(); ++i) {
    const auto& [name, data] = files[i];
    if (data.size() > 0xFFFFFFFFull || area.size() > 0xFFFFFBFFull) return ota_failure("firmware_conversion_too_large");
    const size_t at = kBuiltDirectory + 32 * i;
    std::memcpy(header.data() + at, name.data(), name.size());
    put32(header, at + 16, static_cast<uint32_t>(kBuiltHeader + area.size()));
    put32(header, at + 20, static_cast<uint32_t>(data.size()));
    put32(header, at + 28, crc_of(data));
    area.insert(area.end(), data.begin(), data.end());
    area.resize((area.size() + 511) / 512 * 512, 0);
  }
  if (area.size() >= 0xFFFFFC00ull) return ota_failure("firmware_conversion_too_large");
  std::memcpy(header.data(), "AOTA", 4);
  put16(header, 8, 0x0100);
  put16(header, 10, 0x0400);
  put16(header, 12, static_cast<uint16_t>(files.size()));
  put16(header, 16, 0x0200);
  put16(header, 18, 0x0400);
  put32(header, 20, static_cast<uint32_t>(kBuiltHeader + area.size()));
  put32(header, 24, crc_of(area));
  std::memcpy(header.data() + 64, info.version_name.data(), std::min<size_t>(32, info.version_name.size()));
  std::memcpy(header.data() + 96, info.board_name.data(), std::min<size_t>(36, info.board_name.size()));
  put32(header, 132, info.version_code);
  put32(header, 4, crc_of(std::span(header).subspan(8)));
  header.insert(header.end(), area.begin(), area.end());
  return header;
}

core::Result<OtaImageHeader> check_built_ota_image(std::span<const uint8_t> image) {
  const auto refused = [] { return ota_failure("firmware_conversion_failed"); };
  if (image.size() < kBuiltHeader || std::memcmp(image.data(), "AOTA", 4) != 0) return refused();
  const uint16_t count = le16_at(image, 12);
  if (le16_at(image, 8) != 0x0100 || le16_at(image, 10) != 0x0400 || le16_at(image, 16) != 0x0200 ||
      le16_at(image, 18) != 0x0400 || count < 1 || count > kMaxPartitions || le32_at(image, 20) != image.size() ||
      le16_at(image, 14) != 0)
    return refused();
  if (crc_of(image.subspan(8, kBuiltHeader - 8)) != le32_at(image, 4)) return refused();
  for (size_t i = kBuiltDirectory + 32 * count; i < kBuiltHeader; ++i)
    if (image[i] != 0) return refused();
  if (crc_of(image.subspan(kBuiltHeader)) != le32_at(image, 24)) return refused();
  std::set<std::string> names;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (size_t i = 0; i < count; ++i) {
    const auto entry = image.subspan(kBuiltDirectory + 32 * i, 32);
    const std::string name(entry_name_bytes(entry));
    if (name.empty() || name.size() > 11 || !valid_utf8(name) || !is_valid_file_name(name) || !names.insert(name).second)
      return refused();
    if (le32_at(entry, 12) != 0 || le32_at(entry, 24) != 0) return refused();
    const uint64_t offset = le32_at(entry, 16), length = le32_at(entry, 20);
    if (offset < kBuiltHeader || length == 0 || offset + length > image.size()) return refused();
    if (crc_of(image.subspan(offset, length)) != le32_at(entry, 28)) return refused();
    const uint64_t padded = std::min<uint64_t>((offset + length + 511) / 512 * 512, image.size());
    for (uint64_t p = offset + length; p < padded; ++p)
      if (image[p] != 0) return refused();
    ranges.emplace_back(offset, offset + length);
  }
  std::sort(ranges.begin(), ranges.end());
  if (ranges.front().first != kBuiltHeader) return refused();
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return refused();
  return parse_ota_image(image);
}

}  // namespace firmware_package

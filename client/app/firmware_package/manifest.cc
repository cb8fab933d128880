#include "firmware_package/manifest.h"

#include <algorithm>

#include "core/unicode.h"
#include "external_recorder/transport/standard_ota/ota_frames.h"
#include "firmware_package/texts.h"

namespace firmware_package {

using core::json::Value;

namespace {

std::unexpected<core::Error> manifest_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

Value optional_text(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }
Value optional_flag(const std::optional<bool>& flag) { return flag ? Value(*flag) : Value(nullptr); }

std::optional<bool> manifest_flag(std::string_view block, std::string_view tag) {
  const auto text = xml_tag_text(block, tag);
  if (text == "true") return true;
  if (text == "false") return false;
  return std::nullopt;
}

std::string manifest_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Up to the first NUL; valid UTF-8, trimmed, 1 to 64 bytes, no control characters.
std::optional<std::string> version_text_field(std::span<const uint8_t> field) {
  const auto nul = std::find(field.begin(), field.end(), 0);
  const std::string_view raw(reinterpret_cast<const char*>(field.data()), static_cast<size_t>(nul - field.begin()));
  if (!core::unicode::is_valid_utf8(raw)) return std::nullopt;
  const std::string text(core::unicode::trim(raw));
  if (text.empty() || text.size() > 64) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return std::nullopt;
  }
  return text;
}

uint32_t manifest_le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

}  // namespace

Value ManifestPartition::to_value() const {
  return Value{{"name", optional_text(name)},           {"kind", optional_text(kind)},
               {"address", optional_text(address)},     {"size", optional_text(size)},
               {"file_name", optional_text(file_name)}, {"file_id", optional_text(file_id)},
               {"storage_id", optional_text(storage_id)}, {"ota_embed", optional_text(ota_embed)},
               {"checksum", optional_text(checksum)},   {"enable_ota", optional_flag(enable_ota)},
               {"enable_crc", optional_flag(enable_crc)}, {"enable_encryption", optional_flag(enable_encryption)}};
}

Value FirmwareManifest::to_value() const {
  Value parts = Value::array();
  for (const auto& p : partitions) parts.push_back(p.to_value());
  return Value{{"source", source},
               {"disk_size", optional_text(disk_size)},
               {"version_code", optional_text(version_code)},
               {"version_res", optional_text(version_res)},
               {"version_name", optional_text(version_name)},
               {"board_name", optional_text(board_name)},
               {"partitions", std::move(parts)}};
}

Value AdfuPlan::to_value() const {
  Value list = Value::array();
  for (const auto& s : steps)
    list.push_back(Value{{"command", s.command}, {"args", s.args}, {"file", optional_text(s.file)}});
  return Value{{"source", source},   {"status", "evidence_only"}, {"executable", false}, {"requires", "usb_adfu"},
               {"steps", std::move(list)}, {"files", files}, {"missing_files", missing_files}};
}

std::vector<uint8_t> unmask_bytes(std::span<const uint8_t> bytes, uint8_t mask) {
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  for (uint8_t& b : out) b = static_cast<uint8_t>(b ^ mask);
  return out;
}

std::optional<uint32_t> parse_number_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = core::unicode::trim(*text);
  int base = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.starts_with("+")) t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : t) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<FirmwareManifest> parse_manifest(std::string_view source, std::string_view text) {
  if (text.find("<firmware>") == std::string_view::npos && text.find("<firmware ") == std::string_view::npos)
    return std::nullopt;
  FirmwareManifest m;
  m.source = std::string(source);
  size_t from = 0;
  while (m.partitions.size() < kMaxManifestPartitions) {
    const size_t open = text.find("<partition>", from);
    if (open == std::string_view::npos) break;
    const size_t start = open + std::string_view("<partition>").size();
    const size_t close = text.find("</partition>", start);
    if (close == std::string_view::npos) break;
    const std::string_view block = text.substr(start, close - start);
    ManifestPartition p;
    p.name = xml_tag_text(block, "name");
    p.kind = xml_tag_text(block, "type");
    p.address = xml_tag_text(block, "address");
    p.size = xml_tag_text(block, "size");
    p.file_name = xml_tag_text(block, "file_name");
    p.file_id = xml_tag_text(block, "file_id");
    p.storage_id = xml_tag_text(block, "storage_id");
    p.ota_embed = xml_tag_text(block, "ota_embed");
    p.checksum = xml_tag_text(block, "checksum");
    p.enable_ota = manifest_flag(block, "enable_ota");
    p.enable_crc = manifest_flag(block, "enable_crc");
    p.enable_encryption = manifest_flag(block, "enable_encryption");
    m.partitions.push_back(std::move(p));
    from = close + std::string_view("</partition>").size();
  }
  m.disk_size = xml_tag_text(text, "disk_size");
  m.version_code = xml_tag_text(text, "version_code");
  m.version_res = xml_tag_text(text, "version_res");
  m.version_name = xml_tag_text(text, "version_name");
  m.board_name = xml_tag_text(text, "board_name");
  return m;
}

std::optional<AdfuPlan> read_adfu_plan(std::string_view source, std::string_view text,
                                       const std::set<std::string>& listed_names) {
  AdfuPlan plan;
  plan.source = std::string(source);
  size_t from = 0;
  for (size_t lines = 0; lines < kMaxPlanLines && from <= text.size() && plan.steps.size() < kMaxPlanSteps; ++lines) {
    const size_t feed = text.find('\n', from);
    std::string_view line = text.substr(from, feed == std::string_view::npos ? std::string_view::npos : feed - from);
    if (line.ends_with('\r')) line.remove_suffix(1);
    from = feed == std::string_view::npos ? text.size() + 1 : feed + 1;
    line = core::unicode::trim(line);
    if (line.empty() || line.starts_with("#") || line.starts_with(";")) continue;
    // A carriage return that ends no line is white space too: it must not end up inside a word.
    constexpr std::string_view kPlanSpace = " \t\r\v\f";
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
      while (at < line.size() && kPlanSpace.find(line[at]) != std::string_view::npos) ++at;
      const size_t end = line.find_first_of(kPlanSpace, at);
      if (at < line.size()) words.emplace_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
      at = end == std::string_view::npos ? line.size() : end;
    }
    if (words.empty()) continue;
    AdfuStep step;
    step.command = manifest_lower(words[0]);
    step.args.assign(words.begin() + 1, words.end());
    if (!step.args.empty() && step.args[0] == "=") step.args.erase(step.args.begin());
    if (step.command == "swrite" && !step.args.empty()) {
      const std::string& last = step.args.back();
      if (!(last.size() > 1 && last.starts_with("0x"))) step.file = last;
    }
    if (step.file) {
      if (std::find(plan.files.begin(), plan.files.end(), *step.file) == plan.files.end()) plan.files.push_back(*step.file);
      if (!listed_names.contains(manifest_lower(*step.file)) &&
          std::find(plan.missing_files.begin(), plan.missing_files.end(), *step.file) == plan.missing_files.end())
        plan.missing_files.push_back(*step.file);
    }
    plan.steps.push_back(std::move(step));
  }
  if (plan.steps.empty()) return std::nullopt;
  std::sort(plan.files.begin(), plan.files.end());
  std::sort(plan.missing_files.begin(), plan.missing_files.end());
  return plan;
}

core::Result<FirmwareVersionRecord> read_version_record(std::span<const uint8_t> bytes, std::optional<uint8_t> mask) {
  const std::vector<uint8_t> b = mask ? unmask_bytes(bytes, *mask) : std::vector<uint8_t>(bytes.begin(), bytes.end());
  if (b.size() < 872 || std::string_view(reinterpret_cast<const char*>(b.data()) + 744, 4) != "FVER")
    return manifest_failure("firmware_conversion_unsupported");
  const std::span<const uint8_t> all(b);
  if (external_recorder::transport::standard_ota::crc32(all.subspan(744, 124)) != manifest_le32(all, 868))
    return manifest_failure("firmware_conversion_failed");
  FirmwareVersionRecord record;
  record.version_code = manifest_le32(all, 748);
  record.version_res = manifest_le32(all, 752);
  const auto name = version_text_field(all.subspan(760, 64));
  const auto board = version_text_field(all.subspan(824, 32));
  if (!name || !board || name->size() > 31 || board->size() > 31) return manifest_failure("firmware_conversion_unsupported");
  record.version_name = *name;
  record.board_name = *board;
  return record;
}

}  // namespace firmware_package

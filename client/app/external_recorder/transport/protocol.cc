#include "external_recorder/transport/protocol.h"

#include <array>

#include <fmt/format.h>

#include "core/unicode.h"

namespace external_recorder::transport {

namespace {

constexpr std::string_view kPrefixMark = "TRLM_";
constexpr std::string_view kCredentialsHead = "TRLM_DEV&WIFI&";

bool is_c0(unsigned char c) { return c < 0x20; }

// U+007F..U+009F in UTF-8: 0x7F, or 0xC2 followed by 0x80..0x9F.
bool has_del_or_c1_at(std::string_view text, size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == 0x7F) return true;
  if (c == 0xC2 && i + 1 < text.size()) {
    const auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9F;
  }
  return false;
}

bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (is_c0(static_cast<unsigned char>(text[i])) || has_del_or_c1_at(text, i)) return true;
  }
  return false;
}

bool is_reply_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_reply_space(std::string_view s) {
  while (!s.empty() && is_reply_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_reply_space(s.back())) s.remove_suffix(1);
  return s;
}

bool is_frame_junk(char c) { return c == '\0' || c == '\n' || c == '\r' || c == ' ' || c == '"'; }

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool is_mac_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char mac_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::optional<uint64_t> number_or_none(std::string_view text) {
  auto n = RecorderReply::parse_number(text, "");
  return n ? std::optional<uint64_t>(*n) : std::nullopt;
}

core::Result<uint64_t> list_count(std::string_view text) {
  const uint64_t n = TRY(RecorderReply::parse_number(text, "list count"));
  if (n > kMaxListEntries) return core::fail(kListLimitText);
  return n;
}

// Capture status: 1..256 bytes without controls or quotes, else empty.
std::string capture_text(std::string_view text) {
  text = trim_reply_space(text);
  if (text.empty() || text.size() > 256 || has_control(text) || text.find('"') != std::string_view::npos) return {};
  return std::string(text);
}

std::optional<std::string> version_of(std::string_view text) {
  auto checked = RecorderCommand::check_argument(trim_reply_space(text));
  return checked ? std::optional<std::string>(std::move(*checked)) : std::nullopt;
}

std::optional<std::string> clock_of(std::string_view text) {
  text = trim_reply_space(text);
  if (text.empty() || text.size() > 64 || has_control(text) || text.find('"') != std::string_view::npos)
    return std::nullopt;
  return std::string(text);
}

std::optional<std::string> mac_of(std::string_view text) {
  text = trim_reply_space(text);
  if (text.empty()) return std::nullopt;
  std::string digits;
  if (text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos) {
    if (text.size() != 12) return std::nullopt;
    digits = text;
  } else {
    char sep = 0;
    if (text.find(':') != std::string_view::npos) sep = ':';
    else if (text.find('-') != std::string_view::npos) sep = '-';
    else return std::nullopt;
    size_t groups = 0;
    size_t start = 0;
    while (true) {
      const size_t at = text.find(sep, start);
      const std::string_view group = text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
      if (group.size() != 2 || !is_mac_hex(group[0]) || !is_mac_hex(group[1]) || ++groups > 6) return std::nullopt;
      digits += group;
      if (at == std::string_view::npos) break;
      start = at + 1;
    }
    if (groups != 6) return std::nullopt;
  }
  std::string out;
  out.reserve(17);
  for (size_t i = 0; i < 12; ++i) {
    if (i > 0 && i % 2 == 0) out += ':';
    out += mac_upper(digits[i]);
  }
  return out;
}

std::string join_from(const std::vector<std::string_view>& fields, size_t first) {
  std::string out;
  for (size_t i = first; i < fields.size(); ++i) {
    if (i > first) out += '&';
    out += fields[i];
  }
  return out;
}

reply::CaptureTimer capture_timer(std::string_view joined) {
  reply::CaptureTimer timer;
  const size_t amp = joined.find('&');
  if (amp == std::string_view::npos) {
    timer.text = capture_text(joined);
    return timer;
  }
  timer.text = capture_text(joined.substr(0, amp));
  std::string_view value = trim_reply_space(joined.substr(amp + 1));
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  timer.seconds = number_or_none(value);
  return timer;
}

core::Result<RecorderReply> credentials(std::string_view rest) {
  const size_t amp = rest.find('&');
  if (amp == std::string_view::npos) return core::fail(kMalformedCredentialsText);
  const std::string_view password = rest.substr(amp + 1);
  if (password.size() > kMaxArgumentBytes || has_control(password)) return core::fail(kMalformedCredentialsText);
  std::string name = TRY(RecorderCommand::check_argument(rest.substr(0, amp)));
  return RecorderReply{reply::HotspotCredentials{std::move(name), std::string(password)}};
}

core::Result<RecorderReply> general(std::string_view text) {
  while (!text.empty() && is_frame_junk(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_frame_junk(text.back())) text.remove_suffix(1);
  std::vector<std::string_view> f;
  size_t start = 0;
  while (true) {
    const size_t at = text.find('&', start);
    if (at == std::string_view::npos) {
      f.push_back(text.substr(start));
      break;
    }
    f.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  if (f.size() < 2 || (f[0] != "TRLM_DEV" && f[0] != "TRLM_EV")) return core::fail(kMalformedPrefixText);
  using R = RecorderReply;
  if (f[0] == "TRLM_EV") return R{reply::Unrecognised{}};
  const std::string_view word = f[1];
  const size_t n = f.size() - 2;  // value fields
  auto v = [&](size_t i) { return f[2 + i]; };
  auto malformed = [] { return core::fail(kMalformedResponseText); };

  if (word == "STO") return n == 0 ? R{reply::RecordingState{false}} : R{reply::Unrecognised{}};
  if (word == "STE") {
    if (n == 1 && v(0) == "1") return R{reply::RecordingState{true}};
    if (n == 1 && v(0) == "0") return R{reply::RecordingState{false}};
    return malformed();
  }
  if (word == "RT") return R{capture_timer(join_from(f, 2))};
  if (word == "STA") return R{reply::CaptureStatus{capture_text(join_from(f, 2))}};
  if (word == "CT") {
    if (auto clock = clock_of(join_from(f, 2))) return R{reply::Clock{std::move(*clock)}};
    return R{reply::ClockUnknown{}};
  }
  if (word == "MAC") {
    if (auto mac = mac_of(join_from(f, 2))) return R{reply::MacAddress{std::move(*mac)}};
    return R{reply::MacAddressUnknown{}};
  }
  if (word == "U" || word == "W") {
    if (n != 1) return malformed();
    if (v(0) == "ERR") return R{reply::SendRefused{}};
    if (word == "U") return R{reply::BluetoothSendSize{TRY(R::parse_number(v(0), "download size"))}};
    return R{reply::WifiSendSize{TRY(R::parse_number(v(0), "Wi-Fi download size"))}};
  }
  if (word == "DIRS") {
    if (n != 1) return malformed();
    return R{reply::DirectoryEntry{TRY(RecorderCommand::check_argument(trim_quotes(v(0))))}};
  }
  if (word == "DIRS_SUM") {
    if (n != 1) return malformed();
    return R{reply::DirectoryCount{TRY(list_count(trim_quotes(v(0))))}};
  }
  if (word == "LIST") {
    if (n != 1) return malformed();
    return R{reply::FileCount{TRY(list_count(v(0)))}};
  }
  if (word == "SPA") {
    if (n == 2) {
      const auto free = number_or_none(v(0));
      const auto total = number_or_none(v(1));
      if (free && total && *total >= 1 && *free <= *total) return R{reply::Storage{*free, *total}};
    }
    return R{reply::StorageUnavailable{}};
  }
  if (word == "BAT") {
    if (n == 1) {
      if (const auto percent = number_or_none(v(0)); percent && *percent <= 100) return R{reply::Battery{*percent}};
    }
    return R{reply::BatteryUnknown{}};
  }
  if (word == "FW" || word == "WF") {
    std::optional<std::string> version = n == 1 ? version_of(v(0)) : std::nullopt;
    if (word == "FW") return version ? R{reply::Firmware{std::move(*version)}} : R{reply::FirmwareUnknown{}};
    return version ? R{reply::WifiFirmware{std::move(*version)}} : R{reply::WifiFirmwareUnknown{}};
  }
  if (word == "REC") {
    if (n == 1 && v(0) == "CON") return R{reply::RecordMode{false}};
    if (n == 1 && v(0) == "CALL") return R{reply::RecordMode{true}};
    return R{reply::RecordModeUnknown{}};
  }
  if (word == "USB") {
    if (n == 1 && v(0) == "1") return R{reply::UsbMode{true}};
    if (n == 1 && v(0) == "0") return R{reply::UsbMode{false}};
    return R{reply::UsbModeUnknown{}};
  }
  if (word == "WIFIS") {
    if (n == 1) {
      if (const auto state = number_or_none(v(0))) return R{reply::WifiState{*state}};
    }
    return R{reply::WifiStateUnknown{}};
  }
  if (word == "WIFI") return n == 1 && v(0) == "ERR" ? core::Result<R>(R{reply::HotspotCredentialsError{}}) : malformed();
  if (word == "F") {
    if (n != 4) return malformed();
    std::string directory = TRY(RecorderCommand::check_argument(trim_quotes(v(0))));
    std::string name = TRY(RecorderCommand::check_argument(v(1)));
    const uint64_t duration = TRY(R::parse_number(v(2), "duration"));
    const uint64_t size = TRY(R::parse_number(v(3), "file size"));
    return R{reply::FileEntry{std::move(directory), std::move(name), duration, size}};
  }
  if (word == "OTA") {
    if (n == 0) return R{reply::OtaAccepted{}};
    if (n == 1 && v(0) == "RUN") return R{reply::OtaRunning{}};
    if (n == 1 && v(0) == "TIMEOUT") return R{reply::OtaTimeout{}};
    return R{reply::Unrecognised{}};
  }
  if (word == "OT") {
    if (n == 1 && v(0) == "OVER") return R{reply::OtaOver{}};
    if (n == 1 && v(0) == "ERR") return R{reply::OtaError{}};
    return R{reply::Unrecognised{}};
  }
  if (word == "OW") return n == 1 && v(0) == "ERR" ? R{reply::OtaWriteError{}} : R{reply::Unrecognised{}};
  if (word == "SK") {
    if (n == 1 && v(0) == "OK") return R{reply::AuthAccepted{}};
    if (n == 1 && v(0) == "ERR") return R{reply::AuthRejected{}};
    return malformed();
  }
  if (word == "D") {
    if (n == 0) return R{reply::DeleteDone{}};
    if (n == 1 && v(0) == "ERR") return R{reply::DeleteFailed{}};
    return malformed();
  }
  if (word == "WIFIO" || word == "WIFIC" || word == "OFF" || word == "SHUT") {
    if (n != 0) return malformed();
    if (word == "WIFIO") return R{reply::HotspotOpened{}};
    if (word == "WIFIC") return R{reply::HotspotClosed{}};
    if (word == "OFF") return R{reply::TransferOff{}};
    return R{reply::ShutdownAck{}};
  }
  return R{reply::Unrecognised{}};
}

bool is_frame_end(char c) { return c == '\0' || c == '\n' || c == '\r'; }

core::Result<std::string> sized_ota(std::string_view head, uint32_t size) {
  if (size > 999'999) return core::fail(kFirmwareSizeText);
  return fmt::format("{}{:06}", head, size);
}

}  // namespace

core::Result<std::string> RecorderCommand::check_argument(std::string_view text) {
  if (text.empty() || text.size() > kMaxArgumentBytes || has_control(text) ||
      text.find('&') != std::string_view::npos || text.find(kPrefixMark) != std::string_view::npos)
    return core::fail(kUnsafeNameText);
  return std::string(text);
}

core::Result<std::string> RecorderCommand::list_files(std::string_view directory) {
  return "TRLM_BLE&LIST&" + TRY(check_argument(directory));
}

core::Result<std::string> RecorderCommand::authenticate(std::string_view key) {
  return "TRLM_BLE&SK&" + TRY(check_argument(key));
}

core::Result<std::string> RecorderCommand::send_file(std::string_view directory, std::string_view name) {
  const std::string d = TRY(check_argument(directory));
  const std::string n = TRY(check_argument(name));
  return fmt::format("TRLM_BLE&U&{}&{}", d, n);
}

core::Result<std::string> RecorderCommand::wifi_send_file(std::string_view directory, std::string_view name) {
  const std::string d = TRY(check_argument(directory));
  const std::string n = TRY(check_argument(name));
  return fmt::format("TRLM_BLE&W&{}&{}", d, n);
}

std::string ble_d_command(std::string_view directory, std::string_view name) {
  return fmt::format("TRLM_BLE&D&{}&{}", directory, name);
}

core::Result<std::string> ble_ota_size_command(uint32_t size) { return sized_ota("TRLM_BLE&OTA&", size); }
core::Result<std::string> ble_ota_wifi_size_command(uint32_t size) { return sized_ota("TRLM_BLE&OTA&WIFI&", size); }

core::Result<uint64_t> RecorderReply::parse_number(std::string_view text, std::string_view field) {
  if (text.empty()) return core::fail(fmt::format("Malformed recorder {}", field));
  uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return core::fail(fmt::format("Malformed recorder {}", field));
    const auto digit = static_cast<uint64_t>(c - '0');
    if (!overflow && (value > (UINT64_MAX - digit) / 10)) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  if (overflow) return core::fail(fmt::format("Recorder {} is out of range", field));
  return value;
}

core::Result<RecorderReply> RecorderReply::parse(std::string_view bytes) {
  if (!core::unicode::is_valid_utf8(bytes)) return core::fail(kNotUtf8Text);
  std::string_view c = bytes;
  while (!c.empty() && is_frame_end(c.front())) c.remove_prefix(1);
  while (!c.empty() && is_frame_end(c.back())) c.remove_suffix(1);
  while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
  if (c.size() >= 2 && c.front() == '"' && c.back() == '"') c = c.substr(1, c.size() - 2);
  if (c.size() > 13 && c.starts_with(kCredentialsHead)) return credentials(c.substr(kCredentialsHead.size()));
  return general(bytes);
}

core::Result<std::vector<RecorderReply>> RecorderReply::drain_frames(std::string& buffer,
                                                                      std::span<const uint8_t> bytes) {
  return drain_frames(buffer, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

core::Result<std::vector<RecorderReply>> RecorderReply::drain_frames(std::string& buffer, std::string_view bytes) {
  if (buffer.size() + bytes.size() > kMaxReceiveBufferBytes) return core::fail(kBufferLimitText);
  buffer.append(bytes);
  std::vector<RecorderReply> out;
  size_t pos = 0;  // consumed bytes, erased once at the end
  while (pos < buffer.size()) {
    const char first = buffer[pos];
    if (first == '\0' || first == '\n' || first == '\r' || first == ' ') {
      ++pos;
      continue;
    }
    const std::string_view rest(buffer.data() + pos, buffer.size() - pos);
    size_t end = std::string_view::npos;
    for (size_t i = 1; i < rest.size(); ++i) {
      if (is_frame_end(rest[i])) {
        end = i;
        break;
      }
    }
    const size_t next = rest.find(kPrefixMark, 1);
    if (next != std::string_view::npos && (end == std::string_view::npos || next < end)) end = next;
    if (end == std::string_view::npos) break;
    auto decoded = parse(rest.substr(0, end));
    pos += end;
    if (!decoded) {
      buffer.erase(0, pos);
      return std::unexpected(decoded.error());
    }
    out.push_back(std::move(*decoded));
  }
  buffer.erase(0, pos);
  return out;
}

std::string_view reply_kind(const RecorderReply& reply) {
  static constexpr std::array<std::string_view, std::variant_size_v<RecorderReply::Value>> kNames = {
      "RecordingState", "DirectoryEntry", "DirectoryCount", "FileEntry", "FileCount", "BluetoothSendSize",
      "Storage", "StorageUnavailable", "CaptureStatus", "CaptureTimer", "Battery", "BatteryUnknown", "Firmware",
      "FirmwareUnknown", "WifiFirmware", "WifiFirmwareUnknown", "Clock", "ClockUnknown", "MacAddress",
      "MacAddressUnknown", "RecordMode", "RecordModeUnknown", "UsbMode", "UsbModeUnknown", "WifiStateUnknown",
      "WifiSendSize", "HotspotOpened", "HotspotClosed", "WifiState", "HotspotCredentials", "TransferOff",
      "SendRefused", "ShutdownAck", "OtaAccepted", "OtaOver", "OtaError", "OtaWriteError",
      "HotspotCredentialsError", "OtaRunning", "OtaTimeout", "AuthAccepted", "AuthRejected", "DeleteDone",
      "DeleteFailed", "Unrecognised"};
  return kNames[reply.value.index()];
}

}  // namespace external_recorder::transport

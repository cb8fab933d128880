/*
 * Plays the device end of the write, so the procedure under test runs its real transfers with no
 * hardware. Attaching puts one device on the fake bus and routes its bulk transfers to a state
 * machine: a write is taken first as the payload an earlier command announced, otherwise by the
 * current stage. Replies go into one queue, which reads drain in order. Reaching the ROM loader
 * and returning from the flash loader also swap the device on the bus, so the host has to find it
 * again. Package material and digests are cut from the same simulated flash, so they match it
 * unless a test alters one side.
 */
#pragma once
// A recorder on the fake USB bus that speaks the firmware write's three stages: the mass-storage
// vendor command of its normal mode, the RAM commands of its ROM loader and the flash loader's
// frames and commands, over a 2 MiB flash of its own. Faults are switches a test sets.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "firmware_upgrade/usb_material.h"
#include "firmware_usb/flash_transport.h"
#include "firmware_usb/usb_procedure.h"
#include "vesperlyn_usb_fake.h"

namespace usb_flash_test {

// Shared by the normal, ROM and returned devices, so the port stays the same while registry and
// product change.
inline constexpr uint32_t kBusPort = 0x01120000;

inline std::string hex_of(const std::vector<uint8_t>& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) out += {digits[b >> 4], digits[b & 15]};
  return out;
}

// The two modes differ only in the interface's class, subclass and protocol bytes; the endpoints
// are the same.
inline std::vector<uint8_t> config_descriptor(bool rom) {
  std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 0x32};
  const uint8_t cls = rom ? 0xFF : 8, sub = rom ? 0xFF : 6, proto = rom ? 0xFF : 0x50;
  c.insert(c.end(), {9, 4, 0, 0, 2, cls, sub, proto, 0});
  c.insert(c.end(), {7, 5, 0x81, 2, 0x00, 0x02, 0});
  c.insert(c.end(), {7, 5, 0x02, 2, 0x00, 0x02, 0});
  // The total is known only once all parts are in: 9 + 9 + 7 + 7 = 32, which fits the low byte, so
  // the high byte stays 0.
  c[2] = static_cast<uint8_t>(c.size());
  return c;
}

// Vendor and product appear twice and must agree: the descriptor's little-endian bytes 0x0B, 0xB0
// are the 0xB00B of the product field. The ROM form has neither names nor a volume, and ignores
// `mounted`.
inline nlohmann::json bus_device(uint64_t registry, bool rom, bool mounted = false) {
  const std::vector<uint8_t> device =
      rom ? std::vector<uint8_t>{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0xD6, 0x10, 0xD6, 0x10, 0x00, 0x01, 0, 0, 0, 1}
          : std::vector<uint8_t>{0x12, 0x01, 0x00, 0x02, 0, 0, 0, 0x40, 0xD6, 0x10, 0x0B, 0xB0, 0x00, 0x01, 1, 2, 3, 1};
  nlohmann::json d = {{"registry", registry},
                      {"port", kBusPort},
                      {"vendor", 0x10D6},
                      {"product", rom ? 0x10D6 : 0xB00B},
                      {"serial", rom ? nlohmann::json(nullptr) : nlohmann::json("0.01")},
                      {"product_name", rom ? nlohmann::json(nullptr) : nlohmann::json("MSC Sample")},
                      {"device_descriptor", hex_of(device)},
                      {"config_descriptor", hex_of(config_descriptor(rom))},
                      {"accessible", true},
                      {"volume", nullptr}};
  if (!rom)
    d["volume"] = {{"bsd", "sdb"}, {"capacity", 536870912}, {"volume_bsd", "sdb1"}, {"volume_uuid", "4F2A-11C0"}, {"mounted", mounted}};
  return d;
}

// Little-endian whatever the host: 0x24000 becomes 00 40 02 00.
inline void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline uint32_t get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// The stage only moves forward and attaching again does not reset it, so an instance that has left
// normal mode cannot serve another run.
class FlashRecorder {
 public:
  // The seed fixes both flash and loader image, so two recorders with the same seed hold the same
  // bytes.
  explicit FlashRecorder(uint32_t seed = 7) : flash_(firmware_usb::kFlashBytes) {
    std::mt19937 rng(seed);
    for (auto& b : flash_) b = static_cast<uint8_t>(rng());
    uint8_t* layout = &flash_[0x1000];
    const uint8_t head[] = {'A', 'C', 'P', 'T', 0x01, 0x01, 0xE8, 0x02, 0x13, 0x00, 0x18, 0x00};
    std::memcpy(layout, head, sizeof head);
    // Computed after the header is copied in, because the CRC covers the first 740 bytes and is
    // stored right behind them.
    put32(layout + 740, firmware_usb::firmware_crc32(std::span<const uint8_t>(layout, 740)));
    loader_.resize(firmware_usb::kUsbLoaderImageBytes);
    for (auto& b : loader_) b = static_cast<uint8_t>(rng());
  }

  // The material and digests of a package that carries exactly what this flash holds.
  firmware_upgrade::UsbFirmwareMaterial material() const {
    firmware_upgrade::UsbFirmwareMaterial m;
    m.source_sha256 = std::string(64, 'a');
    m.app_image.assign(flash_.begin() + firmware_usb::kAppRegionStart,
                       flash_.begin() + firmware_usb::kAppRegionStart + firmware_usb::kUsbAppImageBytes);
    m.loader_image = loader_;
    m.app_sha256 = core::sha256_hex(m.app_image);
    m.loader_sha256 = core::sha256_hex(m.loader_image);
    return m;
  }
  firmware_usb::FlashDigests digests() const {
    const auto m = material();
    // Filled by position, so the order must follow the fields of FlashDigests: first sector, 872
    // bytes of layout at 0x1000, loader, application.
    return {core::sha256_hex(std::span<const uint8_t>(flash_.data(), 4096)),
            core::sha256_hex(std::span<const uint8_t>(flash_.data() + 0x1000, 872)), m.loader_sha256, m.app_sha256};
  }

  // The library keeps a plain pointer to this object, so it must stay in place until the handler
  // is replaced.
  void attach() {
    ql_usb_fake_set_bus(nlohmann::json::array({bus_device(1001, false)}).dump().c_str());
    ql_usb_fake_set_io_handler(&FlashRecorder::handle, this);
  }

  const std::vector<uint8_t>& flash() const { return flash_; }
  std::vector<uint8_t>& flash() { return flash_; }

  // Faults.
  uint32_t flash_id = firmware_usb::kFlashIdentifier;
  int extra_c_frames = 0;
  // Counted from the start of the application region: 5 means address 0x29000. -1 matches no
  // sector.
  int bad_erase_sector = -1;  // this sector reads one byte not 0xFF after its erase
  bool mount_after_return = true;  // comes back as a mounted volume after "af"
  bool rom_command_seen = false;
  int erases = 0;
  int writes = 0;
  std::vector<std::string> commands;  // loader opcodes in order
  // Runs after the opcode is recorded and before it is carried out, so a callback can still change
  // what this command answers.
  std::function<void(const std::string& opcode)> on_loader_command;

 private:
  enum class Stage { normal, rom, sync, ack1, ack2, ack3, loader, returned };
  // What the next write holds. Anything but `command` overrides the stage, since raw payload bytes
  // could look like a command.
  enum class Expect { command, ram_data, sector_data, descriptor };

  static int32_t handle(void* context, int32_t direction, uint8_t* buffer, size_t length) {
    auto* self = static_cast<FlashRecorder*>(context);
    if (direction == 1) return self->read(buffer, length);
    return self->write(buffer, length);
  }

  // All or nothing: asking for 13 bytes while 4 are queued returns -1 and leaves the 4 in place.
  int32_t read(uint8_t* buffer, size_t length) {
    if (out_.size() < length) return -1;
    for (size_t i = 0; i < length; ++i) buffer[i] = out_[i];
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(length));
    return static_cast<int32_t>(length);
  }

  void queue(std::initializer_list<uint8_t> bytes) { out_.insert(out_.end(), bytes); }
  void queue(const uint8_t* p, size_t n) { out_.insert(out_.end(), p, p + n); }
  // The bytes after the tag stay zero, which reports nothing left over and success.
  void csw(uint32_t tag) {
    uint8_t s[13] = {'U', 'S', 'B', 'S'};
    put32(s + 4, tag);
    queue(s, 13);
  }
  // The CRC-8 covers the five header bytes. A payload is preceded by its own CRC-16, low byte
  // first, so an empty frame takes 6 bytes and one with 14 payload bytes takes 22.
  void frame(uint8_t kind, uint8_t code, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {kind, 0, static_cast<uint8_t>(payload.size()), 0, code};
    f.push_back(firmware_usb::loader_header_crc8(f));
    if (!payload.empty()) {
      const uint16_t crc = firmware_usb::crc16_xmodem(payload);
      f.push_back(static_cast<uint8_t>(crc));
      f.push_back(static_cast<uint8_t>(crc >> 8));
      f.insert(f.end(), payload.begin(), payload.end());
    }
    queue(f.data(), f.size());
  }
  void status(uint8_t result = 0) { queue({0xAA, 0, 0, result}); }
  bool is_ack(const uint8_t* b, size_t n) { return n == 6 && std::equal(b, b + 6, firmware_usb::kLoaderAck.begin()); }

  int32_t write(const uint8_t* b, size_t n) {
    const auto ok = static_cast<int32_t>(n);
    switch (expect_) {
      case Expect::ram_data:
        std::copy(b, b + n, ram_.begin() + (pending_address_ - firmware_usb::kRamLoadAddress));
        expect_ = Expect::command;
        csw(0);
        return ok;
      case Expect::sector_data:
        // The new bytes replace the old ones outright, so a missing erase would not show in the
        // contents, only in the `erases` count.
        std::copy(b, b + n, flash_.begin() + pending_address_);
        ++writes;
        expect_ = Expect::command;
        status();
        return ok;
      case Expect::descriptor:
        expect_ = Expect::command;
        status();
        return ok;
      case Expect::command:
        break;
    }
    switch (stage_) {
      case Stage::normal:
        // A write that does not match is accepted but gets no reply, so the host notices at its
        // next read.
        if (n == 31 && b[15] == 0xCB) {
          // Data goes ahead of the status, the order in which the host reads them. Both stay
          // readable after the bus swap below.
          queue({0xFF, 0x55});
          csw(firmware_usb::kLoaderEntryTag);
          stage_ = Stage::rom;
          rom_command_seen = true;
          ql_usb_fake_set_bus(nlohmann::json::array({bus_device(77, true)}).dump().c_str());
        }
        return ok;
      case Stage::rom: {
        if (n != 31 || b[15] != 0xCD) return ok;
        const uint32_t len = get32(b + 20), address = get32(b + 24);
        // A RAM write is acknowledged only once its data has arrived; a read-back queues the data
        // and then the status.
        if (b[16] == 0x13) {
          pending_address_ = address;
          expect_ = Expect::ram_data;
        } else if (b[16] == 0x93) {
          queue(&ram_[address - firmware_usb::kRamLoadAddress], len);
          csw(0);
        } else if (b[16] == 0x20) {
          csw(0);
          stage_ = Stage::sync;
        }
        return ok;
      }
      case Stage::sync:
        if (n == 16 && std::all_of(b, b + 16, [](uint8_t c) { return c == 'c'; })) {
          frame(1, 'c', {});
          stage_ = Stage::ack1;
        }
        return ok;
      case Stage::ack1:
        if (is_ack(b, n)) {
          for (int i = 0; i < extra_c_frames; ++i) frame(1, 'c', {});
          frame(5, 0, {});
          // 14 bytes is the longest payload the host accepts; the frame test has 15 refused.
          frame(1, 'r', std::vector<uint8_t>(14, 0x11));
          stage_ = Stage::ack2;
        }
        return ok;
      case Stage::ack2:
        if (is_ack(b, n)) {
          frame(1, 'o', {8, 0, 0, 0});
          stage_ = Stage::ack3;
        }
        return ok;
      case Stage::ack3:
        if (is_ack(b, n)) stage_ = Stage::loader;
        return ok;
      case Stage::loader:
        return loader_command(b, n);
      case Stage::returned:
        return ok;
    }
    return ok;
  }

  int32_t loader_command(const uint8_t* b, size_t n) {
    // The only write the recorder refuses; every other path reports the full length.
    if (n != 16) return -1;
    const std::string op(reinterpret_cast<const char*>(b), 2);
    const uint32_t len = get32(b + 4), address = get32(b + 8);
    commands.push_back(op);
    if (on_loader_command) on_loader_command(op);
    if (op == "ri") {
      out_.insert(out_.end(), 24, 0);
    } else if (op == "is") {
      status();
    } else if (op == "rx") {
      std::vector<uint8_t> block(512, 0);
      // "rx" and "rc" both report `flash_id`, so one switch changes both answers.
      put32(&block[4], flash_id);
      queue(block.data(), block.size());
    } else if (op == "rc") {
      uint8_t id[4];
      put32(id, flash_id);
      queue(id, 4);
    } else if (op == "rs") {
      queue(&flash_[address], len);
    } else if (op == "es") {
      std::fill_n(flash_.begin() + address, 4096, 0xFF);
      // The fault is applied after the fill, so the sector is blank except for byte 17. For sector
      // 5 that is address 0x29011.
      if (static_cast<int>((address - firmware_usb::kAppRegionStart) / 4096) == bad_erase_sector) flash_[address + 17] = 0;
      ++erases;
      status();
    } else if (op == "ws") {
      // No status yet: it follows the sector's data.
      pending_address_ = address;
      expect_ = Expect::sector_data;
    } else if (op == "si") {
      expect_ = Expect::descriptor;
    } else if (op == "af") {
      status();
      stage_ = Stage::returned;
      // A new registry number marks this as a fresh arrival. With the switch off, the bus keeps
      // showing the ROM device.
      if (mount_after_return) ql_usb_fake_set_bus(nlohmann::json::array({bus_device(1002, false, true)}).dump().c_str());
    }
    return static_cast<int32_t>(n);
  }

  std::vector<uint8_t> flash_;
  std::vector<uint8_t> loader_;
  std::vector<uint8_t> ram_ = std::vector<uint8_t>(0x20000, 0);
  std::deque<uint8_t> out_;
  Stage stage_ = Stage::normal;
  Expect expect_ = Expect::command;
  // Meaningful only while `expect_` is ram_data or sector_data.
  uint32_t pending_address_ = 0;
};

}  // namespace usb_flash_test

#pragma once
// Synthetic factory containers for tests: entries laid out after their table in order, with
// correct checksums unless a test changes a slot afterwards.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "external_recorder/transport/standard_ota/ota_frames.h"

namespace firmware_test {

struct Entry {
  std::string name;  // up to 16 bytes; shorter names are NUL-padded
  std::vector<uint8_t> payload;
};

inline std::vector<uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

class ContainerBuilder {
 public:
  ContainerBuilder& add(std::string name, std::vector<uint8_t> payload) {
    entries_.push_back({std::move(name), std::move(payload)});
    return *this;
  }
  // Room for `slots` table slots (at least the entries'); the spare ones stay zero.
  ContainerBuilder& table_slots(size_t slots) {
    slots_ = slots;
    return *this;
  }

  std::vector<uint8_t> build() const {
    const size_t slots = std::max(slots_, entries_.size());
    std::vector<uint8_t> out(32 + 32 * slots, 0);
    std::memcpy(out.data(), "ACTTEST0", 8);
    for (size_t i = 0; i < entries_.size(); ++i) {
      const Entry& e = entries_[i];
      const size_t slot = 32 + 32 * i;
      std::memcpy(out.data() + slot, e.name.data(), std::min<size_t>(16, e.name.size()));
      put32(out, slot + 16, static_cast<uint32_t>(out.size()));
      put32(out, slot + 20, static_cast<uint32_t>(e.payload.size()));
      put32(out, slot + 28, external_recorder::transport::standard_ota::crc32(e.payload));
      out.insert(out.end(), e.payload.begin(), e.payload.end());
    }
    return out;
  }

  static void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  static uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) | (static_cast<uint32_t>(b[at + 2]) << 16) |
           (static_cast<uint32_t>(b[at + 3]) << 24);
  }

 private:
  std::vector<Entry> entries_;
  size_t slots_ = 0;
};

}  // namespace firmware_test

#pragma once
// Synthetic FAT32 images behind the 16-byte prefix, for tests: 512-byte sectors, one sector per
// cluster, one FAT; the root directory at cluster 2. Files and directories take clusters in the
// order they are added; tests may change any byte of the result afterwards.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace firmware_test {

class FatBuilder {
 public:
  static constexpr size_t kSector = 512;

  explicit FatBuilder(uint32_t clusters = 64) : clusters_(clusters) {
    fat_sectors_ = (4 * (clusters + 2) + kSector - 1) / kSector;
    image_.assign(16 + kSector * (1 + fat_sectors_ + clusters), 0);
    put16(27, kSector);
    image_[29] = 1;
    put16(30, 1);
    image_[32] = 1;
    put32(48, static_cast<uint32_t>(1 + fat_sectors_ + clusters));
    put32(52, static_cast<uint32_t>(fat_sectors_));
    put32(60, 2);
    set_next(0, 0x0FFFFFF8);
    set_next(1, 0x0FFFFFFF);
    next_free_ = 3;  // cluster 2 is the root's
    set_next(2, 0x0FFFFFFF);
  }

  // 32-byte entries of a name: long-name parts (last part first) then the short entry.
  static std::vector<uint8_t> named_entry(const std::string& ascii_name, uint8_t attributes, uint32_t cluster,
                                          uint32_t size) {
    std::vector<uint16_t> units(ascii_name.begin(), ascii_name.end());
    if (units.size() % 13 != 0) units.push_back(0);  // a name that fills its parts has no end mark
    while (units.size() % 13 != 0) units.push_back(0xFFFF);
    const size_t parts = units.size() / 13;
    std::vector<uint8_t> out;
    for (size_t p = parts; p-- > 0;) {
      std::vector<uint8_t> e(32, 0);
      e[0] = static_cast<uint8_t>((p + 1) | (p + 1 == parts ? 0x40 : 0));
      e[11] = 0x0F;
      size_t u = p * 13;
      for (const auto& [from, to] : {std::pair{1, 11}, std::pair{14, 26}, std::pair{28, 32}})
        for (int i = from; i < to; i += 2, ++u) {
          e[static_cast<size_t>(i)] = static_cast<uint8_t>(units[u]);
          e[static_cast<size_t>(i) + 1] = static_cast<uint8_t>(units[u] >> 8);
        }
      out.insert(out.end(), e.begin(), e.end());
    }
    const auto short_entry = raw_entry("~NAME", "", attributes, cluster, size);
    out.insert(out.end(), short_entry.begin(), short_entry.end());
    return out;
  }
  static std::vector<uint8_t> raw_entry(const std::string& base, const std::string& ext, uint8_t attributes,
                                        uint32_t cluster, uint32_t size) {
    std::vector<uint8_t> e(32, 0);
    std::memset(e.data(), ' ', 11);
    std::memcpy(e.data(), base.data(), std::min<size_t>(8, base.size()));
    std::memcpy(e.data() + 8, ext.data(), std::min<size_t>(3, ext.size()));
    e[11] = attributes;
    e[20] = static_cast<uint8_t>(cluster >> 16);
    e[21] = static_cast<uint8_t>(cluster >> 24);
    e[26] = static_cast<uint8_t>(cluster);
    e[27] = static_cast<uint8_t>(cluster >> 8);
    for (int i = 0; i < 4; ++i) e[28 + static_cast<size_t>(i)] = static_cast<uint8_t>(size >> (8 * i));
    return e;
  }

  // The bytes in a fresh chain of clusters (at least one); the first cluster.
  uint32_t store(const std::vector<uint8_t>& bytes) {
    const size_t count = std::max<size_t>(1, (bytes.size() + kSector - 1) / kSector);
    const uint32_t first = next_free_;
    for (size_t i = 0; i < count; ++i) {
      const uint32_t n = next_free_++;
      set_next(n, i + 1 == count ? 0x0FFFFFFF : n + 1);
      const size_t from = i * kSector;
      const size_t len = std::min(kSector, bytes.size() > from ? bytes.size() - from : 0);
      if (len) std::memcpy(image_.data() + cluster_at(n), bytes.data() + from, len);
    }
    return first;
  }
  // A file's entries; the file's bytes go into their own clusters.
  std::vector<uint8_t> file(const std::string& name, const std::vector<uint8_t>& bytes) {
    const uint32_t first = bytes.empty() ? 0 : store(bytes);
    return named_entry(name, 0x20, first, static_cast<uint32_t>(bytes.size()));
  }
  std::vector<uint8_t> directory(const std::string& name, const std::vector<uint8_t>& entries) {
    return named_entry(name, 0x10, store(entries), 0);
  }
  // The root's entries (one cluster at most).
  void root(const std::vector<uint8_t>& entries) { std::memcpy(image_.data() + cluster_at(2), entries.data(), std::min(kSector, entries.size())); }

  void set_next(uint32_t n, uint32_t next) { put32(16 + kSector + 4 * n, next); }
  size_t cluster_at(uint32_t n) const { return 16 + kSector * (1 + fat_sectors_) + kSector * (n - 2); }
  std::vector<uint8_t>& bytes() { return image_; }
  void put16(size_t at, uint16_t v) {
    image_[at] = static_cast<uint8_t>(v);
    image_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }

 private:
  uint32_t clusters_;
  size_t fat_sectors_ = 0;
  uint32_t next_free_ = 3;
  std::vector<uint8_t> image_;
};

inline std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace firmware_test

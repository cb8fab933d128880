/*
 * Reads a FAT32 image stored behind a prefix of kFatPrefix bytes and extracts its files into
 * memory. parse_fat_image checks the boot fields, derives the layout and the root cluster, and
 * starts a recursive walk that reads, classifies and hashes files and decodes configuration text.
 * The used clusters, the counters and the byte budget are shared by all directories, so those
 * limits hold across the image. Structural damage fails the whole parse, while an invalid name or
 * a directory start outside the stored clusters is noted and skipped. normalize_listing works
 * afterwards on a finished listing.
 */
#include "firmware_package/fat_image.h"

#include <set>

#include "core/digest.h"
#include "core/unicode.h"
#include "firmware_package/ota_image.h"

namespace firmware_package {

using core::json::Value;

namespace {

std::unexpected<core::Error> fat_failure(const char* code) { return std::unexpected(core::Error(code, code)); }

// In FAT32 a table value from kFatChainEnd up ends a chain; kFatLastData is the largest value
// still followed as a link.
constexpr uint32_t kFatChainEnd = 0x0FFFFFF8;
constexpr uint32_t kFatLastData = 0x0FFFFFF7;
constexpr uint8_t kEncryptionMark[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x75};

uint16_t fat_le16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
uint32_t fat_le32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
// Swaps the byte order, so 0x02000000 becomes 2. It gives a root cluster field a second reading.
uint32_t fat_reversed(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}
// v & (v - 1) clears the lowest set bit: 512 leaves 0, 768 leaves 512. Zero would pass that test,
// so it is excluded first.
bool fat_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Only A-Z change, so the bytes of multi-byte UTF-8 characters stay intact.
std::string fat_ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
bool fat_ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
std::string_view fat_last_component(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}
bool fat_configuration_name(std::string_view name) {
  const std::string lower = fat_ascii_lower(name);
  for (const char* tail : {".xml", ".ini", ".txt", ".cfg"})
    if (fat_ends_with(lower, tail)) return true;
  return false;
}

// UTF-16LE code units up to the first 0x0000; unpaired surrogates become U+FFFD and trailing
// U+FFFF padding is dropped.
std::string fat_long_name_text(const std::vector<uint16_t>& units) {
  std::u32string out;
  for (size_t i = 0; i < units.size() && units[i] != 0; ++i) {
    const uint16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      // A surrogate pair carries 10 bits in each half: 0xD83D 0xDE00 gives 0x10000 + 0xF400 +
      // 0x200 = 0x1F600. The extra ++i skips the second half.
      out.push_back(0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(u);
    }
  }
  while (!out.empty() && out.back() == 0xFFFF) out.pop_back();
  return core::unicode::encode_utf8(out);
}

std::string fat_short_part(std::span<const uint8_t> bytes) {
  std::string text = core::unicode::sanitize_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Short names are padded with spaces on the right, so only the end is trimmed: "README  "
  // becomes "README".
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r' ||
                           text.back() == '\v' || text.back() == '\f'))
    text.pop_back();
  return text;
}

// State of one walk over one image. The layout fields must be set before walk() is called, and
// highest is the last cluster number the image really holds. A cluster enters used once, whether a
// file or a directory claims it.
struct FatWalk {
  std::span<const uint8_t> image;
  FatGeometry g;
  uint64_t fat_start = 0, fat_end = 0, data_start = 0, highest = 0;
  std::optional<uint8_t> mask;
  std::set<uint32_t> entered;
  std::set<uint32_t> used;
  size_t named = 0;
  uint64_t budget = 0;
  FatListing out;

  // Cluster numbers start at 2: with 4096-byte clusters, cluster 5 lies 12288 bytes after
  // data_start. Callers must rule out n < 2 first, or the subtraction wraps.
  uint64_t cluster_at(uint32_t n) const { return data_start + (static_cast<uint64_t>(n) - 2) * g.cluster_size; }
  bool cluster_in_image(uint32_t n) const { return cluster_at(n) + g.cluster_size <= image.size(); }
  core::Result<uint32_t> next_of(uint32_t n) const {
    // Each table entry takes four bytes, and the top four bits are not part of the cluster number.
    const uint64_t at = fat_start + 4ull * n;
    if (at + 4 > fat_end || at + 4 > image.size()) return fat_failure("fat_entry");
    return fat_le32(image, static_cast<size_t>(at)) & 0x0FFFFFFF;
  }

  // Follows the chain until size bytes are copied. The caller handles size 0 and checks the size
  // against the budget before this reserves memory for it.
  core::Result<std::vector<uint8_t>> read_file(uint32_t first, uint32_t size) {
    std::vector<uint8_t> bytes;
    bytes.reserve(size);
    uint64_t remaining = size;
    uint32_t n = first;
    for (;;) {
      if (n < 2 || n > kFatLastData || n > highest) return fat_failure("fat_file_chain");
      // A cluster seen before belongs to another file or directory, or the chain loops. Refusing
      // it also guarantees that the loop ends.
      if (!used.insert(n).second) return fat_failure("fat_cross_linked");
      if (!cluster_in_image(n)) return fat_failure("fat_file_bounds");
      // The last cluster is usually used in part: 5000 bytes in 4096-byte clusters take 4096, then
      // 904.
      const uint64_t take = std::min<uint64_t>(remaining, g.cluster_size);
      const auto begin = image.begin() + static_cast<std::ptrdiff_t>(cluster_at(n));
      bytes.insert(bytes.end(), begin, begin + static_cast<std::ptrdiff_t>(take));
      remaining -= take;
      // The table entry is read even for the last cluster, so it must lie inside the table, but
      // its value is not checked once the file is complete.
      const uint32_t next = TRY(next_of(n));
      if (remaining == 0) return bytes;
      n = next;
    }
  }

  // Gathers the whole directory first, then reads its 32-byte records and recurses into
  // subdirectories. The prefix is empty for the root and otherwise ends in a slash.
  core::Status walk(uint32_t start, const std::string& prefix, uint32_t depth) {
    if (depth > kFatMaxDepth) return fat_failure("fat_depth");
    // Catches a subdirectory that points back to a directory already entered, such as its own
    // parent, before any of its clusters are claimed.
    if (!entered.insert(start).second) return fat_failure("fat_directory_cycle");
    std::vector<uint32_t> chain;
    if (start < kFatChainEnd) {
      std::set<uint32_t> in_chain;
      uint64_t total = 0;
      uint32_t n = start;
      for (;;) {
        if (n > highest || !in_chain.insert(n).second) return fat_failure("fat_chain");
        chain.push_back(n);
        total += g.cluster_size;
        // The sum is checked as the chain grows, before any content is copied, so a long chain
        // cannot use up memory.
        if (total > g.cluster_size + kFatDirectoryBudget) return fat_failure("fat_directory_budget");
        const uint32_t next = TRY(next_of(n));
        if (next >= 2 && next <= kFatLastData) {
          n = next;
          continue;
        }
        // A next value of 0 ends the directory just as an end mark does; 1 is never a valid link.
        if (next == 1) return fat_failure("fat_chain");
        break;
      }
    }
    std::vector<uint8_t> content;
    for (const uint32_t n : chain) {
      if (!used.insert(n).second) return fat_failure("fat_cross_linked");
      // The n < 2 test must come first, because cluster_at() needs a number of at least 2.
      if (n < 2 || !cluster_in_image(n)) return fat_failure("fat_directory_bounds");
      const auto begin = image.begin() + static_cast<std::ptrdiff_t>(cluster_at(n));
      content.insert(content.end(), begin, begin + static_cast<std::ptrdiff_t>(g.cluster_size));
    }

    std::vector<uint16_t> long_name;
    std::set<std::string> seen;
    for (size_t at = 0; at + 32 <= content.size(); at += 32) {
      const std::span<const uint8_t> e(content.data() + at, 32);
      if (e[0] == 0x00) break;
      // A deleted record also drops the long-name pieces gathered before it, so they cannot attach
      // to the next file.
      if (e[0] == 0xE5) {
        long_name.clear();
        continue;
      }
      const uint8_t attributes = e[11];
      if (attributes == 0x0F) {
        // Each piece adds 13 units, or 26 bytes. The test looks at what is already held: after
        // eight pieces (208 bytes) a ninth is accepted, after nine (234) a tenth is refused.
        if (long_name.size() * 2 > 229) return fat_failure("fat_long_name");
        std::vector<uint16_t> part;
        for (const auto& [from, to] : {std::pair{1, 11}, std::pair{14, 26}, std::pair{28, 32}})
          for (int i = from; i < to; i += 2) part.push_back(fat_le16(e, static_cast<size_t>(i)));
        // Pieces are stored last part first, so each one goes in front of those already read.
        long_name.insert(long_name.begin(), part.begin(), part.end());
        continue;
      }
      std::string name = long_name.empty() ? std::string() : fat_long_name_text(long_name);
      // Cleared before any of the skips below, so a skipped record cannot pass its long name on.
      long_name.clear();
      if (name.empty()) {
        const std::string base = fat_short_part(e.subspan(0, 8));
        const std::string ext = fat_short_part(e.subspan(8, 3));
        name = ext.empty() ? base : base + "." + ext;
      }
      // The dot records point to this directory and its parent, and 0x08 marks a volume label;
      // none of them is a file to extract.
      if (name.empty() || name == "." || name == ".." || (attributes & 0x08) != 0) continue;
      if (!is_valid_file_name(name)) {
        out.notes.push_back(prefix + name + ": invalid name");
        continue;
      }
      if (++named > kFatMaxEntries) return fat_failure("fat_entry_budget");
      // Names are compared exactly and within this directory only; the same name in another
      // directory is fine.
      if (!seen.insert(name).second) return fat_failure("fat_duplicate_name");
      const std::string path = prefix + name;
      // The cluster number is split in two halves: high 1 and low 2 give 0x10002, or 65538.
      const uint32_t first = (static_cast<uint32_t>(fat_le16(e, 20)) << 16) | fat_le16(e, 26);
      const uint32_t size = fat_le32(e, 28);
      if ((attributes & 0x10) != 0) {
        // An image may hold fewer clusters than it declares, so a directory beyond the stored part
        // is noted and the rest is still listed.
        if (first < 2 || first > highest) {
          out.notes.push_back(path + ": directory cluster outside stored image");
          continue;
        }
        TRY(walk(first, path + "/", depth + 1));
        continue;
      }
      if (out.files.size() >= kFatMaxFiles) return fat_failure("fat_file_budget");
      if (size > budget) return fat_failure("fat_extraction_budget");
      InnerFile file;
      file.path = path;
      file.size_bytes = size;
      // An empty file owns no cluster, so its first-cluster field is ignored. It is listed but
      // gets no entry in file_bytes.
      if (size == 0) {
        file.sha256 = core::sha256_hex(std::string_view());
        file.kind = inner_file_role(name, false);
        file.status = "empty";
        out.files.push_back(std::move(file));
        continue;
      }
      std::vector<uint8_t> bytes = TRY(read_file(first, size));
      budget -= size;
      file.encrypted = carries_encryption_mark(bytes);
      file.sha256 = core::sha256_hex(bytes);
      file.kind = inner_file_role(name, file.encrypted);
      file.status = "readable";
      if (fat_configuration_name(name)) {
        if (auto text = decode_text(bytes, mask)) {
          // The label is copied before the text is moved away on the next line.
          file.encoding = text->label;
          out.texts[path] = std::move(*text);
        }
      }
      // Moved last, since the digest, the mark and the text are all taken from these bytes.
      out.file_bytes[path] = std::move(bytes);
      out.files.push_back(std::move(file));
    }
    return {};
  }
};

}  // namespace

Value FatGeometry::to_value() const {
  return Value{{"boot_offset", boot_offset},         {"bytes_per_sector", bytes_per_sector},
               {"sectors_per_cluster", sectors_per_cluster}, {"reserved_sectors", reserved_sectors},
               {"fat_count", fat_count},             {"sectors_per_fat", sectors_per_fat},
               {"root_cluster", root_cluster},       {"cluster_size", cluster_size},
               {"declared_bytes", declared_bytes},   {"stored_bytes", stored_bytes},
               {"physical_clusters", physical_clusters}};
}

Value InnerFile::to_value() const {
  return Value{{"path", path},       {"size_bytes", size_bytes},
               {"sha256", sha256},   {"kind", kind},
               {"encoding", encoding ? Value(*encoding) : Value(nullptr)},
               {"encrypted", encrypted}, {"status", status}};
}

bool carries_encryption_mark(std::span<const uint8_t> bytes) {
  // The size test comes first because begin() + 16 must stay inside the span.
  return bytes.size() >= 16 && std::equal(bytes.begin(), bytes.begin() + 16, std::begin(kEncryptionMark));
}

// Order decides the role: the two fixed names win even over encryption, and encryption wins over
// every extension, so a marked "a.bin" is an encrypted_vendor_module.
std::string inner_file_role(std::string_view name, bool encrypted) {
  const std::string lower = fat_ascii_lower(name);
  if (lower == "product.ini") return "adfu_plan";
  if (lower == "firmware.xml") return "firmware_manifest";
  if (encrypted) return "encrypted_vendor_module";
  if (fat_ends_with(lower, ".pyd") || fat_ends_with(lower, ".pyo")) return "vendor_module";
  if (fat_ends_with(lower, ".bin")) return "firmware_binary";
  if (fat_configuration_name(lower)) return "configuration";
  return "file";
}

core::Result<FatListing> parse_fat_image(std::span<const uint8_t> image, std::optional<uint8_t> mask) {
  if (image.size() < kFatPrefix + 512) return fat_failure("fat_boot");
  // The values are positional and must follow the order of FatWalk's fields; a new field in the
  // middle shifts them.
  FatWalk w{image, {}, 0, 0, 0, 0, mask, {}, {}, 0, 0, {}};
  FatGeometry& g = w.g;
  // Offsets count from the start of the image. Each field lies 16 bytes past its place in a
  // standard FAT32 boot sector: bytes per sector, normally at 11, is at 27.
  g.bytes_per_sector = fat_le16(image, 27);
  g.sectors_per_cluster = image[29];
  g.reserved_sectors = fat_le16(image, 30);
  g.fat_count = image[32];
  const uint16_t small_total = fat_le16(image, 35);
  const uint32_t total = fat_le32(image, 48);
  g.sectors_per_fat = fat_le32(image, 52);
  if (!fat_power_of_two(g.bytes_per_sector) || g.bytes_per_sector < 512 || g.bytes_per_sector > 4096 ||
      !fat_power_of_two(g.sectors_per_cluster) || g.sectors_per_cluster > 128 || g.reserved_sectors == 0 ||
      g.fat_count < 1 || g.fat_count > 4 || small_total != 0 || total == 0 || g.sectors_per_fat == 0)
    return fat_failure("fat_boot");
  const uint64_t sector = g.bytes_per_sector;
  w.fat_start = kFatPrefix + g.reserved_sectors * sector;
  // Only the first table is read; data_start below skips all fat_count copies.
  w.fat_end = w.fat_start + g.sectors_per_fat * sector;
  w.data_start = kFatPrefix + (g.reserved_sectors + static_cast<uint64_t>(g.fat_count) * g.sectors_per_fat) * sector;
  g.cluster_size = sector * g.sectors_per_cluster;
  if (w.fat_end > image.size() || w.data_start >= image.size() || g.cluster_size > image.size() - w.data_start)
    return fat_failure("fat_boot");
  g.physical_clusters = (image.size() - w.data_start) / g.cluster_size;
  // Keeps highest within 32 bits: 0xFFFFFFFE clusters give 0xFFFFFFFF.
  if (g.physical_clusters > 0xFFFFFFFEull) return fat_failure("fat_boot");
  // Numbering starts at 2, so 100 stored clusters are numbers 2 to 101.
  w.highest = g.physical_clusters + 1;
  g.declared_bytes = sector * total;
  g.stored_bytes = image.size() - kFatPrefix;

  const uint32_t root_field = fat_le32(image, 60);
  const uint32_t alternative = fat_le32(image, 56);
  std::optional<uint32_t> root;
  // The first candidate that names a stored cluster wins. A field reading 0x02000000 is too large
  // for a small image, so its reversed form, 2, is taken.
  for (const uint32_t candidate : {root_field, fat_reversed(root_field), alternative, fat_reversed(alternative)})
    if (!root && candidate >= 2 && candidate <= w.highest) root = candidate;
  if (!root) return fat_failure("fat_root");
  g.root_cluster = *root;
  // Distinct files cannot hold more bytes than the image itself, so its size caps the budget too.
  w.budget = std::min<uint64_t>(image.size(), kFatExtractionBudget);
  TRY(w.walk(*root, "", 0));
  w.out.geometry = g;
  return std::move(w.out);
}

// Drops one trailing "~0" from every path component and rebuilds what depends on names. Digests,
// sizes and status stay as they were. After a failure the listing's bytes may already be moved
// out, so the caller should discard it.
core::Status normalize_listing(FatListing& listing, std::optional<uint8_t> mask) {
  const auto normalized = [](std::string_view path) {
    std::string out;
    size_t from = 0;
    for (;;) {
      const size_t slash = path.find('/', from);
      std::string_view part = path.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
      // "dir~0/a.ini~0" becomes "dir/a.ini".
      if (fat_ends_with(part, "~0")) part.remove_suffix(2);
      out.append(part);
      if (slash == std::string_view::npos) return out;
      out.push_back('/');
      from = slash + 1;
    }
  };
  std::map<std::string, std::vector<uint8_t>> bytes;
  for (auto& [path, data] : listing.file_bytes)
    if (!bytes.emplace(normalized(path), std::move(data)).second)
      return fat_failure("firmware_conversion_unsupported");
  listing.file_bytes = std::move(bytes);
  // Decoded again from the bytes, because a name such as "a.ini~0" counts as configuration only
  // once its suffix is gone.
  listing.texts.clear();
  for (InnerFile& file : listing.files) {
    file.path = normalized(file.path);
    // This view points into file.path, so it is taken after the path has its new value.
    const std::string_view name = fat_last_component(file.path);
    file.kind = inner_file_role(name, file.encrypted);
    file.encoding.reset();
    if (!fat_configuration_name(name)) continue;
    const auto it = listing.file_bytes.find(file.path);
    // Empty files have no stored bytes and so keep no encoding.
    if (it == listing.file_bytes.end()) continue;
    if (auto text = decode_text(it->second, mask)) {
      file.encoding = text->label;
      listing.texts[file.path] = std::move(*text);
    }
  }
  return {};
}

}  // namespace firmware_package

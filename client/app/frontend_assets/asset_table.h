#pragma once
// The table of front-end files compiled into the program.
//
// Keys are paths below the front-end directory with a leading "/" ("/index.html"). Values are the
// files' bytes compressed with brotli; keys with identical content share one stored copy. Every
// read decompresses anew (nothing is cached), through 4 KiB input and output buffers.
//
// The table is built once and read only; any thread may read it.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace frontend_assets {

struct AssetEntry {
  std::string key;
  std::span<const uint8_t> compressed;  // not owned: the program's read-only data, or the caller's
};

class FrontendAssetTable {
 public:
  FrontendAssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
                     std::map<std::string, std::vector<std::string>, std::less<>> page_hashes);

  // The uncompressed bytes of `key`, nothing for a key the table lacks, or an error when the
  // stored bytes do not decompress ("Front-end asset <key> is corrupt").
  core::Result<std::optional<std::string>> get(std::string_view key) const;
  bool contains(std::string_view key) const { return index_.contains(key); }
  // The script hash list followed by the page hash table's list for `key` (none: nothing more).
  std::vector<std::string> csp_hashes(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  std::vector<std::string> keys() const;
  std::optional<size_t> compressed_size(std::string_view key) const;
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<AssetEntry> entries_;
  std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>, std::less<>> page_hashes_;
};

// The table made from the front-end directory when the program was built.
const FrontendAssetTable& builtin_assets();

// Decompresses a whole brotli stream (4 KiB buffers, output reserved at the compressed size).
core::Result<std::string> brotli_decompress(std::span<const uint8_t> compressed);
// Compresses with the given quality (tests and benchmarks make tables of their own).
std::string brotli_compress(std::string_view data, int quality = 11);

}  // namespace frontend_assets

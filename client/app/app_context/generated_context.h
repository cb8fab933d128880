#pragma once
// What the build packs into the program (client/frontend/pack): the front-end files compressed
// with brotli, the script hash list, the page hash table and the default window icon's pixels.
// Read through frontend_assets::builtin_assets() and app_context::default_window_icon().
#include <cstddef>
#include <span>

namespace app_context::generated {

struct GeneratedAsset {
  const char* key;  // "/index.html"
  const unsigned char* compressed;
  size_t size;
};

struct GeneratedPageHashes {
  const char* key;
  const char* const* hashes;  // ends with nullptr
};

std::span<const GeneratedAsset> assets();
std::span<const char* const> script_hashes();
std::span<const GeneratedPageHashes> page_hashes();
std::span<const unsigned char> window_icon_rgba();  // 32 x 32 RGBA
size_t stored_blob_count();

}  // namespace app_context::generated

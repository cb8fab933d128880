#include "frontend_assets/asset_table.h"

#include <algorithm>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <memory>

#include "app_context/generated_context.h"

namespace frontend_assets {

FrontendAssetTable::FrontendAssetTable(std::vector<AssetEntry> entries, std::vector<std::string> script_hashes,
                                       std::map<std::string, std::vector<std::string>, std::less<>> page_hashes)
    : entries_(std::move(entries)), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {
  index_.reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].key, i);
}

core::Result<std::optional<std::string>> FrontendAssetTable::get(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::optional<std::string>();
  auto bytes = brotli_decompress(entries_[it->second].compressed);
  if (!bytes) return core::fail("Front-end asset " + std::string(key) + " is corrupt");
  return std::optional<std::string>(std::move(*bytes));
}

std::vector<std::string> FrontendAssetTable::csp_hashes(std::string_view key) const {
  std::vector<std::string> out = script_hashes_;
  if (auto it = page_hashes_.find(key); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::vector<std::string> FrontendAssetTable::keys() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.key);
  return out;
}

std::optional<size_t> FrontendAssetTable::compressed_size(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return entries_[it->second].compressed.size();
}

core::Result<std::string> brotli_decompress(std::span<const uint8_t> compressed) {
  constexpr size_t kBuffer = 4096;
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return core::fail("out of memory");
  std::string out;
  out.reserve(compressed.size());
  uint8_t input[kBuffer];
  uint8_t output[kBuffer];
  size_t offset = 0;
  size_t avail_in = 0;
  const uint8_t* next_in = input;
  for (;;) {
    if (avail_in == 0 && offset < compressed.size()) {
      const size_t n = std::min(kBuffer, compressed.size() - offset);
      std::copy_n(compressed.data() + offset, n, input);
      offset += n;
      avail_in = n;
      next_in = input;
    }
    size_t avail_out = kBuffer;
    uint8_t* next_out = output;
    const auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(output), kBuffer - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      if (avail_in != 0 || offset != compressed.size()) return core::fail("trailing bytes after the brotli stream");
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_ERROR)
      return core::fail(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0 && offset == compressed.size())
      return core::fail("truncated brotli stream");
  }
}

std::string brotli_compress(std::string_view data, int quality) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

const FrontendAssetTable& builtin_assets() {
  static const FrontendAssetTable table = [] {
    namespace g = app_context::generated;
    std::vector<AssetEntry> entries;
    for (const auto& a : g::assets()) entries.push_back({a.key, {a.compressed, a.size}});
    std::vector<std::string> scripts(g::script_hashes().begin(), g::script_hashes().end());
    std::map<std::string, std::vector<std::string>, std::less<>> pages;
    for (const auto& p : g::page_hashes()) {
      auto& list = pages[p.key];
      for (const char* const* h = p.hashes; *h; ++h) list.emplace_back(*h);
    }
    return FrontendAssetTable(std::move(entries), std::move(scripts), std::move(pages));
  }();
  return table;
}

}  // namespace frontend_assets

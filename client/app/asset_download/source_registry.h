#pragma once
// The catalogue records of downloadable files: the source registry (`Registry` of `Asset`s, each
// with its `Source`s) and the model package reference (`Model` with its `ModelAsset` files).
//
// All of them skip members they do not know, so the built-in documents may carry more (the
// registry's `schema_version`, an asset's `revision` and `format`, a package's licence). Only a
// source's `group` accepts null. No writer exists except for `Source`, which runtime packages embed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/record.h"

namespace asset_download {

// One place a file can be fetched from.
struct Source {
  std::string id;
  std::string url;
  std::optional<std::string> group;  // sources of one provider share it

  static const core::json::Schema<Source>& schema();
  static core::Result<Source> from_json(std::string_view text);
  bool operator==(const Source&) const = default;
};

// One downloadable file of the source registry.
struct Asset {
  uint64_t size_bytes = 0;
  std::string sha256;
  std::vector<Source> sources;  // in order of preference

  static const core::json::Schema<Asset>& schema();
  static core::Result<Asset> from_json(std::string_view text);
};

struct Registry {
  std::vector<Asset> assets;

  static const core::json::Schema<Registry>& schema();
  static core::Result<Registry> from_json(std::string_view text);
};

// One file of a model repository; its expected-type text is "struct Asset".
struct ModelAsset {
  std::string file;  // path inside the repository
  uint64_t bytes = 0;
  std::string sha256;

  static const core::json::Schema<ModelAsset>& schema();
  static core::Result<ModelAsset> from_json(std::string_view text);
};

// A downloadable model package: where it comes from, where it is stored and its files.
struct Model {
  std::string repository;
  std::string revision;
  std::string storage;  // relative to the local model storage root
  std::vector<ModelAsset> assets;

  static const core::json::Schema<Model>& schema();
  static core::Result<Model> from_json(std::string_view text);
};

}  // namespace asset_download

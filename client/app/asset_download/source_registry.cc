#include "asset_download/source_registry.h"

namespace asset_download {

namespace cj = core::json;

const cj::Schema<Source>& Source::schema() {
  static const auto s = cj::Schema<Source>("Source")
                            .field(cj::required("id", &Source::id))
                            .field(cj::required("url", &Source::url))
                            .field(cj::optional("group", &Source::group))
                            .allow_array_form();
  return s;
}
core::Result<Source> Source::from_json(std::string_view text) { return cj::from_text<Source>(text); }

const cj::Schema<Asset>& Asset::schema() {
  static const auto s = cj::Schema<Asset>("Asset")
                            .field(cj::required("size_bytes", &Asset::size_bytes))
                            .field(cj::required("sha256", &Asset::sha256))
                            .field(cj::required("sources", &Asset::sources))
                            .allow_array_form();
  return s;
}
core::Result<Asset> Asset::from_json(std::string_view text) { return cj::from_text<Asset>(text); }

const cj::Schema<Registry>& Registry::schema() {
  static const auto s = cj::Schema<Registry>("Registry").field(cj::required("assets", &Registry::assets));
  return s;
}
core::Result<Registry> Registry::from_json(std::string_view text) { return cj::from_text<Registry>(text); }

const cj::Schema<ModelAsset>& ModelAsset::schema() {
  // Named like the registry's asset: both are "the file" of their catalogue.
  static const auto s = cj::Schema<ModelAsset>("Asset")
                            .field(cj::required("file", &ModelAsset::file))
                            .field(cj::required("bytes", &ModelAsset::bytes))
                            .field(cj::required("sha256", &ModelAsset::sha256));
  return s;
}
core::Result<ModelAsset> ModelAsset::from_json(std::string_view text) { return cj::from_text<ModelAsset>(text); }

const cj::Schema<Model>& Model::schema() {
  static const auto s = cj::Schema<Model>("Model")
                            .field(cj::required("repository", &Model::repository))
                            .field(cj::required("revision", &Model::revision))
                            .field(cj::required("storage", &Model::storage))
                            .field(cj::required("assets", &Model::assets))
                            .allow_array_form();
  return s;
}
core::Result<Model> Model::from_json(std::string_view text) { return cj::from_text<Model>(text); }

}  // namespace asset_download

/*
 * Decides from the form of its values alone whether the diarisation package can be offered;
 * nothing is fetched and no file is read.
 */
#include "model_inventories/publisher_data.h"

namespace model_inventories {

namespace {

bool is_revision(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

core::Status diarization_package_complete(const asset_download::Model& package) {
  bool ok = !package.repository.empty() && is_revision(package.revision) && !package.assets.empty();
  // One bad digest fails the package. An empty list would pass this loop, hence the test above.
  for (const auto& asset : package.assets) ok = ok && is_verifiable_sha256(asset.sha256);
  if (!ok) return core::fail(kDiarizationPackageIncompleteText, "diarization_package_unavailable");
  return {};
}

}  // namespace model_inventories

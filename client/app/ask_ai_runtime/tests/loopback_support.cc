// The runtime package downloads of these tests talk to 127.0.0.0/8 only, and a manifest over plain
// HTTP is accepted from there alone.
#include "asset_download/manifest.h"
#include "download_http/download_http.h"

namespace {
const bool loopback_only = [] {
  download_http::restrict_peers_to_loopback(true);
  asset_download::allow_loopback_http_manifest(true);
  return true;
}();
}  // namespace

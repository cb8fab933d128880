// The test build of the download client talks to 127.0.0.0/8 only: any other peer (a proxy from
// the environment, a redirect elsewhere) is refused before a byte leaves the machine.
#include "asset_download/manifest.h"
#include "download_http/download_http.h"

namespace {
const bool loopback_only = [] {
  download_http::restrict_peers_to_loopback(true);
  asset_download::allow_loopback_http_manifest(true);
  return true;
}();
}  // namespace

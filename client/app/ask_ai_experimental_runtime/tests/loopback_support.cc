// The runtime downloads of these tests talk to 127.0.0.0/8 only.
#include "download_http/download_http.h"

namespace {
const bool loopback_only = [] {
  download_http::restrict_peers_to_loopback(true);
  return true;
}();
}  // namespace

#pragma once
// The loopback media address: a small HTTP/1.1 server on 127.0.0.1 that streams the files the
// asset scope admits to the web view's media engine, which plays http addresses but not the asset
// scheme. A page learns a file's address from the asset scheme's own answer (name_address), so
// only a page that can already read the file there can ask for it here.
//
// An address is "http://127.0.0.1:<port>/<secret>/<the asset address's encoded path>". Before the
// scope is asked anything, a request must carry the run's secret (32 random bytes in hex, made at
// start and never logged) as its first path component, compared in constant time, and the Host
// "127.0.0.1:<port>" exactly (a page of another name resolved to loopback cannot use it); only GET
// and HEAD are answered (405 otherwise). What is served and refused is then AssetScope::serve's
// answer as it stands: a Range as 206 with Content-Range, 403 for anything outside the scope, the
// app pages' origin as the only one admitted. The request head, the open connections and every
// read and write are bounded; a body goes out from the file in pieces.
//
// States: start() binds and serves on its own thread ("media-stream"); stop() (also run by the
// destructor) closes the listener and every connection and joins the thread, after which no
// address is handed out. Thread-safe.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "frontend_assets/asset_protocol.h"
#include "shell/shell.h"

namespace frontend_assets {

// The asset answer's header naming a file's streaming address.
inline constexpr const char* kMediaAddressHeader = "X-Media-Address";

struct MediaStreamLimits {
  size_t max_connections = 32;  // more are closed as they come
  size_t max_header_bytes = 8 * 1024;
  std::chrono::milliseconds io_timeout{30'000};  // each read of a request head and each write
  uint16_t port = 0;                             // 0: any free port
};

class MediaStream {
 public:
  static core::Result<std::unique_ptr<MediaStream>> start(std::shared_ptr<const AssetScope> scope,
                                                          MediaStreamLimits limits = {});
  ~MediaStream();
  MediaStream(const MediaStream&) = delete;
  MediaStream& operator=(const MediaStream&) = delete;

  void stop();

  uint16_t port() const;
  // "http://127.0.0.1:<port>", for the pages' media-src.
  std::string origin() const;
  // The streaming address of an asset address's path (percent-encoded, starting with '/').
  std::string address_for(std::string_view encoded_path) const;
  // Adds the streaming address of an admitted file (200 or 206) to the asset scheme's answer, with
  // the header exposed to the pages; anything else is left as it is.
  void name_address(const shell::SchemeRequest& request, shell::SchemeResponse& response) const;

  struct Server;
  class Session;

 private:
  explicit MediaStream(std::unique_ptr<Server> server);
  std::unique_ptr<Server> server_;
};

}  // namespace frontend_assets

#pragma once
// The asset protocol: pages load local files by absolute path ("asset://localhost/<path>", the
// path percent-encoded as a whole or per component). Only regular files at any depth below an
// allowed folder are served (by default `uploads` of the application data directory, the scope
// "$APPDATA/uploads/**"); everything else is answered with 403 and an empty body.
//
// The check is made on the decoded path and again on the opened file: the path is decoded once
// (a NUL, escaped or literal, is refused), a ".." component is refused, the remaining components
// must extend an allowed folder (as given or as its real path), and the file is opened without
// blocking beneath that folder's descriptor without following any symbolic link, then its real
// path is compared with the folder's real path. So neither encoded dots nor links placed inside
// `uploads` reach other files of the data directory, and a FIFO there stalls nothing.
//
// Thread-safe: roots may be added while requests are served.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "shell/shell.h"

namespace frontend_assets {

class AssetScope {
 public:
  // The scope "$APPDATA/uploads/**" of the given application data directory.
  explicit AssetScope(const std::filesystem::path& app_data_dir);

  // Admits every file at any depth below `dir` as well (a workspace at a custom location).
  // `recursive` false admits only files directly inside it.
  core::Status allow_directory(const std::filesystem::path& dir, bool recursive = true);

  // The file the request names when the scope admits it: 200 with its bytes, 404 when an admitted
  // path names no file, 403 with an empty body otherwise.
  // Every answer carries Access-Control-Allow-Origin for the app pages' origin. A HEAD request's
  // answer is a GET's with its body left in the open file, unread.
  shell::SchemeResponse serve(const shell::SchemeRequest& request) const;

 private:
  shell::SchemeResponse serve_file(const shell::SchemeRequest& request) const;
  struct Root {
    std::filesystem::path dir;
    bool recursive = true;
  };
  mutable std::mutex mu_;
  std::vector<Root> roots_;  // guarded by mu_
};

}  // namespace frontend_assets

// asset: requests on any path below a scratch application data folder: nothing but the files of
// `uploads` is ever served, whatever the encoding, dots or links in the path.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "frontend_assets/asset_protocol.h"
#include "harness.h"

namespace {

namespace stdfs = std::filesystem;

// Turns each input into three asset requests and judges the answers against a scratch folder built
// on the first call and shared by later ones. The folder has two files under uploads, one file
// beside uploads, and two links that lead out. A leak is recognised by the body, not the path: a
// 200 must carry one of the two known contents, and a 403 or 404 must carry nothing.
struct Scratch {
  stdfs::path root;
  std::set<std::string> served;  // the contents any 200 may carry
};

void put(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

const Scratch& scratch() {
  static const Scratch s = [] {
    // mkdtemp replaces the six X characters in place, so the string must be writable, and
    // afterwards it holds the real folder name used as root.
    std::string pattern = (stdfs::temp_directory_path() / "asset-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Scratch out{pattern, {"uploaded a", "uploaded b"}};
    stdfs::create_directories(out.root / "uploads" / "sub");
    put(out.root / "uploads" / "a.txt", "uploaded a");
    put(out.root / "uploads" / "sub" / "b.txt", "uploaded b");
    put(out.root / "secret.txt", "outside");
    stdfs::create_symlink(out.root / "secret.txt", out.root / "uploads" / "link.txt");
    stdfs::create_directory_symlink(out.root, out.root / "uploads" / "up");
    std::atexit([] {
      std::error_code ignored;
      stdfs::remove_all(scratch().root, ignored);
    });
    return out;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Scratch& s = scratch();
  static const frontend_assets::AssetScope scope(s.root);
  const std::string tail(fuzz::text(data, size));
  // The input secret.txt names the outside file through the second path, and ../secret.txt does so
  // through the first. The third adds no slash, so the input can also run on into the host.
  for (const std::string& path : {s.root.string() + "/uploads/" + tail, s.root.string() + "/" + tail, tail}) {
    shell::SchemeRequest request;
    request.method = "GET";
    request.uri = "asset://localhost" + path;
    const shell::SchemeResponse response = scope.serve(request);
    FUZZ_CHECK(response.status == 200 || response.status == 403 || response.status == 404, std::to_string(response.status));
    if (response.status == 200) FUZZ_CHECK(s.served.count(response.body) == 1, path);
    if (response.status != 200) FUZZ_CHECK(response.body.empty(), path);
  }
  return 0;
}

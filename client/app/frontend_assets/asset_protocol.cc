#include "frontend_assets/asset_protocol.h"

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/fs.h"
#include "frontend_assets/app_pages.h"
#include "shell/origin.h"

namespace frontend_assets {

namespace {

namespace stdfs = std::filesystem;

// A file up to this size is read whole into the answer; a larger one streams.
constexpr uint64_t kMaxReadWhole = 1 << 20;
// The most a piece inside a file (a closed range short of its end) is read into memory.
constexpr uint64_t kMaxReadPiece = 16 << 20;

// The bytes a Range header asks for ("bytes=a-b", "bytes=a-", "bytes=-n"); the whole file, not
// partial, without one or with one this server does not serve (several ranges, other units);
// nothing when the range lies past the end of the file.
struct ByteRange {
  uint64_t first = 0, last = 0;
  bool partial = false;
};

std::optional<ByteRange> byte_range(std::string_view header, uint64_t size) {
  const ByteRange whole{0, size == 0 ? 0 : size - 1, false};
  if (header.empty() || !header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return whole;
  const std::string_view wanted = header.substr(6);
  const size_t dash = wanted.find('-');
  if (dash == std::string_view::npos) return whole;
  auto number = [](std::string_view text) -> std::optional<uint64_t> {
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
  };
  const std::string_view a = wanted.substr(0, dash), b = wanted.substr(dash + 1);
  if (a.empty()) {  // the last n bytes
    const auto n = number(b);
    if (!n) return whole;
    if (*n == 0 || size == 0) return std::nullopt;
    return ByteRange{size - std::min(*n, size), size - 1, true};
  }
  const auto first = number(a);
  if (!first) return whole;
  const auto last = b.empty() ? std::optional<uint64_t>(UINT64_MAX) : number(b);
  if (!last || *last < *first) return whole;
  if (*first >= size) return std::nullopt;
  return ByteRange{*first, std::min(*last, size - 1), true};
}

shell::SchemeResponse status_only(int status) {
  shell::SchemeResponse r;
  r.status = status;
  r.mime_type = "text/plain";
  return r;
}

// Components of an absolute path with "" and "." dropped; nothing when a component is "..".
std::optional<std::vector<std::string>> components(const std::string& path) {
  if (!path.starts_with('/')) return std::nullopt;
  std::vector<std::string> out;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    start = end + 1;
  }
  return out;
}

std::optional<std::vector<std::string>> rest_below(const std::vector<std::string>& path,
                                                    const std::vector<std::string>& root) {
  if (path.size() <= root.size()) return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i)
    if (path[i] != root[i]) return std::nullopt;
  return std::vector<std::string>(path.begin() + static_cast<std::ptrdiff_t>(root.size()), path.end());
}

std::optional<std::string> real_path(const stdfs::path& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

std::optional<std::string> fd_path(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

AssetScope::AssetScope(const stdfs::path& app_data_dir) { roots_.push_back({app_data_dir / "uploads", true}); }

core::Status AssetScope::allow_directory(const stdfs::path& dir, bool recursive) {
  if (!dir.is_absolute()) return core::fail("Asset scope folder must be an absolute path");
  std::lock_guard lock(mu_);
  roots_.push_back({dir.lexically_normal(), recursive});
  return {};
}

shell::SchemeResponse AssetScope::serve(const shell::SchemeRequest& request) const {
  shell::SchemeResponse r = serve_file(request);
  // The app pages are another origin: without this, their fetch() of an asset address fails even
  // though the policy's connect-src admits it.
  r.headers.emplace_back("Access-Control-Allow-Origin", shell::kAppOrigin);
  return r;
}

shell::SchemeResponse AssetScope::serve_file(const shell::SchemeRequest& request) const {
  const std::string_view raw = request.uri.empty() ? std::string_view(request.path) : uri_path(request.uri);
  // The path is decoded exactly once; an encoded "%2e%2e" becomes ".." here and is refused below.
  auto decoded = percent_decode(raw);
  if (!decoded) return status_only(403);
  auto parts = components(*decoded);
  if (!parts) return status_only(403);

  std::vector<Root> roots;
  {
    std::lock_guard lock(mu_);
    roots = roots_;
  }
  for (const Root& root : roots) {
    const auto real_root = real_path(root.dir);
    if (!real_root) continue;
    std::optional<std::vector<std::string>> rest;
    for (const std::string& form : {root.dir.string(), *real_root}) {
      auto root_parts = components(form);
      if (root_parts && (rest = rest_below(*parts, *root_parts))) break;
    }
    if (!rest) continue;
    if (!root.recursive && rest->size() != 1) continue;

    core::fs::UniqueFd dirfd(::open(real_root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return status_only(403);
    stdfs::path relative;
    for (const auto& p : *rest) relative /= p;
    // Without O_NONBLOCK a FIFO placed in the scope would block the web view's scheme callback in
    // open(); the regular-file check below then refuses it.
    auto fd = core::fs::open_beneath(dirfd.get(), relative, O_RDONLY | O_NONBLOCK);
    if (!fd) {
      const bool missing = fd.error().message == core::os_error_text(ENOENT);
      return status_only(missing ? 404 : 403);
    }
    core::fs::UniqueFd file(*fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return status_only(403);
    const auto opened = fd_path(file.get());
    if (!opened || !opened->starts_with(*real_root + "/")) return status_only(403);

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const auto range = byte_range(request.range, size);
    if (!range) {
      shell::SchemeResponse r = status_only(416);
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return r;
    }
    shell::SchemeResponse r;
    r.mime_type = mime_type_for(relative.filename().string());
    r.headers.emplace_back("Accept-Ranges", "bytes");
    uint64_t first = range->first, last = range->last;
    // The rest of a large file streams from the descriptor; a piece inside it is read, at most
    // kMaxReadPiece bytes of it (a shorter answer than asked is a valid one).
    const bool to_end = size > 0 && last == size - 1;
    if (!to_end || size - first <= kMaxReadWhole) last = std::min(last, first + kMaxReadPiece - 1);
    if (range->partial) {
      r.status = 206;
      r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
    }
    const uint64_t length = size == 0 ? 0 : last - first + 1;
    if (::lseek(file.get(), static_cast<off_t>(first), SEEK_SET) < 0) return status_only(403);
    if (request.method == "HEAD" || (to_end && length > kMaxReadWhole)) {
      r.file = shell::owned_descriptor(file.release());
      r.file_length = length;
      return r;
    }
    r.body.resize(static_cast<size_t>(length));
    size_t got = 0;
    while (got < r.body.size()) {
      const ssize_t n = ::read(file.get(), r.body.data() + got, r.body.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    r.body.resize(got);
    return r;
  }
  return status_only(403);
}

}  // namespace frontend_assets

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "local_ai_runtime_packages/install.h"

namespace local_ai_runtime_packages {

namespace fs = std::filesystem;

namespace {

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

core::Result<Reader> open_zip(const fs::path& path) {
  Reader r(archive_read_new());
  if (!r) return core::fail("Could not read the runtime archive");
  archive_read_support_format_zip(r.get());
  if (archive_read_open_filename(r.get(), path.c_str(), 65536) != ARCHIVE_OK)
    return core::fail(archive_error_string(r.get()) ? archive_error_string(r.get()) : "Could not read the runtime archive");
  return r;
}

std::string reader_error(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "Could not read the runtime archive";
}

core::Status make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return core::fail(ec.message());
  return {};
}

}  // namespace

// Plain components one level down, ".." one up; refused when it would climb above the top.
bool safe_zip_entry_name(std::string_view name) {
  if (name.empty()) return true;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive prefix
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

core::Status extract_runtime_zip(const fs::path& archive_path, const fs::path& destination) {
  {
    // The entry count first, so an oversized archive writes nothing.
    auto counting = TRY(open_zip(archive_path));
    size_t entries = 0;
    archive_entry* e = nullptr;
    for (;;) {
      const int rc = archive_read_next_header(counting.get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return core::fail(reader_error(counting.get()));
      if (++entries > kMaxArchiveEntries) return core::fail("Local AI runtime archive contains too many entries");
      archive_read_data_skip(counting.get());
    }
  }
  auto reader = TRY(open_zip(archive_path));
  uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return core::fail(reader_error(reader.get()));
    // The reader hands names as C strings: a stored name holding NUL reaches us cut at it, and
    // the cut name is judged like any other.
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (!safe_zip_entry_name(name)) return core::fail("Unsafe runtime ZIP entry: " + name);
    const fs::path relative = fs::path(name).lexically_normal();
    if (relative.empty() || relative == ".") continue;
    const fs::path target = destination / relative;
    const bool directory = name.back() == '/' || name.back() == '\\' || archive_entry_filetype(e) == AE_IFDIR;
    if (directory) {
      TRY(make_dirs(target));
      continue;
    }
    const la_int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;
    if (total > UINT64_MAX - size) return core::fail("Extracted runtime size overflow");
    total += size;
    if (total > kMaxExtractedBytes) return core::fail("Extracted Local AI runtime exceeds the allowed size");
    TRY(make_dirs(target.parent_path()));
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return core::fail(core::os_error_text(errno));
    auto close_fd = std::unique_ptr<int, void (*)(int*)>(new int(fd), [](int* p) {
      ::close(*p);
      delete p;
    });
    // Links are written as the regular files every other entry becomes: nothing can point out.
    uint64_t written = 0;
    for (;;) {
      const void* buf = nullptr;
      size_t len = 0;
      la_int64_t offset = 0;
      const int r = archive_read_data_block(reader.get(), &buf, &len, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return core::fail(reader_error(reader.get()));
      // Bytes beyond the declared size count against the limit too.
      written += len;
      if (written > size && total - size + written > kMaxExtractedBytes)
        return core::fail("Extracted Local AI runtime exceeds the allowed size");
      const char* p = static_cast<const char*>(buf);
      while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
          if (errno == EINTR) continue;
          return core::fail(core::os_error_text(errno));
        }
        p += n;
        len -= static_cast<size_t>(n);
      }
    }
    if (const mode_t perm = archive_entry_perm(e); perm != 0) {
      // Never setuid, setgid, sticky or writable by everyone.
      if (::fchmod(fd, perm & 0775) != 0) return core::fail(core::os_error_text(errno));
    }
  }
  return {};
}

core::Status prune_runtime_dir(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::fail(ec.message());
  const fs::path keep_name = keep.filename();
  for (const auto& entry : it) {
    const fs::path name = entry.path().filename();
    if (name == keep_name || name == local_ai_runtime::kCurrentRuntimeFileName) continue;
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
    if (S_ISDIR(st.st_mode)) {
      fs::remove_all(entry.path(), ec);  // removes links inside, never what they point to
      if (ec) return core::fail(ec.message());
    } else if (entry.path().extension() == ".download") {
      if (::unlink(entry.path().c_str()) != 0) return core::fail(core::os_error_text(errno));
    }
  }
  return {};
}

}  // namespace local_ai_runtime_packages

/*
 * Writes a ZIP archive entry by entry to a file descriptor through libarchive. ZipWriter::over_fd
 * sets up the archive, each add call starts an entry with header, copies its bytes and ends it,
 * and finish writes what has to follow the last entry. Impl owns the libarchive handle that these
 * calls share, so entries are written one after the other. A failure comes back as an Error, while
 * os_code keeps the system's errno beside it for os_error_code.
 */
#include "core/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "core/fs.h"

namespace core {

struct ZipWriter::Impl {
  archive* a = nullptr;
  bool finished = false;
  int os_code = 0;
  ~Impl() {
    if (a) {
      // The flag avoids closing twice. finish sets it before its own close, so a failed close is
      // not tried again here.
      if (!finished) archive_write_close(a);
      archive_write_free(a);
    }
  }
  Error error() {
    // libarchive keeps the errno of a failed write; its own failures are negative or EINVAL.
    const int code = a ? archive_errno(a) : 0;
    // A full disk (ENOSPC) is kept as it is, while -1 or EINVAL is stored as 0, meaning no system
    // error. The code of an earlier failure is overwritten.
    os_code = code > 0 && code != EINVAL ? code : 0;
    const char* text = a ? archive_error_string(a) : nullptr;
    return Error(text ? text : "zip writer failed", "zip_failed");
  }
};

namespace {

// 1980-01-01 00:00:00 in local time: the earliest date a ZIP entry holds (DOS time is local).
time_t earliest_zip_time() {
  std::tm tm{};
  tm.tm_year = 80;
  tm.tm_mon = 0;
  tm.tm_mday = 1;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

}  // namespace

ZipWriter::ZipWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ZipWriter::~ZipWriter() = default;
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;

Result<ZipWriter> ZipWriter::over_fd(int fd) {
  auto impl = std::make_unique<Impl>();
  impl->a = archive_write_new();
  if (!impl->a) return fail("zip writer could not be made", "zip_failed");
  // The format comes first, as the options are addressed to it. A null value turns zip64 off, <
  // ARCHIVE_WARN lets warnings pass, and a last block of 1 byte keeps libarchive from padding the
  // end.
  if (archive_write_set_format_zip(impl->a) != ARCHIVE_OK ||
      archive_write_set_format_option(impl->a, "zip", "zip64", nullptr) < ARCHIVE_WARN ||
      archive_write_set_format_option(impl->a, "zip", "compression-level", "6") < ARCHIVE_WARN ||
      archive_write_set_bytes_in_last_block(impl->a, 1) != ARCHIVE_OK || archive_write_open_fd(impl->a, fd) != ARCHIVE_OK)
    return std::unexpected(impl->error());
  return ZipWriter(std::move(impl));
}

namespace {

Status header(archive* a, std::string_view name, uint64_t size, ZipWriter::Method method) {
  // The method applies to entries begun after the call and stays set, so it is chosen anew for
  // each.
  if (method == ZipWriter::Method::Store)
    archive_write_zip_set_compression_store(a);
  else
    archive_write_zip_set_compression_deflate(a);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, std::string(name).c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0600);
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  archive_entry_set_mtime(e, earliest_zip_time(), 0);
  const int rc = archive_write_header(a, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) {
    const char* text = archive_error_string(a);
    return fail(text ? text : "zip header failed", "zip_failed");
  }
  return {};
}

}  // namespace

Status ZipWriter::add_bytes(std::string_view name, std::string_view bytes, Method method) {
  // The error is built again through Impl so that os_code is recorded too.
  if (!header(impl_->a, name, bytes.size(), method)) return std::unexpected(impl_->error());
  size_t done = 0;
  while (done < bytes.size()) {
    const la_ssize_t n = archive_write_data(impl_->a, bytes.data() + done, bytes.size() - done);
    // A write may take less than offered; zero counts as a failure, or the loop might not end.
    if (n <= 0) return std::unexpected(impl_->error());
    done += static_cast<size_t>(n);
  }
  if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) return std::unexpected(impl_->error());
  return {};
}

Status ZipWriter::add_file(std::string_view name, const std::filesystem::path& path, Method method) {
  // Non-blocking, so that a FIFO in a file's place cannot hold the open; only a regular file is added.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return fail(os_error_text(errno), "open_failed");
  struct stat st {};
  // Asked of the open descriptor, so type and size belong to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno), "open_failed");
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", "open_failed");
  const int status = ::fcntl(fd.get(), F_GETFL);
  if (status == -1 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) == -1) return fail(os_error_text(errno), "open_failed");
  if (!header(impl_->a, name, static_cast<uint64_t>(st.st_size), method)) return std::unexpected(impl_->error());
  std::vector<char> buf(65536);
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      impl_->os_code = errno;
      return fail(os_error_text(errno), "zip_failed");
    }
    if (n == 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const la_ssize_t w = archive_write_data(impl_->a, buf.data() + done, static_cast<size_t>(n) - done);
      if (w <= 0) return std::unexpected(impl_->error());
      done += static_cast<size_t>(w);
    }
  }
  if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) return std::unexpected(impl_->error());
  return {};
}

Status ZipWriter::add_open_file(std::string_view name, int fd, uint64_t size, Method method) {
  if (!header(impl_->a, name, size, method)) return std::unexpected(impl_->error());
  std::vector<char> buf(65536);
  uint64_t copied = 0;
  while (copied <= size) {
    // Asks for up to one byte more than declared, so that growth shows. With size 10 the first
    // read wants 11: an 11th byte ends the copy before that block is written, while after just 10
    // the next read wants 1 and returns 0.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size + 1 - copied));
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      impl_->os_code = errno;
      return fail(os_error_text(errno), "zip_failed");
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    if (copied > size) break;
    size_t done = 0;
    while (done < static_cast<size_t>(n)) {
      const la_ssize_t w = archive_write_data(impl_->a, buf.data() + done, static_cast<size_t>(n) - done);
      if (w <= 0) return std::unexpected(impl_->error());
      done += static_cast<size_t>(w);
    }
  }
  if (copied != size) {
    // No system call failed here, so the errno of an earlier failure must not linger.
    impl_->os_code = 0;
    return fail("the file changed while it was added", "length_changed");
  }
  if (archive_write_finish_entry(impl_->a) != ARCHIVE_OK) return std::unexpected(impl_->error());
  return {};
}

Status ZipWriter::finish() {
  impl_->finished = true;
  if (archive_write_close(impl_->a) != ARCHIVE_OK) return std::unexpected(impl_->error());
  return {};
}

int ZipWriter::os_error_code() const { return impl_->os_code; }

// -1 asks for the last filter, so this counts the bytes of the archive as put out, not the size of
// the entries' contents.
uint64_t ZipWriter::bytes_written() const {
  return static_cast<uint64_t>(archive_filter_bytes(impl_->a, -1));
}

}  // namespace core

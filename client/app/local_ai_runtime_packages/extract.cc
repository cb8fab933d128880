/*
 * Unpacks a runtime ZIP under limits on entry count, extracted size and entry names, and clears
 * old contents out of a runtime folder. extract_runtime_zip goes over the archive three times:
 * libarchive counts the entries, stored_zip_name_with_nul parses the raw headers for names
 * libarchive would cut short, and a new reader writes the files. The first two passes write
 * nothing, so what they refuse leaves the destination untouched. A failure in the third leaves the
 * entries already written in place. prune_runtime_dir is independent of extraction and works on a
 * directory's direct children.
 */
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/little_endian.h"
#include "core/unicode.h"
#include "local_ai_runtime_packages/install.h"

namespace local_ai_runtime_packages {

namespace fs = std::filesystem;

namespace {

// archive_read_free also closes the archive, so every early return releases the open file through
// Reader.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ArchiveCloser>;

core::Result<Reader> open_zip(const fs::path& path) {
  Reader r(archive_read_new());
  if (!r) return core::fail("Could not read the runtime archive");
  // Entries come from the central directory only, the one stored_zip_name_with_nul reads.
  archive_read_support_format_zip_seekable(r.get());
  if (archive_read_open_filename(r.get(), path.c_str(), 65536) != ARCHIVE_OK)
    return core::fail(archive_error_string(r.get()) ? archive_error_string(r.get()) : "Could not read the runtime archive");
  return r;
}

// libarchive may have no message for a failure, and building a std::string from a null pointer is
// undefined.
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

constexpr std::string_view kUnreadableArchive = "Could not read the runtime archive";

// The high half is widened before the shift, because shifting a 32-bit value by 32 is undefined.
// Bytes 01 00 00 00 02 00 00 00 give 0x200000001.
uint64_t le64(const unsigned char* p) { return core::le32(p) | (static_cast<uint64_t>(core::le32(p + 4)) << 32); }

// Exactly `n` bytes at `offset`, or nothing when the file ends before them.
std::optional<std::string> read_at(int fd, uint64_t offset, size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // pread may return fewer bytes than asked for, so the loop continues from done. It leaves the
    // file position alone, which lets the caller jump between the directory and local headers.
    const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file. It and a real read error both give nothing, and callers report
    // either as an unreadable archive.
    if (got <= 0) return std::nullopt;
    done += static_cast<size_t>(got);
  }
  return out;
}

const unsigned char* bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Makes a stored name fit for an error message: control bytes become visible escapes, so "a", NUL,
// "b" is shown as a\x00b, and the sanitizer then deals with invalid UTF-8.
std::string shown_zip_entry_name(std::string_view stored) {
  std::string out;
  for (const char c : stored) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
    // escaped as control bytes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f)
      out += fmt::format("\\x{:02x}", byte);
    else
      out.push_back(c);
  }
  return core::unicode::sanitize_utf8(out);
}

// Has three outcomes: the first name holding a NUL, an empty optional when no checked name does,
// or a failure when the structure cannot be followed. Both copies of each name are checked, in the
// central directory and in the local header.
core::Result<std::optional<std::string>> stored_zip_name_with_nul(const fs::path& archive_path) {
  const core::fs::UniqueFd fd(TRY(core::fs::open_nofollow(archive_path, O_RDONLY)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return core::fail(core::os_error_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  auto unreadable = [] { return core::fail(std::string(kUnreadableArchive)); };

  // The end record: 22 bytes and a comment of up to 65,535, the last one found from the end.
  const uint64_t tail_size = std::min<uint64_t>(size, 22 + 65535);
  const auto tail = read_at(fd.get(), size - tail_size, tail_size);
  if (!tail || tail_size < 22) return unreadable();
  // Starts one past the last possible position because the loop decrements before it looks. For a
  // 22-byte archive, at begins as 1 and the only position tried is 0.
  size_t at = tail_size - 22 + 1;
  do {
    --at;
  } while (at > 0 && core::le32(bytes(*tail) + at) != 0x06054b50);
  // The loop also stops at position 0 without a match, so the signature is tested once more.
  if (core::le32(bytes(*tail) + at) != 0x06054b50) return unreadable();
  const unsigned char* end = bytes(*tail) + at;
  const uint64_t end_offset = size - tail_size + at;
  uint64_t count = core::le16(end + 10);
  uint64_t directory_size = core::le32(end + 12);
  uint64_t directory_offset = core::le32(end + 16);
  // A field filled with ones means the real value is in the 64-bit record. If no locator is found,
  // the 32-bit values stand.
  if ((count == 0xFFFF || directory_size == 0xFFFFFFFF || directory_offset == 0xFFFFFFFF) && end_offset >= 20) {
    // The 64-bit end record, through its locator just before the end record.
    const auto locator = read_at(fd.get(), end_offset - 20, 20);
    if (locator && core::le32(bytes(*locator)) == 0x07064b50) {
      const auto record = read_at(fd.get(), le64(bytes(*locator) + 8), 56);
      if (!record || core::le32(bytes(*record)) != 0x06064b50) return unreadable();
      count = le64(bytes(*record) + 32);
      directory_size = le64(bytes(*record) + 40);
      directory_offset = le64(bytes(*record) + 48);
    }
  }
  // Compared by subtraction, since offset plus size could wrap around for large 64-bit values.
  if (directory_offset > size || directory_size > size - directory_offset) return unreadable();

  uint64_t pos = directory_offset;
  const uint64_t directory_end = directory_offset + directory_size;
  for (uint64_t i = 0; i < count && i <= kMaxArchiveEntries; ++i) {
    // The lengths in the previous entry can carry pos past the end of the directory, so that is
    // tested before the unsigned subtraction.
    if (pos > directory_end || directory_end - pos < 46) return unreadable();
    const auto header = read_at(fd.get(), pos, 46);
    if (!header || core::le32(bytes(*header)) != 0x02014b50) return unreadable();
    const unsigned char* h = bytes(*header);
    const uint16_t name_length = core::le16(h + 28);
    const uint16_t extra_length = core::le16(h + 30);
    const uint16_t comment_length = core::le16(h + 32);
    const auto name_and_extra = read_at(fd.get(), pos + 46, size_t{name_length} + extra_length);
    if (!name_and_extra) return unreadable();
    const std::string name = name_and_extra->substr(0, name_length);
    if (name.find('\0') != std::string::npos) return std::optional<std::string>(name);

    // The local header the reader takes the entry's name from.
    uint64_t local = core::le32(h + 42);
    if (local == 0xFFFFFFFF) {
      // Its 64-bit offset in the extra field: after the sizes that are out of range too.
      const std::string_view extra = std::string_view(*name_and_extra).substr(name_length);
      // The extra field lists only the values that overflowed, uncompressed size first, then
      // compressed size, then offset. With both sizes overflowed skip is 16, so the field must
      // hold at least 24 bytes.
      const size_t skip = (core::le32(h + 24) == 0xFFFFFFFF ? 8 : 0) + (core::le32(h + 20) == 0xFFFFFFFF ? 8 : 0);
      for (size_t e = 0; e + 4 <= extra.size();) {
        const auto* field = reinterpret_cast<const unsigned char*>(extra.data() + e);
        const uint16_t id = core::le16(field);
        const uint16_t length = core::le16(field + 2);
        if (id == 0x0001 && skip + 8 <= length && e + 4 + length <= extra.size()) {
          local = le64(field + 4 + skip);
          break;
        }
        // Steps over the 4-byte field header and its data, so e always advances, even past an
        // empty field.
        e += 4 + size_t{length};
      }
    }
    if (local > size) return unreadable();
    const auto local_header = read_at(fd.get(), local, 30);
    if (!local_header || core::le32(bytes(*local_header)) != 0x04034b50) return unreadable();
    const auto local_name = read_at(fd.get(), local + 30, core::le16(bytes(*local_header) + 26));
    if (!local_name) return unreadable();
    if (local_name->find('\0') != std::string::npos) return std::optional<std::string>(*local_name);
    // Moves to the next directory header: an entry with a 5-byte name and no extra data or comment
    // takes 46 + 5 = 51 bytes.
    pos += 46 + size_t{name_length} + extra_length + comment_length;
  }
  return std::optional<std::string>();
}

// Plain components one level down, ".." one up; refused when it would climb above the top.
bool safe_zip_entry_name(std::string_view name) {
  // Accepted here because extract_runtime_zip skips entries whose normalized path is empty.
  if (name.empty()) return true;
  // Joining an absolute path to the destination would replace the destination altogether.
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // a drive prefix
  int depth = 0;
  size_t start = 0;
  // Both slash kinds separate parts, and empty or "." parts leave the depth alone. "a/../b" goes
  // 1, 0, 1 and passes; "a/../../b" goes 1, 0, -1 and is refused, even though a later part would
  // bring it back up.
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
      // libarchive's codes fall with severity, so anything below ARCHIVE_WARN is a failure while
      // warnings let the pass go on.
      if (rc < ARCHIVE_WARN) return core::fail(reader_error(counting.get()));
      if (++entries > kMaxArchiveEntries) return core::fail("Local AI runtime archive contains too many entries");
      archive_read_data_skip(counting.get());
    }
  }
  // The reader hands names as C strings, cut at a NUL: the stored bytes are checked first.
  if (auto cut = TRY(stored_zip_name_with_nul(archive_path)))
    return core::fail("Unsafe runtime ZIP entry: " + shown_zip_entry_name(*cut));
  // A reader only moves forward, and the counting pass has used up the first one.
  auto reader = TRY(open_zip(archive_path));
  uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(reader.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return core::fail(reader_error(reader.get()));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (!safe_zip_entry_name(name)) return core::fail("Unsafe runtime ZIP entry: " + name);
    const fs::path relative = fs::path(name).lexically_normal();
    // Covers an entry without a name as well as ones like "a/.." that normalize to the destination
    // itself. It also guarantees that name is not empty for the back() calls below.
    if (relative.empty() || relative == ".") continue;
    const fs::path target = destination / relative;
    const bool directory = name.back() == '/' || name.back() == '\\' || archive_entry_filetype(e) == AE_IFDIR;
    if (directory) {
      TRY(make_dirs(target));
      continue;
    }
    const la_int64_t declared = archive_entry_size_is_set(e) ? archive_entry_size(e) : 0;
    // An unset or negative size counts as zero, which keeps the conversion to unsigned from
    // producing a huge value.
    const uint64_t size = declared > 0 ? static_cast<uint64_t>(declared) : 0;
    // Tested before the addition, because a wrapped total would look small and pass the limit.
    if (total > UINT64_MAX - size) return core::fail("Extracted runtime size overflow");
    total += size;
    if (total > kMaxExtractedBytes) return core::fail("Extracted Local AI runtime exceeds the allowed size");
    // An archive need not list a folder before the files in it, or at all.
    TRY(make_dirs(target.parent_path()));
    // O_NOFOLLOW makes the open fail if the target itself is a symbolic link. When a name occurs
    // twice, O_TRUNC lets the later entry replace the earlier contents.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return core::fail(core::os_error_text(errno));
    // Ties the descriptor to the scope, so the error returns in the loop below close it too.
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
        // write may accept only part of the block, so p and len move on by what was taken.
        const ssize_t n = ::write(fd, p, len);
        if (n < 0) {
          if (errno == EINTR) continue;
          return core::fail(core::os_error_text(errno));
        }
        p += n;
        len -= static_cast<size_t>(n);
      }
    }
    // A mode of zero keeps the permissions from open(). Otherwise fchmod sets them regardless of
    // the umask, so a stored 04777 becomes 0775.
    if (const mode_t perm = archive_entry_perm(e); perm != 0) {
      // Never setuid, setgid, sticky or writable by everyone.
      if (::fchmod(fd, perm & 0775) != 0) return core::fail(core::os_error_text(errno));
    }
  }
  return {};
}

// Removes the other subdirectories and leftover .download files from dir, leaving the current
// record and any other files. Stops at the first failure, with earlier removals already done.
core::Status prune_runtime_dir(const fs::path& dir, const fs::path& keep) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return core::fail(ec.message());
  // Only the last component is compared, so keep may be a full path, but it must not end in a
  // slash, which would make this name empty.
  const fs::path keep_name = keep.filename();
  for (const auto& entry : it) {
    const fs::path name = entry.path().filename();
    if (name == keep_name || name == local_ai_runtime::kCurrentRuntimeFileName) continue;
    struct stat st {};
    // lstat looks at the link itself, so a link to a directory is not treated as a directory and
    // stays unless its name ends in .download.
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

/*
 * Copies a file the user picked into a private folder of its own in the workspace and registers it
 * in an in-memory table, or removes it again. Attaching checks the path, opens it once, and from
 * then on works on that descriptor: size, identity, image header, copy and a second reading. The
 * entry is added only after the digests of the copy and the source agree; on a failure the new
 * folder is deleted. Both operations hold the table's mutex while they touch folders and entries,
 * and removal is refused while someone else holds the entry.
 */
#include "ask_ai_media/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ask_ai_media/leftovers.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "core/uuid.h"

namespace ask_ai_media {

namespace fs = std::filesystem;
using core::json::Value;

namespace {

// Big-endian, as PNG stores its sizes: 00 00 04 00 gives 1024. The caller must have checked that
// `at + 3` lies inside the data. Going through unsigned char keeps bytes from 0x80 up from being
// sign-extended.
uint32_t be32(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 24) | (uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) | uint32_t{static_cast<unsigned char>(b[at + 3])};
}
uint32_t be16(std::string_view b, size_t at) {
  return (uint32_t{static_cast<unsigned char>(b[at])} << 8) | uint32_t{static_cast<unsigned char>(b[at + 1])};
}
unsigned char byte(std::string_view b, size_t at) { return static_cast<unsigned char>(b[at]); }

// Used for the path, the open descriptor and the finished copy. The test for less than 1 comes
// before the cast, so a negative size cannot wrap to a large one. Exactly 67,108,864 bytes still
// passes.
core::Status check_size(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<uint64_t>(st.st_size) > kMaxMediaBytes)
    return core::fail(std::string(kMediaSize));
  return {};
}

void journal_removal_failure(std::string_view reason) {
  runtime_journal::record("ask-ai-media", "attachment_remove",
                          Value{{"outcome", "failed"}, {"reason_code", std::string(reason)}});
}

// Reads the whole descriptor from its start.
core::Result<std::string> read_all(int fd, size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) return core::fail(std::string(kMediaChanged));
    done += static_cast<size_t>(n);
  }
  return out;
}

// Copies `size` bytes of `from` into a new file at `target` (0600, never through a link); the
// SHA-256 of what was read.
core::Result<std::string> copy_descriptor(int from, uint64_t size, const fs::path& target) {
  // O_EXCL makes an existing target an error, so nothing is overwritten. A failure further down
  // leaves a partial file, which attach_file deletes together with its folder.
  core::fs::UniqueFd to(TRY(core::fs::open_nofollow(target, O_WRONLY | O_CREAT | O_EXCL, 0600)));
  core::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  uint64_t done = 0;
  while (done < size) {
    // The request is capped by what remains: 2.5 MiB is read as at most 1 MiB, 1 MiB and 512 KiB.
    // Bytes added past `size` therefore never enter the copy.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    const ssize_t n = ::pread(from, buffer.data(), want, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) return core::fail(std::string(kMediaChanged));
    const std::string_view piece(buffer.data(), static_cast<size_t>(n));
    digest.update(piece);
    // The digest covers the bytes as read, not as stored; attach_file hashes the target separately
    // to catch a difference.
    TRY(core::fs::write_all(to.get(), piece));
    done += static_cast<uint64_t>(n);
  }
  // More bytes than the size seen at the start: the file grew while it was copied.
  char extra = 0;
  if (::pread(from, &extra, 1, static_cast<off_t>(size)) > 0) return core::fail(std::string(kMediaChanged));
  if (::fsync(to.get()) != 0) return core::fail(core::os_error_text(errno));
  return digest.finish_hex();
}

// The SHA-256 of the whole descriptor, read again from its start.
core::Result<std::string> digest_descriptor(int fd) {
  core::Sha256 digest;
  std::string buffer(1 << 20, '\0');
  // Runs to the end of the file rather than to a known size, so a source that grew or shrank also
  // gives another digest.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::os_error_text(errno));
    }
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    at += n;
  }
  return digest.finish_hex();
}

}  // namespace

// `lstat` describes a link itself, not its target, so a link fails the regular-file test.
core::Status check_media_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return core::fail(std::string(kMediaUnavailable));
  return check_size(st);
}

// Takes the extension without its dot and folds only ASCII letters, independent of the locale:
// "JPG" gives "image", an empty text gives nothing.
std::optional<std::string> media_kind_of_extension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view e : {"png", "jpg", "jpeg"})
    if (lower == e) return "image";
  for (std::string_view e : {"wav", "mp3", "m4a", "aac", "ogg", "flac", "opus", "aiff", "webm"})
    if (lower == e) return "audio";
  return std::nullopt;
}

// Judges the header alone and decodes no pixels. PNG sizes are read at fixed offsets 16 and 20,
// JPEG sizes from the first frame header found by walking the segments. A PNG signature with fewer
// than 25 bytes falls to the JPEG branch and is reported as not an image.
core::Result<std::string> check_image(std::string_view b) {
  const size_t n = b.size();
  uint64_t width = 0, height = 0;
  std::string type;
  static constexpr unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (n >= 25 && std::equal(std::begin(kPng), std::end(kPng), b.begin(), [](unsigned char a, char c) {
        return a == static_cast<unsigned char>(c);
      })) {
    width = be32(b, 16);
    height = be32(b, 20);
    type = "image/png";
  } else {
    if (n < 3 || byte(b, 0) != 0xFF || byte(b, 1) != 0xD8 || byte(b, 2) != 0xFF) return core::fail(std::string(kNotAnImage));
    if (n < 7) return core::fail(std::string(kInvalidImage));
    size_t i = 2;
    // `i` stands on a marker's 0xFF at the top of each round. The bound keeps the marker and its
    // two length bytes inside the data.
    while (i + 4 < n) {
      if (byte(b, i) != 0xFF) break;
      const unsigned char m = byte(b, i + 1);
      if (m == 0xD9 || m == 0xDA) break;
      // These markers stand alone without a length field, so reading one would take the next bytes
      // for a size.
      if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
        i += 2;
        continue;
      }
      const uint32_t length = be16(b, i + 2);
      if (length < 2) break;
      // The length counts its own two bytes but not the marker: a segment at 2 with length 16 ends
      // at 20. Lengths below 2 were refused above, so the walk always advances.
      const size_t next = i + 2 + length;
      if (next > n) break;
      // A length of at least 7 puts `i + 8`, the last byte read here, before `next` and so inside
      // the data. Height precedes width in a frame header.
      if (length >= 7 && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
        height = be16(b, i + 5);
        width = be16(b, i + 7);
        type = "image/jpeg";
        break;
      }
      i = next;
    }
    if (type.empty()) return core::fail(std::string(kInvalidImage));
  }
  // The sides are widened to 64 bits, so the product cannot overflow. 4000 by 4000 is exactly
  // 16,000,000 and passes; 4096 by 4096 is 16,777,216 and fails on pixels alone.
  if (n > kMaxImageBytes || width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide ||
      width * height > kMaxImagePixels)
    return core::fail(std::string(kImageLimits));
  return type;
}

core::Result<Value> attach_file(AttachmentTable& table, const fs::path& workspace_dir, const fs::path& source,
                                std::string_view space) {
  TRY(check_media_file(source));
  const std::string extension = source.extension().string().empty() ? "" : source.extension().string().substr(1);
  const auto kind = core::unicode::is_valid_utf8(extension) ? media_kind_of_extension(extension) : std::nullopt;
  if (!kind) return core::fail(std::string(kUnsupportedMedia));
  std::string lower_extension = extension;
  for (char& c : lower_extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');

  // The descriptor is what gets checked and copied: a link put in place of the file after the
  // check is refused by the open, and another file by the identity test.
  auto opened = core::fs::open_nofollow(source, O_RDONLY | O_NONBLOCK);
  if (!opened) return core::fail(std::string(opened.error().message == core::os_error_text(ELOOP) ? kMediaSize : kMediaUnavailable));
  core::fs::UniqueFd fd(*opened);
  struct stat before {}, now {};
  if (::lstat(source.c_str(), &before) != 0 || ::fstat(fd.get(), &now) != 0) return core::fail(std::string(kMediaUnavailable));
  TRY(check_size(now));
  if (before.st_dev != now.st_dev || before.st_ino != now.st_ino) return core::fail(std::string(kMediaChanged));
  const auto size = static_cast<uint64_t>(now.st_size);
  if (*kind == "image") {
    const std::string bytes = TRY(read_all(fd.get(), static_cast<size_t>(size)));
    TRY(check_image(bytes));
  }

  // Taken after the checks, so a refused file never holds up the table, but before the count, so
  // two attaches cannot both take the last of the 24 places. It stays held through the copy.
  std::lock_guard lock(table.mu);
  if (table.entries.size() >= kMaxAttachments) return core::fail(std::string(kTableFull));
  const std::string id = core::new_uuid_v4();
  const fs::path media = workspace_dir / kMediaFolder;
  TRY(core::fs::ensure_private_dir(media));
  const fs::path dir = media / id;
  // `mkdir` fails on an existing folder, so the cleanup below can only delete what this call made.
  if (::mkdir(dir.c_str(), 0700) != 0) return core::fail(core::os_error_text(errno));
  const fs::path target = dir / ("source." + lower_extension);
  // Wrapped in a lambda so that an early return from TRY lands in `stored` and passes through the
  // cleanup instead of leaving the function.
  auto stored = [&]() -> core::Result<std::string> {
    const std::string copied = TRY(copy_descriptor(fd.get(), size, target));
    TRY(check_media_file(target));
    const std::string digest = TRY(core::sha256_file_hex(target));
    // The source read again after the copy: a rewrite in place while it was copied (same size,
    // other bytes) leaves a copy that matches neither version.
    const std::string source_now = TRY(digest_descriptor(fd.get()));
    if (digest != copied || digest != source_now) return core::fail(std::string(kMediaChanged));
    return digest;
  }();
  if (!stored) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return std::unexpected(stored.error());
  }
  const std::string title = core::unicode::sanitize_utf8(source.filename().string());
  table.entries[id] = std::make_shared<const MediaAttachment>(
      MediaAttachment{std::string(space), title, *kind, *stored, target, dir});
  return Value{{"id", id}, {"kind", *kind}, {"sha256", *stored}, {"title", title}};
}

// An unknown id succeeds, so removing twice is no error. The folder goes before the entry: if
// deletion fails, the entry stays and the removal can be tried again.
core::Status remove_attachment(AttachmentTable& table, std::string_view id, std::string_view space) {
  std::lock_guard lock(table.mu);
  auto found = table.entries.find(std::string(id));
  if (found == table.entries.end()) return {};
  if (found->second->space != space) {
    journal_removal_failure("scope_mismatch");
    return core::fail(std::string(kOtherWorkspace));
  }
  // The table's own pointer counts as one, so 2 means a turn still holds the attachment. The test
  // is reliable only if holders copy the pointer while they have `table.mu`.
  if (found->second.use_count() > 1) {
    journal_removal_failure("in_use");
    return core::fail(std::string(kInUse));
  }
  std::error_code ec;
  fs::remove_all(found->second->dir, ec);
  if (ec && ec.value() != ENOENT) {
    journal_removal_failure("cleanup_failed");
    return core::fail(std::string(kCleanupFailed));
  }
  table.entries.erase(found);
  return {};
}

}  // namespace ask_ai_media

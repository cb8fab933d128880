/*
 * Makes zip and tar.gz archives in memory from a list of entries, and reads a zip file back into a
 * map from name to content. Both makers share one routine and differ only in the format and filter
 * set up before the archive is opened. Checks are EXPECTs, so a failure marks the running test but
 * does not stop the function.
 */
#include "testing/zip.h"

#include <archive.h>
#include <archive_entry.h>

#include <gtest/gtest.h>

namespace vtest {

namespace {

enum class Format { Zip, TarGz };

std::string make_archive(const std::vector<ZipEntry>& entries, Format format) {
  // 64 MiB is the fixed ceiling for the finished archive, as libarchive does not grow this buffer;
  // `used` receives the number of bytes written.
  std::vector<char> buffer(64 << 20);
  size_t used = 0;
  archive* a = archive_write_new();
  if (format == Format::Zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // The first match wins: an explicit filetype, then the directory flag, then a link target,
    // else a regular file.
    archive_entry_set_filetype(entry, e.filetype      ? e.filetype
                                      : e.directory   ? AE_IFDIR
                                      : !e.link_target.empty() ? AE_IFLNK
                                                               : AE_IFREG);
    if (!e.link_target.empty()) archive_entry_set_symlink(entry, e.link_target.c_str());
    archive_entry_set_perm(entry, e.mode);
    // The size must be known before the header is written, because a tar header records it ahead
    // of the data.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (!e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the archive's trailer, so `used` is final only after
  // this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) { return make_archive(entries, Format::Zip); }
std::string make_tar_gz(const std::vector<ZipEntry>& entries) { return make_archive(entries, Format::TarGz); }

// Names are the map's keys: of two entries with the same name the later one wins, and an entry
// without data maps to an empty string.
std::map<std::string, std::string> read_zip(const std::filesystem::path& path) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 65536), ARCHIVE_OK) << path;
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string bytes;
    char buf[65536];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<size_t>(n));
    // The entry belongs to the reader and is reused by the next header call, so its name is copied
    // here.
    out[archive_entry_pathname(e)] = std::move(bytes);
  }
  archive_read_free(a);
  return out;
}

}  // namespace vtest

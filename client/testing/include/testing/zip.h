#pragma once
// ZIP and gzip-compressed tar archives made in memory for tests of the runtime installs, and
// ZIP files read back whole.
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vtest {

struct ZipEntry {
  std::string name;
  std::string data;
  mode_t mode = 0644;
  bool directory = false;
  std::string link_target;  // a symbolic link entry when set
  unsigned filetype = 0;    // another entry type (AE_IFIFO, ...) when set
};

// The archive's bytes; a failure is a test failure and yields what was written so far.
std::string make_zip(const std::vector<ZipEntry>& entries);
std::string make_tar_gz(const std::vector<ZipEntry>& entries);

// Every entry of the ZIP file by name, with its bytes; a file that does not open is a test
// failure and yields no entries.
std::map<std::string, std::string> read_zip(const std::filesystem::path& path);

}  // namespace vtest

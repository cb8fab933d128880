#pragma once
// ZIP and gzip-compressed tar archives made in memory for tests of the runtime installs.
#include <sys/types.h>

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

}  // namespace vtest

#pragma once
// Reads of the small state files that a module takes only when they are plain regular files of a
// bounded size. A FIFO or device never blocks the read: the file is opened non-blocking and refused
// unless it is regular. Without a followed link, only the program's own file is taken (one name, our
// user, no write or special bit for others: core/owned_file.h; these files' writers may leave them
// readable under the process mask), and a refused one is set aside when a role is given.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shared {

enum class SmallFileFailure {
  Missing,   // nothing at the path (ENOENT)
  Unusable,  // a link where none is allowed, not a regular file, or the open/read failed
  TooLarge,  // more than the allowed bytes; the rest is not read
};

struct SmallFileError {
  SmallFileFailure kind;
  std::string detail;  // the operating system's text, for diagnosis only
};

struct SmallFileOptions {
  uint64_t max_bytes = 65536;
  // When false a symbolic link as the last component counts as unusable.
  bool follow_final_link = false;
  // The journal's name for the file (a slug); when set, a refused file is renamed aside.
  std::string_view set_aside_role;
};

std::expected<std::string, SmallFileError> read_small_regular_file(const std::filesystem::path& path,
                                                                   const SmallFileOptions& options);

}  // namespace shared

#pragma once
// The local file name a recorder file is received and published under: one path component, no
// character another file system refuses, at most 160 UTF-8 bytes, never empty and never a
// reserved device name.
#include <string>
#include <string_view>

namespace external_recorder::files {

inline constexpr size_t kLocalNameMaxBytes = 160;

// Never fails; a name with nothing usable left is "Recording.bin".
std::string local_file_name(std::string_view requested);

}  // namespace external_recorder::files

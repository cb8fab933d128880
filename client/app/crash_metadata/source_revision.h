#pragma once
// The source revision the program was built from, fixed at build: the commit's 40 lower-case
// hexadecimal digits and "clean" or "dirty" for its tracked files; "unavailable" for both when the
// build did not come from a git checkout.
#include <string_view>

namespace crash_metadata {

std::string_view source_commit();
std::string_view source_dirty();

}  // namespace crash_metadata

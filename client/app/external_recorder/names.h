#pragma once
// The recorder's advertised-name prefix: a Bluetooth peripheral whose name begins with it (ASCII
// letters compared without regard to case) is taken as our recorder, and scan lists put such
// names first. One constant for the whole program.
#include <string_view>

namespace external_recorder {

inline constexpr std::string_view kRecorderNamePrefix = "KVB";

// True when `name` begins with kRecorderNamePrefix, lower-case ASCII letters taken as upper case.
// Names shorter than the prefix never match.
constexpr bool has_recorder_name_prefix(std::string_view name) {
  if (name.size() < kRecorderNamePrefix.size()) return false;
  for (size_t i = 0; i < kRecorderNamePrefix.size(); ++i) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != kRecorderNamePrefix[i]) return false;
  }
  return true;
}

}  // namespace external_recorder

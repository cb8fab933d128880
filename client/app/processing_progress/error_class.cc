#include "processing_progress/error_class.h"

#include <initializer_list>

namespace processing_progress {

std::string classify_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  if (has({"no space", "disk full"})) return "disk_full";
  if (has({"permission", "access denied"})) return "permission";
  if (has({"timeout", "timed out"})) return "timeout";
  if (has({"cancel"})) return "cancelled";
  if (has({"not found", "missing"})) return "not_found";
  if (has({"model"})) return "model";
  if (has({"auth", "key"})) return "authentication";
  if (has({"network", "connect"})) return "network";
  return "other";
}

}  // namespace processing_progress

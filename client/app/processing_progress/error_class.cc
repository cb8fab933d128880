/*
 * Reduces free text to one word from a fixed set by searching for substrings in an
 * ASCII-lower-cased copy. In both functions the order of the candidates decides, not their
 * position in the text.
 */
#include "processing_progress/error_class.h"

#include <initializer_list>

namespace processing_progress {
namespace {

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower;
}

}  // namespace

std::string classify_error(std::string_view text) {
  const std::string lower = ascii_lower(text);
  auto has = [&](std::initializer_list<std::string_view> words) {
    for (auto w : words)
      if (lower.find(w) != std::string::npos) return true;
    return false;
  };
  // Earlier rules win: "Connection timed out" is "timeout" although it also contains "connect",
  // and "missing key" is "not_found", not "authentication".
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

std::string_view parse_gpu_backend(std::string_view text) {
  const std::string lower = ascii_lower(text);
  // "CPU fallback after CUDA error" gives "cuda". The result views a literal, so it outlives the
  // lowered copy.
  for (std::string_view name : {"cuda", "vulkan", "metal", "directml", "coreml", "cpu"})
    if (lower.find(name) != std::string::npos) return name;
  return "unknown";
}

}  // namespace processing_progress

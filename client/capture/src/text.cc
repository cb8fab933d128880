#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/unicode.h"
#include "operations.h"

namespace capture {

char* dup_text(const std::string& text) noexcept { return ::strdup(text.c_str()); }

std::optional<std::string> read_text(const char* text) {
  if (text == nullptr) return std::nullopt;
  return core::unicode::sanitize_utf8(text);
}

static std::string pending_text(const char* what) {
  return std::string("Not available in this build yet (") + what + ")";
}

char* pending_json(const char* what) noexcept {
  try {
    return dup_text(nlohmann::json{{"error", pending_text(what)}}.dump());
  } catch (...) {
    return dup_text("{}");
  }
}

void note_pending(const char* what) noexcept {
  try {
    static std::mutex mu;
    static std::set<std::string> noted;
    std::lock_guard lock(mu);
    if (noted.insert(what).second) std::fprintf(stderr, "[capture] %s\n", pending_text(what).c_str());
  } catch (...) {
  }
}

}  // namespace capture

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "operations.h"

namespace capture {

char* dup_text(const std::string& text) noexcept { return ::strdup(text.c_str()); }

std::string read_text(const char* text) { return text ? std::string(text) : std::string(); }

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

// The language of the dialogs the desktop itself draws for this program (the toolkit's file
// choosers and message boxes), kept in the program's own user defaults:
// $XDG_CONFIG_HOME/com.calbrest.vesperlyn/user-defaults.json (XDG_CONFIG_HOME defaulting to
// ~/.config), one JSON object whose key "AppleLanguages" holds a one-element list.
//
// The toolkit reads its language from the environment, which may only be changed while the
// process has one thread: the stored choice is applied when the library is loaded (the program
// loads it first thing in main), so a change shows from the next start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "operations.h"

namespace capture {

namespace {

namespace fs = std::filesystem;

fs::path user_defaults_path() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return {};
    base = fs::path(home) / ".config";
  }
  return base / "com.calbrest.vesperlyn" / "user-defaults.json";
}

nlohmann::json read_defaults(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::json::object();
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
  return parsed.is_object() ? parsed : nlohmann::json::object();  // a damaged file starts over
}

// Written beside the target, flushed, then renamed over it: a crash leaves the old or the new file.
bool write_defaults(const fs::path& path, const nlohmann::json& defaults) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temp = path.string() + ".tmp";
  const std::string text = defaults.dump();
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

// The stored language as the toolkit's environment names it.
const char* environment_language(const std::string& stored) {
  if (stored == "en") return "en";
  if (stored == "zh-Hans") return "zh_CN";
  if (stored == "ru") return "ru";
  return nullptr;
}

__attribute__((constructor)) void apply_stored_dialog_language() {
  const char* set = std::getenv("LANGUAGE");
  if (set && *set) return;  // the user's own choice wins
  try {
    const auto path = user_defaults_path();
    if (path.empty()) return;
    const auto languages = read_defaults(path).value("AppleLanguages", nlohmann::json());
    if (!languages.is_array() || languages.empty() || !languages[0].is_string()) return;
    if (const char* language = environment_language(languages[0].get<std::string>()))
      ::setenv("LANGUAGE", language, 1);
  } catch (...) {
  }
}

}  // namespace

void set_system_dialog_language(const char* language) noexcept {
  try {
    const auto path = user_defaults_path();
    if (path.empty()) return;
    auto defaults = read_defaults(path);
    const std::string wanted = read_text(language);
    if (wanted == "en" || wanted == "ru" || wanted == "zh-CN") {
      defaults["AppleLanguages"] = nlohmann::json::array({wanted == "zh-CN" ? std::string("zh-Hans") : wanted});
    } else {
      defaults.erase("AppleLanguages");
    }
    (void)write_defaults(path, defaults);
  } catch (...) {
  }
}

}  // namespace capture

// The language of the dialogs the desktop itself draws for this program (the toolkit's file
// choosers and message boxes), kept in the program's own user defaults:
// $XDG_CONFIG_HOME/com.calbrest.vesperlyn/user-defaults.json (XDG_CONFIG_HOME defaulting to
// ~/.config), one JSON object whose key "AppleLanguages" holds a one-element list.
//
// The toolkit reads its language from the environment. The stored choice is applied on the first
// call into the library (never while it loads: a file read then would take the process down
// before main, with nothing to report it), and a new choice at once, so that the dialogs shown
// afterwards follow it; a LANGUAGE the user set before the start always wins. The file
// is outside input: it is read with the strict reader, bounded in size and depth, and a damaged
// one is journalled and ignored.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/journal.h"
#include "core/json.h"
#include "operations.h"

// The C library's catalogue generation counter (glibc's gettext).
extern "C" int _nl_msg_cat_cntr;

namespace capture {

namespace {

namespace fs = std::filesystem;

// Far above one language list; a larger file is not ours.
constexpr uint64_t kMaxDefaultsBytes = 1 << 20;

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

// The stored object; a missing file is empty, a damaged one is journalled and starts over.
nlohmann::json read_defaults(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return nlohmann::json::object();
  auto text = core::fs::read_file(path, kMaxDefaultsBytes);
  if (!text) {
    runtime_journal::record("capture", "user_defaults_unreadable", {{"reason", text.error().message}});
    return nlohmann::json::object();
  }
  auto parsed = core::json::parse(*text);
  if (!parsed || !parsed->is_object()) {
    runtime_journal::record("capture", "user_defaults_unreadable",
                            {{"reason", parsed ? std::string("not a JSON object") : parsed.error().message}});
    return nlohmann::json::object();
  }
  return std::move(*parsed);
}

bool write_defaults(const fs::path& path, const nlohmann::json& defaults) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  core::fs::ReplaceOptions options;
  options.naming = core::fs::TempNaming::TargetDotTmp;
  return core::fs::atomic_replace(path, defaults.dump(), options).has_value();
}

// The stored language as the toolkit's environment names it.
const char* environment_language(const std::string& stored) {
  if (stored == "en") return "en";
  if (stored == "zh-Hans") return "zh_CN";
  if (stored == "ru") return "ru";
  return nullptr;
}

// The user's own LANGUAGE was there at the first call: the program never changes it.
std::atomic<bool> user_language{false};

void apply_stored_dialog_language() noexcept {
  try {
    const char* set = std::getenv("LANGUAGE");
    if (set && *set) {
      user_language = true;  // the user's own choice wins
      return;
    }
    const auto path = user_defaults_path();
    if (path.empty()) return;
    const auto defaults = read_defaults(path);
    auto it = defaults.find("AppleLanguages");
    if (it == defaults.end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return;
    if (const char* language = environment_language((*it)[0].get<std::string>())) ::setenv("LANGUAGE", language, 1);
  } catch (...) {
  }
}

}  // namespace

void first_use() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, apply_stored_dialog_language);
  } catch (...) {
  }
}

void set_system_dialog_language(const char* language) noexcept {
  try {
    const auto wanted = read_text(language);
    if (!wanted) return;
    const auto path = user_defaults_path();
    if (path.empty()) return;
    auto defaults = read_defaults(path);
    const bool named = *wanted == "en" || *wanted == "ru" || *wanted == "zh-CN";
    const std::string stored = *wanted == "zh-CN" ? std::string("zh-Hans") : *wanted;
    if (named) {
      defaults["AppleLanguages"] = nlohmann::json::array({stored});
    } else {
      defaults.erase("AppleLanguages");
    }
    (void)write_defaults(path, defaults);
    // The toolkit's translations are looked up in the environment at each label, so the next
    // dialog speaks the new language (with LANG=C.UTF-8 too: only the plain "C" locale ignores it).
    if (!user_language) {
      if (const char* chosen = named ? environment_language(stored) : nullptr) ::setenv("LANGUAGE", chosen, 1);
      else ::unsetenv("LANGUAGE");
      // The C library keeps the translations it found; this counter is how a changed language
      // makes it look them up again.
      ++_nl_msg_cat_cntr;
    }
  } catch (...) {
  }
}

}  // namespace capture

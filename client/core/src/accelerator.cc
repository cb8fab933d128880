/*
 * Turns shortcut text such as "Ctrl+Shift+A" into an Accelerator and writes one back out in two
 * spellings. parse_accelerator cuts the text at plus signs, reads the tokens as modifier flags
 * followed by one key, and maps that key to its stored name through accelerator_key_name. gtk()
 * and canonical() work from the flags and the key alone, so the modifier order and letter case of
 * the input don't show in their output.
 */
#include "core/accelerator.h"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace core {

namespace {

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string accelerator_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Named keys, by their lower-case spelling, to keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 40> kNamedKeys{{
    {"space", "space"},       {"enter", "Return"},         {"return", "Return"},    {"tab", "Tab"},
    {"esc", "Escape"},        {"escape", "Escape"},        {"backspace", "BackSpace"},
    {"delete", "Delete"},     {"del", "Delete"},           {"insert", "Insert"},    {"home", "Home"},
    {"end", "End"},           {"pageup", "Page_Up"},       {"pagedown", "Page_Down"},
    {"up", "Up"},             {"down", "Down"},            {"left", "Left"},        {"right", "Right"},
    {"arrowup", "Up"},        {"arrowdown", "Down"},       {"arrowleft", "Left"},   {"arrowright", "Right"},
    {"plus", "plus"},         {"+", "plus"},               {"minus", "minus"},      {"-", "minus"},
    {"=", "equal"},           {",", "comma"},              {".", "period"},         {"/", "slash"},
    {";", "semicolon"},       {"'", "apostrophe"},         {"[", "bracketleft"},    {"]", "bracketright"},
    {"\\", "backslash"},      {"`", "grave"},              {"printscreen", "Print"},
    {"capslock", "Caps_Lock"}, {"numlock", "Num_Lock"},    {"scrolllock", "Scroll_Lock"},
}};

// An empty result means the token names no key, which parse_accelerator turns into an error.
// Letters come back in lower case, the form canonical() tests for.
std::string accelerator_key_name(std::string_view token) {
  if (token.size() == 1) {
    const char c = token[0];
    if (c >= 'a' && c <= 'z') return std::string(1, c);
    if (c >= 'A' && c <= 'Z') return std::string(1, static_cast<char>(c - 'A' + 'a'));
    if (c >= '0' && c <= '9') return std::string(1, c);
  }
  const auto l = accelerator_lower(token);
  // A lone "f" has already returned as a letter, and at most two digits follow here, so n stays
  // below 100. "F05" gives "F5"; "F0" and "F25" name nothing.
  if (l.size() >= 2 && l.size() <= 3 && l[0] == 'f') {
    int n = 0;
    for (size_t i = 1; i < l.size(); ++i) {
      if (l[i] < '0' || l[i] > '9') return {};
      n = n * 10 + (l[i] - '0');
    }
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    return {};
  }
  for (const auto& [name, sym] : kNamedKeys)
    if (name == l) return std::string(sym);
  return {};
}

}  // namespace

std::string Accelerator::gtk() const {
  std::string out;
  if (ctrl) out += "<Control>";
  if (shift) out += "<Shift>";
  if (alt) out += "<Alt>";
  if (super) out += "<Super>";
  return out + key;
}

std::string Accelerator::canonical() const {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (shift) out += "Shift+";
  if (alt) out += "Alt+";
  if (super) out += "Super+";
  // Only a single letter is raised: "a" prints as "A", while "F5" or "Return" stays as stored.
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return out + static_cast<char>(key[0] - 'a' + 'A');
  return out + key;
}

Result<Accelerator> parse_accelerator(std::string_view text) {
  auto invalid = [&] { return core::fail(fmt::format("invalid accelerator \"{}\"", text)); };
  std::vector<std::string_view> tokens;
  size_t start = 0;
  while (start <= text.size()) {
    auto plus = text.find('+', start);
    // A '+' right after a separator (or at the very end) is the plus key itself.
    if (plus == start && plus != std::string_view::npos) {
      tokens.push_back(text.substr(start, 1));
      // Steps over the plus key and the separator expected after it. "Ctrl++" gives "Ctrl" and "+"
      // and ends the loop; further text yields another token, which the loop below rejects.
      start = plus + 2;
      continue;
    }
    if (plus == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    tokens.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
  Accelerator acc;
  bool have_key = false;
  for (const auto token : tokens) {
    const auto l = accelerator_lower(token);
    // Empty text and a trailing separator, as in "Ctrl+", leave an empty token.
    if (l.empty()) return invalid();
    bool* flag = nullptr;
    if (l == "cmdorctrl" || l == "commandorcontrol" || l == "ctrl" || l == "control") flag = &acc.ctrl;
    else if (l == "shift") flag = &acc.shift;
    else if (l == "alt" || l == "option") flag = &acc.alt;
    else if (l == "super" || l == "cmd" || l == "command" || l == "meta") flag = &acc.super;
    if (flag != nullptr) {
      // A modifier may appear once, under one of its names, and must come before the key:
      // "Ctrl+Control+A" and "A+Ctrl" both fail.
      if (*flag || have_key) return invalid();
      *flag = true;
      continue;
    }
    if (have_key) return invalid();
    acc.key = accelerator_key_name(token);
    if (acc.key.empty()) return invalid();
    have_key = true;
  }
  if (!have_key) return invalid();
  return acc;
}


}  // namespace core

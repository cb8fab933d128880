#pragma once
// Keyboard accelerators as menus and global shortcuts write them ("CmdOrCtrl+Shift+K").
// "CmdOrCtrl"/"CommandOrControl" mean Ctrl on Linux; "Cmd"/"Command"/"Meta" mean Super.
#include <string>
#include <string_view>

#include "core/error.h"

namespace core {

struct Accelerator {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool super = false;
  std::string key;  // X keysym name: "k", "F5", "space", "Return", "plus"

  // For gtk_accelerator_parse: "<Control><Shift>k".
  std::string gtk() const;
  // One spelling per shortcut ("Ctrl+Shift+K"), so differently written duplicates are found.
  std::string canonical() const;
  bool operator==(const Accelerator&) const = default;
};

// Exactly one key and any modifiers, joined by '+', case-insensitive ("Ctrl++" is Ctrl and plus).
// Error: "invalid accelerator \"<text>\"".
Result<Accelerator> parse_accelerator(std::string_view text);

}  // namespace core

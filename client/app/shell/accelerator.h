#pragma once
// The menus' accelerators; their text form is the core's (core/accelerator.h).
#include <string>
#include <string_view>

#include <vector>

#include "core/accelerator.h"
#include "core/error.h"
#include "shell/shell.h"

namespace shell {

using core::Accelerator;
using core::parse_accelerator;

// Every accelerator of a menu tree parses.
core::Status check_menu_accelerators(const std::vector<MenuItem>& items);

}  // namespace shell

/*
 * Walks a menu tree depth first and returns the error of the first accelerator that does not
 * parse.
 */
#include "shell/accelerator.h"

namespace shell {

core::Status check_menu_accelerators(const std::vector<MenuItem>& items) {
  for (const auto& item : items) {
    if (!item.accelerator.empty()) TRY(parse_accelerator(item.accelerator));
    TRY(check_menu_accelerators(item.children));
  }
  return {};
}

}  // namespace shell

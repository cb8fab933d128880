/*
 * Turns JSON into a CopyKind through the names in EnumNames<CopyKind>.
 */
#include "commands/copy_kind.h"

namespace commands {

core::Result<CopyKind> read_copy_kind(core::json::Value value) {
  return core::json::read_value<CopyKind>(value);
}

}  // namespace commands

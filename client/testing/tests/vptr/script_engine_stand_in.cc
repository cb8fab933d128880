/*
 * Drops the sole owner while a weak pointer still watches; 1 means no owner is left.
 */
#include "script_engine_stand_in.h"

#include <memory>

namespace {

struct Cell {
  virtual ~Cell() = default;
};

}  // namespace

long stand_in_release_watched() {
  auto cell = std::make_shared<Cell>();
  const std::weak_ptr<Cell> watcher = cell;
  cell.reset();
  return watcher.use_count() == 0 ? 1 : 0;
}

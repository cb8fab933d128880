// Entry of the desktop program.
#include <cstdio>

#include "core/pending.h"

int main() {
  auto e = core::pending_error("subsystem 4: application start-up and window shell");
  std::fprintf(stderr, "[app] %s\n", e.message.c_str());
  return 1;
}

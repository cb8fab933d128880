#include "core/error.h"

#include "core/panic.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace core {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer that may or may not be `buf`.
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

void must_failed(const char* expr, const std::string& message, const char* file, int line) {
  const std::string text = fmt::format("MUST({}) failed: {}", expr, message);
  run_panic_hook(PanicInfo{file, static_cast<uint32_t>(line < 0 ? 0 : line), text});
  std::abort();
}

}  // namespace core

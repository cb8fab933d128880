/*
 * Ties a descriptor's lifetime to a shared pointer whose deleter closes it, and reads such a
 * file's remaining bytes into memory.
 */
#include <unistd.h>

#include <cerrno>

#include "shell/shell.h"

namespace shell {

std::shared_ptr<const int> owned_descriptor(int fd) {
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    if (*p >= 0) ::close(*p);
    delete p;
  });
}

std::string response_bytes(const SchemeResponse& response) {
  if (!response.file) return response.body;
  std::string out(static_cast<size_t>(response.file_length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(*response.file, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the unread zero bytes: if 100 were expected and the file ended after 60, 60 remain.
  out.resize(got);
  return out;
}

}  // namespace shell

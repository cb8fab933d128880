// vesperlyn-mcp: started by an outside AI client, it serves the Model Context Protocol on its
// standard input and output and forwards each tool call to the desktop program's local socket.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mcp/server.h"

int main() {
  // A closed peer turns writes into ordinary failures instead of ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  // A closed standard stream must not be taken by the next descriptor we open. Its stand-in is
  // read-only, so that reads end at once and writes still fail as they would on the closed one.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0 && null != fd) {
        ::dup2(null, fd);
        ::close(null);
      }
    }
  }
  const auto failure = vesperlyn_mcp::serve(STDIN_FILENO, STDOUT_FILENO, vesperlyn_mcp::bridge_from_environment());
  int code = 0;
  if (failure) {
    const std::string line = "Error: " + *failure + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    code = 1;
  }
  // Tool calls abandoned by the drain may still be waiting on their sockets: end without them.
  std::_Exit(code);
}

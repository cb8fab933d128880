// A parent to be killed: starts /bin/sleep through core::process, prints the sleeper's pid and
// waits for its own end. Argument: "main" (started from the main thread), "thread" (from a thread
// that has ended before the pid is printed) or "outlive" (a child told to outlive its parent).
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "core/process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string mode = argv[1];
  core::process::SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"300"};
  o.stdout_mode = core::process::Stdio::Null;
  o.stderr_mode = core::process::Stdio::Null;
  o.dies_with_parent = mode != "outlive";
  std::optional<core::Result<core::process::Child>> child;
  if (mode == "thread") {
    std::thread([&] { child.emplace(core::process::Child::spawn(o)); }).join();
  } else {
    child.emplace(core::process::Child::spawn(o));
  }
  if (!*child) {
    std::fprintf(stderr, "%s\n", (*child).error().message.c_str());
    return 3;
  }
  std::printf("%d\n", static_cast<int>((**child).pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

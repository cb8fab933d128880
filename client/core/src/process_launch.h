#pragma once
// The fork and exec under core::process::Child::spawn. Everything the child needs is made before
// the fork; between fork and exec the child makes only system calls that are safe there.
//
// Every fork runs on one launcher thread that lives as long as the process and keeps every signal
// blocked: a parent-death signal fires when the thread that forked ends, not the process, and no
// handler of ours may run in the child before its dispositions are reset.
#include <sched.h>

#include <array>
#include <optional>
#include <expected>
#include <sys/types.h>

namespace core::process::detail {

struct Launch {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> stdio{-1, -1, -1};  // put on 0, 1, 2; -1 keeps ours; each must be 3 or above
  const char* working_dir = nullptr;     // nullptr: ours
  bool new_process_group = false;
  bool dies_with_parent = true;
  // The processors the asking thread may run on: the child keeps them, as it would had that thread
  // started it (the launcher thread's own may be wider). Filled by launch().
  std::optional<cpu_set_t> affinity;
};

// The child's pid once it has exec'd, or the errno of the step that failed (the child is then
// reaped already).
std::expected<pid_t, int> launch(const Launch& launch);

}  // namespace core::process::detail

#pragma once
// One entry of the registry of local runtime children (a file in `local-runtime-orphans`): the child's
// pid, the identity that tells it apart from a later process reusing that pid, and the owner
// token of the run that registered it.
//
// Written compactly with exactly the five keys `pid`, `executable_path`, `birth_time`,
// `pid_version`, `owner`; the identity's members stand directly in the object. The path is a
// JSON string, so only UTF-8 paths can be recorded; records of earlier versions that hold it as
// an array of byte values are still read. Reading takes the members in any order and skips
// unknown ones; a missing `pid` is reported before a missing `owner`, and both before a missing
// identity member.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"

namespace local_runtime_orphans {

// Identity of a live process on Linux. The kernel keeps no pid generation number, so the start
// time (clock ticks since boot, /proc/<pid>/stat) stands in for it: it differs for every process
// that later gets the same pid during this boot. `birth_time` is that start time on the wall
// clock (boot time from /proc/stat plus the ticks), which also tells boots apart.
struct ProcessIdentity {
  std::string executable_path;  // at most 4096 bytes, no NUL
  uint64_t birth_time = 0;      // microseconds since the Unix epoch
  uint32_t pid_version = 0;     // start time in ticks since boot, low 32 bits

  bool operator==(const ProcessIdentity&) const = default;
  static const core::json::Schema<ProcessIdentity>& schema();
};

struct ChildProcessRecord {
  uint32_t pid = 0;
  ProcessIdentity identity;
  std::string owner;  // the registering run's token: a UUID v4, hyphenated lower case

  bool operator==(const ChildProcessRecord&) const = default;
  static const core::json::Schema<ChildProcessRecord>& schema();
};

core::Result<ChildProcessRecord> read_child_record(std::string_view text);
std::string write_child_record(const ChildProcessRecord& record);

// The identity of the running process `pid`, from /proc/<pid>/exe and /proc/<pid>/stat. Fails
// when the process is gone or cannot be examined. Compare it whole with the recorded identity
// before signalling a recorded pid: a wall-clock step between the two readings moves the boot
// time and makes them differ, which leaves the process alone rather than risking another one.
core::Result<ProcessIdentity> live_process_identity(pid_t pid);

}  // namespace local_runtime_orphans

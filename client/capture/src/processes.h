#pragma once
// The running programs as /proc shows them: the stand-in for a desktop's list of running
// applications. Only processes of this user are listed; others cannot be meeting clients of ours.
#include <optional>
#include <vector>

#include "meeting_identity.h"

namespace capture {

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // Processes of this user, by ascending pid.
  virtual std::vector<ProcessInfo> list() = 0;
  virtual std::optional<ProcessInfo> read(int pid) = 0;
};

// /proc of this machine.
ProcessTable& system_processes();

// Parses one /proc/<pid>/cgroup text: the Flatpak id of an "app-flatpak-<id>-<n>.scope" unit.
std::string flatpak_id_of_cgroup(const std::string& cgroup);

// The candidate that `pid` belongs to: the first of `candidates` with that pid, else the nearest
// ancestor (by parent pid, at most 64 steps) that is a candidate. Index into `candidates`.
std::optional<size_t> owning_candidate(int pid, const std::vector<ProcessInfo>& candidates, ProcessTable& table);

}  // namespace capture

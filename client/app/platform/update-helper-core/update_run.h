#pragma once
// One update from the command line `calbrest-update-helper <policy.json> <request.json>`: the
// lock on update.lock beside the state file, the checks, then the phases downloading ->
// verifying -> ready (with an approval path) -> waiting_for_main_exit -> installing ->
// relaunching -> succeeded; any failure ends in failed (or keeps rollback). Exit 0 once
// installed, 1 otherwise.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "update_publish.h"
#include "update_records.h"
#include "update_seal.h"

namespace calbrest_update_helper_core {

struct RunOptions {
  LineSink out;
  Trust trust = built_in_trust();
  const core::Clock* clock = &core::real_clock();
  // Trusted certificate authorities of the download (empty: the system's).
  std::filesystem::path ca_file;
  std::function<bool(uint32_t pid)> process_exists;  // empty: kill(pid, 0)
};

bool process_exists(uint32_t pid);
core::Status wait_for_approval(const std::filesystem::path& marker, uint32_t main_pid, const RunOptions& options);
core::Status wait_for_process(uint32_t main_pid, const RunOptions& options);
// The update file's name from its URL: the last path piece before any query.
core::Result<std::string> safe_file_name(std::string_view url);
bool state_is_rollback(const UpdateRequest& request);

core::Status execute(const UpdatePolicy& policy, const UpdateRequest& request, const RunOptions& options);
int main_with(const std::vector<std::string>& args, const RunOptions& options);

}  // namespace calbrest_update_helper_core

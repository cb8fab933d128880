#pragma once
// calbrest-crash-helper: one spool operation per run, named by a subcommand, its inputs as long
// options ("--name value"; --consent-granted alone takes no value), its outcome one compact JSON
// line on standard output (members sorted by name at every depth) and the exit status (0, or 1
// after {"error":...,"event":"failed"}).
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace calbrest_crash_helper {

extern const char* const kUsage;

// The success line (without its line feed), or the error text for the failure object.
core::Result<std::string> run(const std::vector<std::string>& args, const core::Clock& clock = core::real_clock());

struct Outcome {
  int exit_status = 0;
  std::string line;  // with its line feed
};
Outcome main_outcome(const std::vector<std::string>& args, const core::Clock& clock = core::real_clock());

}  // namespace calbrest_crash_helper

// "product.ini" from anywhere (the listed names, comma-separated, then 0x01, then the text): no
// plan without a step, at most 512 steps, lower-case commands, and files and missing files each
// once, sorted, the missing ones exactly those the listing lacks.
#include <algorithm>
#include <set>
#include <string>

#include "core/unicode.h"
#include "firmware_package/manifest.h"
#include "harness.h"

namespace {

// Reads a plan from the input's text and checks it against the names listed in the input's first
// part. The steps are walked first to collect the files they name; the plan's own file list must
// then equal that set, and its missing list must agree with the listed names. Names are compared
// in ASCII lower case, so FW.BIN in the plan matches fw.bin in the listing.
std::string plan_fuzz_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Looks for a neighbouring pair that does not strictly rise, which catches disorder and repeats in
// one pass: {a, b} passes, {a, a} and {b, a} fail, and an empty list passes.
bool sorted_once(const std::vector<std::string>& list) {
  return std::adjacent_find(list.begin(), list.end(), [](const auto& a, const auto& b) { return !(a < b); }) == list.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = fuzz::split(fuzz::text(data, size), '\x01', 2);
  std::set<std::string> listed;
  for (const auto name : fuzz::split(parts[0], ',', 16))
    if (!name.empty()) listed.insert(plan_fuzz_lower(name));
  const auto plan = firmware_package::read_adfu_plan("fw/product.ini", parts[1], listed);
  if (!plan) return 0;
  FUZZ_CHECK(!plan->steps.empty() && plan->steps.size() <= firmware_package::kMaxPlanSteps, "steps out of the budget");
  std::set<std::string> step_files;
  for (const auto& step : plan->steps) {
    FUZZ_CHECK(!step.command.empty() && plan_fuzz_lower(step.command) == step.command, "a command not lower-cased");
    FUZZ_CHECK(!step.command.starts_with("#") && !step.command.starts_with(";"), "a comment read as a step");
    for (const auto& arg : step.args)
      FUZZ_CHECK(!arg.empty() && arg.find_first_of(" \t\n\r\v\f") == std::string::npos, "an argument with white space");
    if (step.file) {
      FUZZ_CHECK(step.command == "swrite" && !step.args.empty() && *step.file == step.args.back(), "a file of another step");
      step_files.insert(*step.file);
    }
  }
  FUZZ_CHECK(sorted_once(plan->files) && sorted_once(plan->missing_files), "lists not sorted or with repeats");
  FUZZ_CHECK(std::set<std::string>(plan->files.begin(), plan->files.end()) == step_files, "files other than the steps'");
  for (const auto& file : plan->files) {
    // Binary search needs a sorted list, which the sorted_once check above has already
    // established.
    const bool missing = std::binary_search(plan->missing_files.begin(), plan->missing_files.end(), file);
    FUZZ_CHECK(missing == !listed.contains(plan_fuzz_lower(file)), file);
  }
  // The loop visits only names in files, so a missing file that no step uses would get past it;
  // this subset check catches that.
  FUZZ_CHECK(std::includes(plan->files.begin(), plan->files.end(), plan->missing_files.begin(), plan->missing_files.end()),
             "a missing file not referenced");
  return 0;
}

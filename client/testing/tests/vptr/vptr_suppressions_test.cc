// The address tree's children run with scripts/ubsan.supp: the false vptr report of a library
// built without RTTI (the web view's engine) is suppressed, and the check still holds for ours.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/child.h"
#include "testing/temp_dir.h"
#include "testing/xvfb.h"

namespace vtest {
namespace {

struct VptrCase {
  const char* name;
  const char* mode;
  bool own_empty_suppressions;  // the run names a suppressions file of its own, an empty one
  const char* report;           // what UndefinedBehaviorSanitizer writes, or nothing
};

void PrintTo(const VptrCase& c, std::ostream* os) { *os << c.name; }

class VptrSuppressions : public ::testing::TestWithParam<VptrCase> {};

TEST_P(VptrSuppressions, ReportsOnlyWhatIsOurs) {
  const VptrCase& c = GetParam();
  TempDir dir;
  RunOptions options;
  // The environment every display probe and the real program started by a test get.
  options.env = display_child_env(0);
  if (c.own_empty_suppressions) {
    const auto empty = dir.file("empty.supp");
    std::ofstream(empty).flush();
    std::erase_if(options.env, [](const std::string& e) { return e.starts_with("UBSAN_OPTIONS="); });
    options.env.push_back("UBSAN_OPTIONS=halt_on_error=1:suppressions=" + empty.string());
  }
  auto r = run(VPTR_PROBE, {c.mode}, options);
  ASSERT_TRUE(r) << r.error().message;
  if (c.report[0] == '\0') {
    EXPECT_EQ(r->exit_code, 0) << r->err;
    EXPECT_EQ(r->err.find("runtime error"), std::string::npos) << r->err;
  } else {
    EXPECT_NE(r->exit_code, 0) << r->err;
    EXPECT_NE(r->err.find(c.report), std::string::npos) << r->err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VptrSuppressions,
    ::testing::Values(
        VptrCase{"EngineReleaseThroughOurCopy", "engine", false, ""},
        // Without the suppressions the same release is reported: the stand-in meets the fault.
        VptrCase{"EngineReleaseWithoutTheSuppressions", "engine", true, "object has invalid vptr"},
        VptrCase{"OurWrongTypeCall", "wrong-type", false, "which does not point to an object of type 'Expected'"}),
    [](const ::testing::TestParamInfo<VptrCase>& param_info) { return std::string(param_info.param.name); });

// This run's own UBSAN_OPTIONS for the length of a test.
class ScopedUbsanOptions {
 public:
  explicit ScopedUbsanOptions(const char* value) {
    if (const char* old = std::getenv("UBSAN_OPTIONS")) saved_ = old;
    if (value) ::setenv("UBSAN_OPTIONS", value, 1);
    else ::unsetenv("UBSAN_OPTIONS");
  }
  ~ScopedUbsanOptions() {
    if (saved_) ::setenv("UBSAN_OPTIONS", saved_->c_str(), 1);
    else ::unsetenv("UBSAN_OPTIONS");
  }
  ScopedUbsanOptions(const ScopedUbsanOptions&) = delete;
  ScopedUbsanOptions& operator=(const ScopedUbsanOptions&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(SanitizerEnvironment, AddsTheSuppressionsUnlessTheRunNamesAFile) {
  const std::string ours = "suppressions=" + (std::filesystem::path(VESPERLYN_SOURCE_DIR) / "scripts/ubsan.supp").string();
  struct Case {
    const char* run;  // this run's UBSAN_OPTIONS, or unset
    std::string child;
  };
  const std::vector<Case> cases = {
      {nullptr, "UBSAN_OPTIONS=" + ours},
      {"", "UBSAN_OPTIONS=" + ours},
      {"halt_on_error=1", "UBSAN_OPTIONS=halt_on_error=1:" + ours},
      // Another flag that ends in the same word names no file.
      {"print_suppressions=0,halt_on_error=1", "UBSAN_OPTIONS=print_suppressions=0,halt_on_error=1:" + ours},
      {"halt_on_error=1 suppressions=/elsewhere.supp", "UBSAN_OPTIONS=halt_on_error=1 suppressions=/elsewhere.supp"},
  };
  for (const Case& c : cases) {
    const ScopedUbsanOptions scoped(c.run);
    const auto env = sanitizer_environment();
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("UBSAN_OPTIONS="); }), 1)
        << (c.run ? c.run : "(unset)");
    EXPECT_NE(std::find(env.begin(), env.end(), c.child), env.end()) << (c.run ? c.run : "(unset)");
  }
}

}  // namespace
}  // namespace vtest

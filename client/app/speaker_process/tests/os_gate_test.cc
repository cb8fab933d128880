// The evaluation's stand-in for the system's major version, which only the evaluation mode reads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/process.h"
#include "speaker_process/run.h"
#include "testing/child.h"

namespace speaker_process {
namespace {

// Checks when an evaluation run may replace the system's major version, and what gets recorded
// about it. The first test calls the decision function directly with pairs of first argument and
// variable value. The other two work as a pair: one starts this same test program again with the
// variable set, and the other, running in that child, prints the recorded fields for the parent to
// parse.
TEST(EvaluationOsMajor, OnlyAnEvaluationJobWithAVersionBelowFifteenOverrides) {
  struct Case {
    const char* first;
    const char* value;
    std::optional<uint32_t> major;
  };
  // The accepted values reach from 11 to 14, with 10 and 15 just outside. 4294967310 is 2^32 + 14,
  // which would pass as 14 if it were cut to 32 bits. A null value stands for an unset variable,
  // apart from an empty one.
  for (const Case& c : {Case{"--evaluation-job", "14", 14u}, Case{"--evaluation-job", "+11", 11u},
                        Case{"--evaluation-job", "15", std::nullopt}, Case{"--evaluation-job", "10", std::nullopt},
                        Case{"--evaluation-job", "abc", std::nullopt}, Case{"--evaluation-job", "", std::nullopt},
                        Case{"--evaluation-job", "+", std::nullopt}, Case{"--evaluation-job", "14.1", std::nullopt},
                        Case{"--evaluation-job", "4294967310", std::nullopt}, Case{"--evaluation-job", nullptr, std::nullopt},
                        Case{"--evaluation-install", "14", std::nullopt}, Case{"", "14", std::nullopt}}) {
    SCOPED_TRACE(std::string(c.first) + " " + (c.value ? c.value : "(unset)"));
    EXPECT_EQ(evaluation_os_major_override(c.first, c.value), c.major);
  }
}

// Run by the test below as its own child, with "--evaluation-job" as the first argument.
TEST(EvaluationOsMajorChild, WritesTheBackendFields) {
  // In an ordinary run of the whole program the variable is absent, so this test skips itself.
  if (std::getenv("VESPERLYN_EVAL_SPEAKER_OS_MAJOR") == nullptr) GTEST_SKIP() << "runs only as the child below";
  core::json::Value fields = core::json::Value::object();
  effective_os_major(false, fields);
  std::printf("FIELDS %s\n", fields.dump().c_str());
}

TEST(EvaluationOsMajor, AnEvaluationProcessRecordsTheOverriddenVersion) {
  auto self = core::process::process_exe(::getpid());
  ASSERT_TRUE(self);
  vtest::RunOptions options;
  options.env = vtest::sanitizer_environment();
  options.env.push_back("PATH=/usr/bin:/bin");
  options.env.push_back("VESPERLYN_EVAL_SPEAKER_OS_MAJOR=14");
  auto child = vtest::run(*self, {"--evaluation-job", "--gtest_filter=EvaluationOsMajorChild.*"}, options);
  ASSERT_TRUE(child) << child.error().message;
  const auto at = child->out.find("FIELDS ");
  ASSERT_NE(at, std::string::npos) << child->out << child->err;
  // The 7 is the length of "FIELDS ". The count runs from there to the newline, so test output
  // around the line is left out: with the marker at 100 and the newline at 160, 53 characters are
  // taken from 107.
  const auto fields = core::json::parse(child->out.substr(at + 7, child->out.find('\n', at) - at - 7));
  ASSERT_TRUE(fields) << child->out;
  EXPECT_EQ(*fields, core::json::parse(R"({"backend":"sherpa-onnx","os_major":14,"os_gate_overridden":true})").value());
  // This process is no evaluation job: nothing is overridden.
  core::json::Value own = core::json::Value::object();
  effective_os_major(false, own);
  EXPECT_EQ(own["os_gate_overridden"], false);
  EXPECT_TRUE(own["os_major"].is_null());
}

}  // namespace
}  // namespace speaker_process

// A child process runs a whole receive job and is killed with SIGKILL at one numbered crash point
// (every manifest write, before and after its rename, and every move into the library); the
// parent then runs the recovery and the sweep as the next start would. Whatever the step, no file
// is published twice, what was published is exactly the received bytes, and a published file is
// never lost: it comes back as a pending result until it is acknowledged.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/digest.h"
#include "external_recorder/files/cleanup_receipts.h"
#include "external_recorder/files/pending_results.h"
#include "external_recorder/files/publication.h"
#include "external_recorder/files/receive_job.h"
#include "receive_support.h"

namespace rjob = external_recorder::files;
using core::json::Value;
using namespace rfiles_test;

namespace {

constexpr int kChildFinished = 0;
constexpr int kChildFailed = 3;

// Runs the job in a child; the hook kills it at crash point `kill_at` (1-based; 0 never).
// Answers whether the child was killed.
bool run_job_in_child(const Library& lib, const std::string& bytes, bool conversion, int kill_at) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int seen = 0;
    rjob::set_receive_crash_hook([&](std::string_view) {
      if (++seen == kill_at) ::kill(::getpid(), SIGKILL);
    });
    auto job = rjob::create_receive_job_for_library(lib.data, conversion ? "REC001.MP3" : "REC001.WAV", "job-crash",
                                                   lib.record);
    if (!job) ::_exit(kChildFailed);
    for (size_t at = 0; at < bytes.size(); at += 4096)
      if (!rjob::write_received_chunk(**job, std::string_view(bytes).substr(at, 4096))) ::_exit(kChildFailed);
    if (!rjob::flush_received_audio(**job)) ::_exit(kChildFailed);
    if (conversion) {
      auto path = rjob::conversion_path(**job);
      if (!path) ::_exit(kChildFailed);
      write_all_to(*path, "RIFF converted " + bytes.substr(0, 100));
    }
    if (!rjob::set_provenance(**job, Value{{"file", "REC001"}})) ::_exit(kChildFailed);
    if (!rjob::publish_received_audio(**job, conversion)) ::_exit(kChildFailed);
    job->reset();
    ::_exit(kChildFinished);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kChildFinished) << "status " << status;
  return false;
}

std::vector<std::string> published_names(const Library& lib) {
  std::vector<std::string> out;
  for (const auto& n : names_in(lib.path))
    if (!n.starts_with(".")) out.push_back(n);
  return out;
}

void check_after_crash(const Library& lib, const std::string& bytes, bool conversion) {
  auto recovered = rjob::recover_pending_results(lib.data);
  ASSERT_TRUE(recovered) << recovered.error().message;
  const auto names = published_names(lib);
  ASSERT_LE(recovered->size(), 1u);
  if (recovered->empty()) {
    // Nothing was proven published: the library holds no copy, and the sweep removes the job.
    EXPECT_TRUE(names.empty()) << names.front();
  } else {
    const Value& result = (*recovered)[0];
    EXPECT_EQ(result["job_id"], "job-crash");
    EXPECT_EQ(result["source_copy"]["sha256"], core::sha256_hex(bytes));
    EXPECT_EQ(read_all(result["source_copy"]["path"].get<std::string>()), bytes);
    EXPECT_TRUE(rjob::verified_computer_copy(result["copy"]).value());
    EXPECT_EQ(names.size(), conversion ? 2u : 1u) << "published once, and completely";
    // Recovery again answers the same result: nothing lost until it is acknowledged.
    auto again = rjob::recover_pending_results(lib.data);
    ASSERT_TRUE(again);
    ASSERT_EQ(again->size(), 1u);
    EXPECT_EQ((*again)[0], result);
    ASSERT_TRUE(rjob::acknowledge_job(lib.data, "job-crash"));
  }
  // A kill between creating an owned file and the manifest write that names it leaves that file
  // unnamed in the receipt: the sweep never removes it by name, keeps the receipt and says why.
  // It holds no received byte yet.
  const auto problems = rjob::sweep_cleanup_storage(lib.data);
  for (const auto& n : names_in(lib.path)) {
    if (!n.starts_with(".vesperlyn-recorder-")) continue;
    for (const auto& left : names_in(lib.path / n))
      EXPECT_EQ(fs::file_size(lib.path / n / left), 0u) << "received bytes left unpublished in " << left;
  }
  if (!problems.empty()) {
    EXPECT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("Directory not empty"), std::string::npos) << problems[0];
  } else {
    // A kill inside a manifest write may leave that write's temporary file, never a receipt.
    for (const auto& n : names_in(lib.jobs())) EXPECT_NE(n.find(".json-"), std::string::npos) << n;
  }
  EXPECT_EQ(published_names(lib), names) << "the clean-up never removes a published file";
}

void crash_at_every_step(bool conversion) {
  const std::string bytes = audio_bytes(50000, conversion ? 11 : 5);
  int step = 1;
  for (; step < 200; ++step) {
    SCOPED_TRACE(::testing::Message() << "killed at crash point " << step);
    Library lib;
    const bool killed = run_job_in_child(lib, bytes, conversion, step);
    check_after_crash(lib, bytes, conversion);
    if (!killed) break;
    // A second attempt after the crash publishes the file at most once more, as a new copy only
    // when the first was never proven published.
    if (published_names(lib).empty()) {
      EXPECT_FALSE(run_job_in_child(lib, bytes, conversion, 0));
      EXPECT_EQ(published_names(lib).size(), conversion ? 2u : 1u);
    }
  }
  EXPECT_GT(step, 10) << "the job passes every crash point";
  EXPECT_LT(step, 200);
}

TEST(ReceiveCrash, KilledAtEveryManifestStepWithoutConversion) { crash_at_every_step(false); }
TEST(ReceiveCrash, KilledAtEveryManifestStepWithConversion) { crash_at_every_step(true); }

}  // namespace

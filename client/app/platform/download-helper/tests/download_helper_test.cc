/*
 * Exercises the download command line in two ways: by calling main_with inside the test process,
 * and by running the built program as separate processes against a loopback TLS server. The first
 * way checks whole output lines and exit statuses for bad options, refusals, pause and status. The
 * second pauses a running download, reads the plan and part files it left on disk, and works out
 * from them which requests a resume must send. Both trust the authority from ca(), through
 * Environment::ca_file in process and through SSL_CERT_FILE for the program. Most lines are
 * compared byte for byte, so key order and the closing line feed count.
 */
#include "download_helper.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>

#include "core/digest.h"
#include "core/error.h"
#include "core/json.h"
#include "core/process.h"
#include "download_records.h"
#include "download_rig.h"
#include "testing/child.h"
#include "testing/ranged_file.h"
#include "testing/temp_dir.h"

namespace calbrest_download_helper {
namespace {

namespace fs = std::filesystem;
namespace dc = calbrest_download_core;

// Made at first use and then shared, so the server's certificate and the trust file given to the
// client come from one authority.
const vtest::TestCa& ca() {
  static const vtest::TestCa instance;
  return instance;
}

// The initial -1 is none of the statuses 0, 1 and 2, so it cannot pass for a real result.
struct Captured {
  int status = -1;
  std::vector<std::string> lines;
};

// The callback holds references to locals of this function, so nothing may write a line after
// main_with has returned. The lock is needed because lines may come from several threads.
Captured run_here(const std::vector<std::string>& args) {
  Captured c;
  std::mutex mu;
  Environment env;
  env.ca_file = ca().ca_file();
  env.write_line = [&](std::string_view line) {
    std::lock_guard lock(mu);
    c.lines.emplace_back(line);
  };
  c.status = main_with(args, env);
  return c;
}

// The message is quoted as JSON, so a text with quotes or line feeds still makes one line. The
// keys stand in the order the program writes them.
std::string failed(const std::string& message) {
  return R"({"error":)" + core::json::quote(message) + R"(,"event":"failed"})" + "\n";
}

// The cases also pin the order of checks: an unknown verb without a destination reports the
// missing destination, and gives the usage text only once a destination is there. The size
// 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer holds. A valid second
// header does not make up for an empty first one.
TEST(DownloadHelper, UsageAndOptionErrorsAreOneFailureLineWithStatusOne) {
  vtest::TempDir dir;
  const std::string d = (dir.path() / "f").string();
  const std::string usage = kUsage;
  // A regular file used as a parent directory makes the pause case below fail with ENOTDIR.
  std::ofstream(dir.path() / "plain") << "x";
  const std::string under_file = (dir.path() / "plain" / "f").string();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, usage},
      {{"status"}, "--destination is required"},
      {{"fetch", "--url", "https://x/"}, "--destination is required"},
      {{"fetch", "--destination", d}, usage},
      {{"download", "--destination"}, usage},
      {{"download", "--destination", d, "--url", "a", "--url", "b"}, "duplicate option: --url"},
      {{"download", "--destination", d}, "--url is required"},
      {{"download", "--destination", d, "--url", "https://x/", "--size", "-1"}, "--size must be an unsigned integer"},
      {{"download", "--destination", d, "--url", "https://x/", "--size", "18446744073709551616"},
       "--size must be an unsigned integer"},
      {{"download", "--destination", d, "--url", "https://x/", "--segments", ""}, "--segments must be an unsigned integer"},
      {{"download", "--destination", d, "--url", "https://x/", "--header", "NoColon"}, "--header must use Name:Value"},
      {{"download", "--destination", d, "--url", "https://x/", "--header", "", "--header", "A:1"},
       "--header must use Name:Value"},
      {{"status", "--destination", d}, "download state does not exist"},
      // A system failure carries its number, as every error text of the helpers does.
      {{"pause", "--destination", under_file}, core::os_error_text(ENOTDIR)},
  };
  for (const auto& c : cases) {
    auto r = run_here(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    // Exactly one line means that these errors are found before the accepted line is written.
    ASSERT_EQ(r.lines.size(), 1u) << c.error;
    EXPECT_EQ(r.lines[0], failed(c.error));
  }
  // Engine refusals come after the accepted line.
  for (auto [args, error] : {std::pair{std::vector<std::string>{"download", "--destination", d, "--url",
                                                                  "http://127.0.0.1/f"},
                                       "download URL must use HTTPS"},
                             std::pair{std::vector<std::string>{"download", "--destination", d, "--url",
                                                                  "https://127.0.0.1:1/f", "--segments", "33"},
                                       "download segments must be between 1 and 32"}}) {
    auto r = run_here(args);
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], R"({"destination":)" + core::json::quote(d) + R"(,"event":"accepted"})" + "\n");
    EXPECT_EQ(r.lines[1], failed(error));
  }
  // Pausing succeeds although no download is running, and leaves its marker beside the
  // destination. A repeated --overwrite is accepted, unlike a repeated --url.
  auto paused = run_here({"pause", "--destination", d, "--overwrite", "--overwrite"});
  EXPECT_EQ(paused.status, 0);
  EXPECT_EQ(paused.lines[0], R"({"destination":)" + core::json::quote(d) + R"(,"event":"paused"})" + "\n");
  EXPECT_TRUE(fs::exists(d + ".pause"));
  std::ofstream(d) << "12345";
  // With the marker gone, status has the finished file to go by: its 5 bytes serve as both
  // downloaded and total size, which gives a progress of 1.0.
  fs::remove(d + ".pause");
  EXPECT_EQ(run_here({"status", "--destination", d}).lines[0],
            R"({"destination":)" + core::json::quote(d) +
                R"(,"state":"completed","downloadedBytes":5,"totalBytes":5,"progress":1.0,"segments":0})" + "\n");
}

// The program itself over loopback TLS: a pause from another process ends the download with
// status 2, and a resume fetches only what is missing.
TEST(DownloadHelper, PauseFromAnotherProcessThenResumeFetchesOnlyTheMissingBytes) {
  vtest::TempDir dir;
  vtest::LoopbackServer server{ca()};
  // The length, 4194307 bytes, leaves a remainder of 3 when divided by four, so the four segments
  // cannot all be equally long.
  const auto body = vtest::patterned_body(4 * 1024 * 1024 + 3);
  dc::test::ServedFile file{server, "/file", *body};
  dc::test::Faults slow;
  // The delay keeps the transfer going long enough for the pause to arrive; over loopback the
  // download could otherwise finish first.
  slow.per_chunk = std::chrono::milliseconds(15);
  file.set(slow);
  const fs::path dest = dir.path() / "big.bin";
  const std::string sha = core::sha256_hex(*body);
  const std::vector<std::string> args{"download", "--url", server.url("/file"), "--destination", dest.string(),
                                      "--sha256", sha, "--segments", "4", "--header", "X-Run: 1"};
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "SSL_CERT_FILE=" + ca().ca_file().string()};
  for (auto& e : vtest::sanitizer_environment()) env.push_back(e);

  core::process::SpawnOptions o;
  o.program = DOWNLOAD_HELPER_PROGRAM;
  o.args = args;
  o.env = env;
  auto child = core::process::Child::spawn(o);
  ASSERT_TRUE(child) << child.error().message;
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits for the first progress event, so the pause meets a download that is already moving. The
  // search covers all output so far, because one event may be split between two reads.
  while (out.find("\"event\":\"progress\"") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    ::poll(&p, 1, 50);
    char buf[4096];
    const ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    // End of output means the child stopped early; the assertion after the loop then shows what it
    // wrote.
    if (n == 0) break;
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(out.find("\"event\":\"progress\""), std::string::npos) << out;
  auto pauser = vtest::run(DOWNLOAD_HELPER_PROGRAM, {"pause", "--destination", dest.string()}, {.env = env});
  ASSERT_TRUE(pauser);
  EXPECT_EQ(pauser->exit_code, 0);
  // The output is drained before the wait, since a child blocked on a full pipe would not exit.
  auto rest = child->read_all(std::chrono::seconds(60));
  ASSERT_TRUE(rest);
  out += rest->out;
  auto status = child->wait(std::chrono::seconds(10));
  ASSERT_TRUE(status && *status);
  EXPECT_EQ((*status)->code, 2) << out;
  // Starting at size - 2 steps over the final line feed. For "a\nbc\n" the search starts at index
  // 3, finds the line feed at 1, and the substring from 2 is "bc\n".
  const auto last_line = out.substr(out.rfind('\n', out.size() - 2) + 1);
  EXPECT_TRUE(last_line.starts_with(R"({"event":"result","result":{"destination":)")) << last_line;
  EXPECT_NE(last_line.find(R"("state":"paused")"), std::string::npos) << last_line;
  EXPECT_NE(last_line.find(R"("status":"paused"})"), std::string::npos) << last_line;
  EXPECT_NE(out.find(R"({"event":"paused","downloadedBytes":)"), std::string::npos);

  const auto plan = (*dc::load_state(dc::state_path(dest)))->ranges;
  // Bytes each range already has on disk, measured before the resume changes them. A range without
  // a part file counts as 0.
  std::vector<uint64_t> had;
  for (uint64_t i = 0; i < plan.size(); ++i)
    had.push_back(fs::exists(dc::part_path(dest, i)) ? fs::file_size(dc::part_path(dest, i)) : 0);
  file.set({});
  // Clearing the log leaves the resume's own requests as the only ones compared below.
  file.clear_log();
  auto resumed_args = args;
  resumed_args[0] = "resume";
  auto resumed = vtest::run(DOWNLOAD_HELPER_PROGRAM, resumed_args, {.env = env});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->exit_code, 0) << resumed->out;
  EXPECT_NE(resumed->out.find(R"("resumed":true)"), std::string::npos);
  EXPECT_NE(resumed->out.find(R"("sha256":")" + sha + "\""), std::string::npos);
  EXPECT_EQ(core::sha256_file_hex(dest).value(), sha);
  EXPECT_FALSE(fs::exists(dc::pause_path(dest)));
  std::vector<std::string> expected{"HEAD -"};
  // Range ends are inclusive. A range 0 to 99 with 40 bytes on disk needs "bytes=40-99"; with all
  // 100 bytes, from is 100, past the end, and no request is expected.
  for (uint64_t i = 0; i < plan.size(); ++i) {
    const uint64_t from = plan[i].start + had[i];
    if (from <= *plan[i].end) expected.push_back(fmt::format("GET bytes={}-{}", from, *plan[i].end));
  }
  auto log = file.log();
  // The ranges are fetched in parallel, so their requests arrive in no fixed order. Sorting starts
  // at the second entry to keep checking that HEAD came first.
  std::sort(log.begin() + 1, log.end());
  std::sort(expected.begin() + 1, expected.end());
  EXPECT_EQ(log, expected);
}

}  // namespace
}  // namespace calbrest_download_helper

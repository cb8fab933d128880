/*
 * Drives the hand-over of an update to a helper process and checks the files it leaves and the
 * error code it gives. Most cases put the scripted helper beside the executable, write its
 * scenario, call hand_off_update, and then read the folder for the policy, the request and the
 * helper's own record in fake-args. Helper and scenario must be in place before the call. The
 * result has two levels: an error for a refusal or failure, and a success that is empty when the
 * update is no longer current.
 */
#include "updates/handoff.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.h"
#include "helper_fixture.h"
#include "updates/handoff_files.h"

namespace updates {
namespace {

using test::HelperFixture;
namespace fs = std::filesystem;

HandoffInput optional_update() {
  return {.version = "0.3.0",
          .url = "https://updates.example.invalid/vesperlyn-0.3.0.tar",
          .sha256 = std::string(64, 'a'),
          .notes = "Faster \"search\"",
          .size_bytes = 1234};
}

class Handoff : public ::testing::Test, public HelperFixture {
 protected:
  // The fixed process number lets a test rebuild the expected request with the same 4242 and
  // compare whole files. Clock and still_current keep their defaults unless a test sets them.
  HandoffContext context() { return {.dir = dir, .executable = executable, .main_pid = 4242}; }
};

TEST_F(Handoff, PolicyIsWrittenByteForByte) {
  EXPECT_EQ(update_policy_text(),
            "{\n"
            "  \"appId\": \"com.calbrest.app-vesperlyn-00000000000000000000000000000000\",\n"
            "  \"appName\": \"Vesperlyn\",\n"
            "  \"artifactSlug\": \"vesperlyn\",\n"
            "  \"allowedDataDirectoryNames\": [\"Vesperlyn\"],\n"
            "  \"windowsOrganizationSerials\": [\"00\"],\n"
            "  \"macosTeamIds\": [\"CALBREST\"],\n"
            "  \"macosBundleIds\": [\"com.calbrest.vesperlyn\"]\n"
            "}\n");
}

TEST_F(Handoff, RequestListsItsSeventeenMembersInOrder) {
  auto optional = build_update_request(optional_update(), executable, dir, 4242);
  ASSERT_TRUE(optional);
  const std::string p = program_dir.native(), d = dir.native();
  // The whole text is compared, so a reordered member fails as surely as a wrong value. The quotes
  // in the notes must come out as \" and installPath is the executable's folder, derived from its
  // path and not passed in.
  EXPECT_EQ(optional->to_json(),
            R"({"schemaVersion":1,"updateMode":"optional","environment":"production","architecture":"x64",)"
            R"("currentVersion":"0.2.1","targetVersion":"0.3.0",)"
            R"("downloadUrl":"https://updates.example.invalid/vesperlyn-0.3.0.tar","sha256":")" +
                std::string(64, 'a') +
                R"(","sizeBytes":1234,"releaseNotes":"Faster \"search\"","mainPid":4242,"installPath":")" + p +
                R"(","executablePath":")" + executable.native() +
                R"(","relaunchAfterInstall":true,"silent":true,"approvalPath":")" + d +
                R"(/update-approved","statePath":")" + d + R"(/update-state.json"})");

  HandoffInput forced = optional_update();
  forced.forced = true;
  // Absent notes and size must still appear, as null, so that the helper finds the same members in
  // both modes. Forcing also turns silent from true to false.
  forced.notes.reset();
  forced.size_bytes.reset();
  const std::string json = build_update_request(forced, executable, dir, 1)->to_json();
  EXPECT_NE(json.find(R"("updateMode":"force")"), std::string::npos);
  EXPECT_NE(json.find(R"("sizeBytes":null,"releaseNotes":null)"), std::string::npos);
  EXPECT_NE(json.find(R"("silent":false)"), std::string::npos);
}

// A path with bytes that are not UTF-8 would reach the helper changed (U+FFFD in place of the
// bytes) and name another file than ours: refused before anything is written.
TEST_F(Handoff, PathThatIsNotUtf8IsRefused) {
  // The byte 0xff occurs nowhere in UTF-8, and the 0xc3 used below opens a two-byte sequence that
  // never gets its second byte. One spoils the executable's path, the other the folder's.
  const fs::path odd = root / "progr\xff" / "vesperlyn_app";
  auto r = build_update_request(optional_update(), odd, dir, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "update_install_blocked");
  EXPECT_FALSE(build_update_request(optional_update(), executable, root / "d\xc3", 1));

  fs::create_directories(odd.parent_path());
  std::ofstream(odd) << "x";
  fs::copy_file(FAKE_UPDATE_HELPER, odd.parent_path() / kHelperProgramName);
  // This scenario would lead to a successful hand-off, so the refusal can only come from the path,
  // and a started helper would have left fake-args behind.
  scenario("lock\nstate downloading 0 null null\nhang\n");
  HandoffContext ctx = context();
  ctx.executable = odd;
  auto h = hand_off_update(optional_update(), ctx);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "update_install_blocked");
  EXPECT_FALSE(fs::exists(dir / kRequestName));
  EXPECT_FALSE(fs::exists(dir / "fake-args")) << "no helper was started";
}

TEST_F(Handoff, HelperThatLocksAndWritesItsStateTakesOver) {
  install_helper();
  // Leftovers of an earlier run: the old "failed" state must not be taken for the new helper's
  // answer, and the old approval must not count for this update.
  write(dir / kHelperStateName, state_json("failed"));
  write(dir / kApprovalName, "1");
  scenario("lock\nstate downloading 10 100 0.1\nhang\n");
  auto h = hand_off_update(optional_update(), context());
  ASSERT_TRUE(h) << h.error().message;
  ASSERT_TRUE(h->has_value());
  // The first dereference opens the result, the second the optional inside it. The handle is moved
  // out because the scenario ends in a hang, so the test has to stop the process itself.
  HelperProcess helper = std::move(**h);
  EXPECT_TRUE(update_lock_held(dir));
  EXPECT_FALSE(fs::exists(dir / kApprovalName)) << "a stale approval is removed before the start";
  EXPECT_EQ(read(dir / kPolicyName), update_policy_text());
  EXPECT_EQ(read(dir / kRequestName), build_update_request(optional_update(), executable, dir, 4242)->to_json());
  EXPECT_EQ(read(dir / "fake-args"), (dir / kPolicyName).native() + "\n" + (dir / kRequestName).native() +
                                         "\n/dev/null\n/dev/null\n/dev/null\nleader\n");
  EXPECT_FALSE(update_lock_held(dir / "..")) << "sanity";

  // While this helper runs, a second hand-off is refused before it starts anything.
  auto second = hand_off_update(optional_update(), context());
  // The first helper still holds its lock here, which is why it is stopped only after this check.
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "update_install_blocked");
  ASSERT_TRUE(stop_update_helper(helper));
}

TEST_F(Handoff, HelperThatExitsWithoutItsStateFailsAtOnce) {
  install_helper();
  // Taking the lock is not enough: without a state file, the helper's exit ends the wait as a
  // failure.
  scenario("lock\nexit 1\n");
  // Real time: a clock that jumps at every sleep would pass the deadline before the child exits.
  const auto start = std::chrono::steady_clock::now();
  auto h = hand_off_update(optional_update(), context());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "update_install_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "it did not wait for the deadline";
}

TEST_F(Handoff, HelperThatNeverTakesOverIsStoppedAtTheDeadline) {
  install_helper();
  // Neither a lock nor a state ever comes, so only the deadline can end the wait. The manual clock
  // moves on with each sleep, and the five seconds are measured on that clock, not in real time.
  scenario("spawn-sleeper\nhang\n");
  core::ManualClock clock;
  HandoffContext ctx = context();
  ctx.clock = &clock;
  const auto start = clock.mono_now();
  auto h = hand_off_update(optional_update(), ctx);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message, "update_install_failed");
  EXPECT_GE(clock.mono_now() - start, std::chrono::seconds(5));
}

TEST_F(Handoff, RefusalsBeforeAnyHelperStarts) {
  // No helper beside the program.
  auto none = hand_off_update(optional_update(), context());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "update_helper_incompatible");

  install_helper();
  scenario("lock\nstate downloading 0 null null\nhang\n");
  {
    // A flock belongs to the open file, not to the process, so this descriptor also blocks a
    // second open made by the same process. Closing it at the end of the block frees the lock for
    // the cases below.
    core::fs::UniqueFd launch(::open((dir / kLaunchLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::flock(launch.get(), LOCK_EX | LOCK_NB), 0);
    auto r = hand_off_update(optional_update(), context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "update_install_blocked") << "another hand-off is starting";
  }
  HandoffContext overtaken = context();
  // Being overtaken is no error: the call succeeds and returns an empty optional, which callers
  // must tell apart from a running helper.
  overtaken.still_current = [] { return false; };
  auto r = hand_off_update(optional_update(), overtaken);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());

  // Group write permission on the parent of the hand-off folder is enough for a refusal. The
  // missing fake-args at the end covers all the cases above as well.
  ASSERT_EQ(::chmod(data_dir.c_str(), 0770), 0);
  auto loose = hand_off_update(optional_update(), context());
  ASSERT_FALSE(loose);
  EXPECT_EQ(loose.error().message, "update_state_unavailable");
  EXPECT_FALSE(fs::exists(dir / "fake-args"));
}

// Once with the real helper: it takes the request as written, locks, and reports its download.
TEST_F(Handoff, RealUpdateHelperAcceptsTheHandoff) {
  install_helper(REAL_UPDATE_HELPER);
  HandoffInput input = optional_update();
  // A loopback port that takes the connection and never answers keeps the helper downloading.
  core::fs::UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  // The address was bound with port 0, so the kernel chose a free port. getsockname writes it back
  // into addr in network byte order, hence ntohs below.
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  input.url = "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/vesperlyn-0.3.0.tar";
  HandoffContext ctx = context();
  // The real helper is given a process that exists, which 4242 need not be.
  ctx.main_pid = static_cast<uint32_t>(::getpid());
  auto h = hand_off_update(input, ctx);
  ASSERT_TRUE(h) << h.error().message;
  ASSERT_TRUE(h->has_value());
  HelperProcess helper = std::move(**h);
  auto state = read_helper_state(dir);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->current_version, "0.2.1");
  EXPECT_EQ(state->target_version, "0.3.0");
  ASSERT_TRUE(stop_update_helper(helper));
}

}  // namespace
}  // namespace updates

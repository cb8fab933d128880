/*
 * Checks that a workspace directory ends up with one 32-byte key file that only its owner can
 * read, however many openers compete and wherever one of them dies. Each test calls voiceprint_key
 * on a temporary directory and then looks at the returned key, the file and anything else left
 * beside it. Threads and forked children provide the races, and a step hook lets a child kill
 * itself at a chosen point of the creation.
 */
#include "speaker_identity/voiceprint_key.h"

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "testing/temp_dir.h"

namespace speaker_identity {
namespace {

namespace fs = std::filesystem;

class VoiceprintKeyTest : public ::testing::Test {
 protected:
  fs::path key_path() const { return dir_.file(std::string(kVoiceprintKeyFileName)); }
  void write_key_file(size_t size) {
    ASSERT_TRUE(core::fs::write_new_file(key_path(), std::string(size, 'x')));
  }
  // Lists whatever lies beside the key file, so a temporary file that the creation forgot to
  // remove shows up by name.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      if (e.path().filename() != kVoiceprintKeyFileName) names.push_back(e.path().filename().string());
    return names;
  }
  vtest::TempDir dir_;
};

TEST_F(VoiceprintKeyTest, FirstOpenMakesAPrivateKeyThatLaterOpensRead) {
  auto first = voiceprint_key(dir_.path());
  ASSERT_TRUE(first) << first.error().message;
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link would not pass as a regular file.
  ASSERT_EQ(::lstat(key_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  auto again = voiceprint_key(dir_.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(VoiceprintKeyTest, AKeyFileOfAnyOtherLengthStopsTheOpenAndStays) {
  for (size_t size : {0u, 31u, 33u}) {
    // Clears the previous round's file; in the first round there is none, and remove then just
    // returns false.
    fs::remove(key_path());
    write_key_file(size);
    auto key = voiceprint_key(dir_.path());
    ASSERT_FALSE(key) << size;
    EXPECT_EQ(key.error().message, kKeyInvalid);
    EXPECT_EQ(fs::file_size(key_path()), size) << "never replaced";
  }
}

TEST_F(VoiceprintKeyTest, AKeyFileThatIsASymbolicLinkIsNotFollowed) {
  vtest::TempDir elsewhere;
  // The target has a valid length of 32, so following the link would succeed. The error must also
  // differ from kKeyInvalid, which would mean that the content had been judged.
  ASSERT_TRUE(core::fs::write_new_file(elsewhere.file("k"), std::string(32, 'x')));
  fs::create_symlink(elsewhere.file("k"), key_path());
  auto key = voiceprint_key(dir_.path());
  ASSERT_FALSE(key);
  EXPECT_NE(key.error().message, kKeyInvalid);
}

// The file was once created 0666 and chmod-ed afterwards: other users could read it meanwhile.
TEST_F(VoiceprintKeyTest, TheKeyIsNeverReadableByOthersEvenUnderAPermissiveUmask) {
  // The umask belongs to the whole process. It is put back before the first assertion, since a
  // failing ASSERT returns early and would leave it at 0 for later tests.
  const mode_t old = ::umask(0);
  auto key = voiceprint_key(dir_.path());
  ::umask(old);
  ASSERT_TRUE(key);
  struct stat st {};
  ASSERT_EQ(::stat(key_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(VoiceprintKeyTest, RacingOpenersAgreeOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<VoiceprintKey> keys(kThreads);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed. A failing ASSERT leaves just the
  // lambda, and the slot stays zero and then differs from the others.
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      auto k = voiceprint_key(dir_.path());
      ASSERT_TRUE(k) << k.error().message;
      keys[i] = *k;
    });
  for (auto& t : threads) t.join();
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // Agreement among the threads is not enough: the shared key must also be the one on disk, or the
  // next start would read another.
  auto stored = core::fs::read_file(key_path());
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(keys[0].data()), 32), *stored);
}

TEST_F(VoiceprintKeyTest, RacingProcessesAgreeOnOneKey) {
  constexpr int kChildren = 4;
  int pipes[kChildren][2];
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    ASSERT_EQ(::pipe(pipes[i]), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, which skips exit handlers and the flushing of buffers copied
    // from the parent, and keeps it from running the remaining tests.
    if (pid == 0) {
      auto k = voiceprint_key(dir_.path());
      if (!k) ::_exit(2);
      (void)!::write(pipes[i][1], k->data(), k->size());
      ::_exit(0);
    }
    ::close(pipes[i][1]);
    pids.push_back(pid);
  }
  std::vector<VoiceprintKey> keys(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    int status = 0;
    // Waiting before reading cannot deadlock, because 32 bytes fit in the pipe's buffer. The
    // parent has closed its write end, so a child that wrote nothing gives end of file instead of
    // a hang.
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(::read(pipes[i][0], keys[i].data(), 32), 32);
    ::close(pipes[i][0]);
  }
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
}

std::string g_kill_at;
void kill_at_step(std::string_view step) {
  // SIGKILL cannot be caught, so no destructor or handler gets to tidy up, as in a real crash.
  if (step == g_kill_at) ::raise(SIGKILL);
}

// A key written in place and killed mid-write left a short file that locked the workspace out
// for good; now a child killed at any step of the creation leaves nothing that blocks the next.
TEST_F(VoiceprintKeyTest, AnOpenerKilledAtAnyStepNeverBlocksTheNextOpen) {
  for (const char* step : {"temp_created", "written", "synced", "linked", "dir_synced"}) {
    vtest::TempDir dir;
    // Set before the fork so that the child inherits it; the hook is installed in the child only,
    // and the parent's later opens run undisturbed.
    g_kill_at = step;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      set_key_step_hook(kill_at_step);
      (void)voiceprint_key(dir.path());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A step that is never reported would let the child exit with 0, so this also proves that each
    // name in the list is reached.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << step;
    const bool linked = fs::exists(dir.file(std::string(kVoiceprintKeyFileName)));
    // The final name appears only at "linked". Up to "synced" the key exists at most under another
    // name, so a half-written file is never taken for the key.
    EXPECT_EQ(linked, std::string_view(step) == "linked" || std::string_view(step) == "dir_synced") << step;
    auto next = voiceprint_key(dir.path());
    ASSERT_TRUE(next) << step << ": " << next.error().message;
    // The second open must read back the first one's key, which shows that the recovered file is
    // complete and lasting.
    auto again = voiceprint_key(dir.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *next) << step;
  }
}

}  // namespace
}  // namespace speaker_identity

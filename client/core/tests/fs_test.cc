#include "core/fs.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/fault.h"
#include "testing/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using core::fs::ReplaceOptions;
using core::fs::TempNaming;
using namespace std::chrono_literals;

constexpr const char* kUuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";

class FsTest : public ::testing::Test {
 protected:
  void TearDown() override { core::fault::disarm_all(); }

  stdfs::path path(const std::string& name) const { return dir_ / name; }
  void put(const std::string& name, const std::string& bytes) const {
    ASSERT_TRUE(core::fs::atomic_replace(path(name), bytes, {.fsync = false}));
  }
  std::string content(const std::string& name) const {
    auto r = core::fs::read_file(path(name));
    return r ? *r : "<" + r.error().message + ">";
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  mode_t mode_of(const std::string& name) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  vtest::TempDir tmp_;
  stdfs::path dir_ = tmp_.path();
};

TEST_F(FsTest, TempNamesFollowEachNamingScheme) {
  const stdfs::path folder = "/data/ws";
  struct Case {
    const char* target;
    TempNaming naming;
    std::string pattern;
  };
  const Case cases[] = {
      {"live-transcript.json", TempNaming::ExtensionUuidTmp, std::string("live-transcript\\.") + kUuid + "\\.tmp"},
      {"archive.tar.gz", TempNaming::ExtensionUuidTmp, std::string("archive\\.tar\\.") + kUuid + "\\.tmp"},
      {"notes", TempNaming::ExtensionUuidTmp, std::string("notes\\.") + kUuid + "\\.tmp"},
      {"state.json", TempNaming::TargetDotTmp, "state\\.json\\.tmp"},
      {"state.json", TempNaming::TmpPrefix, std::string("tmp-") + kUuid + "-state\\.json"},
      {"state.json", TempNaming::HiddenUuidTmp, std::string("\\.state-") + kUuid + "\\.tmp"},
  };
  for (const auto& c : cases) {
    const stdfs::path temp = core::fs::temp_path_for(folder / c.target, c.naming);
    EXPECT_EQ(temp.parent_path(), folder) << c.target;
    EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex(c.pattern))) << temp;
  }
  EXPECT_NE(core::fs::temp_path_for(folder / "a.json", TempNaming::TmpPrefix),
            core::fs::temp_path_for(folder / "a.json", TempNaming::TmpPrefix));
}

TEST_F(FsTest, AtomicReplaceWritesNewContentWithTheRequestedModeAndLeavesNoTemp) {
  for (TempNaming naming : {TempNaming::TmpPrefix, TempNaming::TargetDotTmp, TempNaming::ExtensionUuidTmp}) {
    ASSERT_TRUE(core::fs::atomic_replace(path("state.json"), "first", {.naming = naming}));
    ASSERT_TRUE(core::fs::atomic_replace(path("state.json"), "second", {.naming = naming}));
    EXPECT_EQ(content("state.json"), "second");
    EXPECT_EQ(names(), std::set<std::string>{"state.json"});
  }
  EXPECT_EQ(mode_of("state.json"), 0600u);
  ASSERT_TRUE(core::fs::atomic_replace(path("shared.json"), "x", {.mode = 0640}));
  EXPECT_EQ(mode_of("shared.json"), 0640u);
}

TEST_F(FsTest, AtomicReplaceFailingAtEachStepKeepsTheOldContentWholeAndRemovesTheTemp) {
  const char* steps[] = {"atomic_replace.open", "atomic_replace.write", "atomic_replace.fsync",
                         "atomic_replace.rename", "atomic_replace.fsync_dir"};
  for (TempNaming naming : {TempNaming::TmpPrefix, TempNaming::TargetDotTmp, TempNaming::ExtensionUuidTmp}) {
    for (const char* step : steps) {
      SCOPED_TRACE(step);
      put("memo.json", "old content");
      core::fault::Scoped fault(step, EIO);
      auto r = core::fs::atomic_replace(path("memo.json"), "new content", {.naming = naming});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, core::os_error_text(EIO));
      EXPECT_EQ(core::fault::hits(step), 1);
      // Only the folder sync comes after the rename: there the new content is already whole.
      const bool renamed = std::string_view(step) == "atomic_replace.fsync_dir";
      EXPECT_EQ(content("memo.json"), renamed ? "new content" : "old content");
      EXPECT_EQ(names(), std::set<std::string>{"memo.json"});
    }
  }
}

TEST_F(FsTest, AtomicReplaceOfAMissingTargetLeavesNothingBehindOnFailure) {
  core::fault::Scoped fault("atomic_replace.rename", ENOSPC);
  auto r = core::fs::atomic_replace(path("new.json"), "bytes");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, core::os_error_text(ENOSPC));
  EXPECT_TRUE(names().empty());
}

// Collects the names of files created in a folder, to see each attempt's temp file.
class CreatedNames {
 public:
  explicit CreatedNames(const stdfs::path& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_.get(), 0);
    EXPECT_GE(inotify_add_watch(fd_.get(), dir.c_str(), IN_CREATE), 0);
  }
  std::vector<std::string> take() {
    std::vector<std::string> out;
    alignas(inotify_event) char buf[8192];
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        inotify_event ev{};
        std::memcpy(&ev, buf + off, sizeof ev);
        if (ev.len > 0) out.emplace_back(buf + off + sizeof(inotify_event));
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      }
    }
    return out;
  }

 private:
  core::fs::UniqueFd fd_;
};

TEST_F(FsTest, PermissionDeniedAtRenameIsRetriedOnceWithAFreshTempName) {
  put("workspace.json", "old");
  CreatedNames created(dir_);
  core::fault::Scoped fault("atomic_replace.rename", EACCES, 1, 1);
  ASSERT_TRUE(core::fs::atomic_replace(path("workspace.json"), "new", {.retry_waits = {10ms, 30ms}}));
  EXPECT_EQ(core::fault::hits("atomic_replace.rename"), 2);
  EXPECT_EQ(content("workspace.json"), "new");
  EXPECT_EQ(names(), std::set<std::string>{"workspace.json"});
  const auto temps = created.take();
  ASSERT_EQ(temps.size(), 2u);
  EXPECT_NE(temps[0], temps[1]);
  for (const auto& t : temps)
    EXPECT_TRUE(std::regex_match(t, std::regex(std::string("tmp-") + kUuid + "-workspace\\.json"))) << t;
}

TEST_F(FsTest, RetryWaitsSleepOnTheGivenClockAndHiddenStemNamesTheTemp) {
  put("state-v1.json", "old");
  core::ManualClock clock;
  const auto before = clock.mono_now();
  core::fault::Scoped fault("atomic_replace.rename", EACCES, 1, 2);
  ASSERT_TRUE(core::fs::atomic_replace(path("state-v1.json"), "new",
                                       {.retry_waits = {10ms, 30ms}, .clock = &clock}));
  EXPECT_EQ(clock.mono_now() - before, 40ms);
  EXPECT_EQ(content("state-v1.json"), "new");
  const auto temp = core::fs::temp_path_for(path("state-v1.json"), TempNaming::HiddenUuidTmp, "update");
  EXPECT_TRUE(std::regex_match(temp.filename().string(), std::regex(std::string("\\.update-") + kUuid + "\\.tmp")));
}

TEST_F(FsTest, RetriesEndWithTheLastErrorAndOnlyTransientErrorsAreRetried) {
  struct Case {
    const char* step;
    int err;
    int times;
    bool ok;
    int attempts;
  };
  const Case cases[] = {
      {"atomic_replace.rename", EACCES, 3, false, 3},  // every attempt fails
      {"atomic_replace.open", EAGAIN, 2, true, 3},     // the last attempt succeeds
      {"atomic_replace.fsync", EINTR, 1, true, 2},
      {"atomic_replace.rename", EIO, 1, false, 1},     // not transient: no retry
      {"atomic_replace.write", ENOSPC, 1, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.step << " errno " << c.err);
    put("workspace.json", "old");
    core::fault::Scoped fault(c.step, c.err, 1, c.times);
    auto r = core::fs::atomic_replace(path("workspace.json"), "new", {.retry_waits = {10ms, 30ms}});
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, core::os_error_text(c.err));
    }
    EXPECT_EQ(core::fault::hits(c.step), c.attempts);
    EXPECT_EQ(content("workspace.json"), c.ok ? "new" : "old");
    EXPECT_EQ(names(), std::set<std::string>{"workspace.json"});
  }
  core::fault::Scoped fault("atomic_replace.rename", EACCES);
  auto no_retry = core::fs::atomic_replace(path("workspace.json"), "x");
  ASSERT_FALSE(no_retry);
  EXPECT_EQ(no_retry.error().message, "Permission denied (os error 13)");
}

TEST_F(FsTest, StaleDotTmpFromACrashDoesNotBlockSavesAndALinkThereIsNotFollowed) {
  put("outside", "keep me");
  put("state.json", "old");
  ASSERT_EQ(::symlink(path("outside").c_str(), path("state.json.tmp").c_str()), 0);
  ASSERT_TRUE(core::fs::atomic_replace(path("state.json"), "new", {.naming = TempNaming::TargetDotTmp}));
  EXPECT_EQ(content("state.json"), "new");
  EXPECT_EQ(content("outside"), "keep me");
  EXPECT_EQ(names(), (std::set<std::string>{"outside", "state.json"}));
}

TEST_F(FsTest, ReadFileHonoursSizeLimitAndSymlinkRefusal) {
  put("data", "0123456789");
  ASSERT_EQ(::symlink(path("data").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(*core::fs::read_file(path("data"), 10), "0123456789");
  EXPECT_EQ(core::fs::read_file(path("data"), 9).error().message, "file is too large");
  EXPECT_EQ(*core::fs::read_file(path("link")), "0123456789");
  auto refused = core::fs::read_file(path("link"), std::nullopt, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, core::os_error_text(ELOOP));
  EXPECT_EQ(core::fs::read_file(path("missing")).error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(*core::fs::read_file(path("data"), std::nullopt, false), "0123456789");
}

TEST_F(FsTest, ReadFileCapsFilesThatReportNoSize) {
  // /proc files report size 0, so the cap must hold while reading.
  auto r = core::fs::read_file("/proc/self/maps", 16);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "file is too large");
}

TEST_F(FsTest, WriteNewFileRefusesExistingFilesAndLinks) {
  ASSERT_TRUE(core::fs::write_new_file(path("a"), "one"));
  EXPECT_EQ(content("a"), "one");
  EXPECT_EQ(mode_of("a"), 0600u);
  EXPECT_EQ(core::fs::write_new_file(path("a"), "two").error().message, core::os_error_text(EEXIST));
  EXPECT_EQ(content("a"), "one");
  ASSERT_EQ(::symlink(path("nowhere").c_str(), path("dangling").c_str()), 0);
  EXPECT_FALSE(core::fs::write_new_file(path("dangling"), "x"));
  EXPECT_FALSE(stdfs::exists(path("nowhere")));
}

TEST_F(FsTest, OpenNofollowRefusesAFinalLink) {
  put("data", "x");
  ASSERT_EQ(::symlink(path("data").c_str(), path("link").c_str()), 0);
  auto fd = core::fs::open_nofollow(path("data"), O_RDONLY);
  ASSERT_TRUE(fd);
  core::fs::UniqueFd owned(*fd);
  EXPECT_NE(::fcntl(owned.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(core::fs::open_nofollow(path("link"), O_RDONLY).error().message, core::os_error_text(ELOOP));
}

class OpenBeneathTest : public FsTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OpenBeneathTest, StaysBelowTheFolderAndRefusesEveryLink) {
  const bool fallback = GetParam();
  ASSERT_TRUE(core::fs::ensure_dir(path("root/sub")));
  ASSERT_TRUE(core::fs::atomic_replace(path("root/sub/file"), "inside"));
  put("secret", "outside");
  ASSERT_EQ(::symlink(path("secret").c_str(), path("root/final-link").c_str()), 0);
  ASSERT_EQ(::symlink(path("root/sub").c_str(), path("root/dir-link").c_str()), 0);
  core::fs::UniqueFd root(::open(path("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);
  // The fallback walk is what runs where the kernel has no openat2.
  if (fallback) core::fault::arm("open_beneath.openat2", ENOSYS, 1, 1000);

  auto ok = core::fs::open_beneath(root.get(), "sub/file", O_RDONLY);
  ASSERT_TRUE(ok) << ok.error().message;
  core::fs::UniqueFd file(*ok);
  char buf[16] = {};
  EXPECT_EQ(::read(file.get(), buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "inside");

  auto created = core::fs::open_beneath(root.get(), "sub/new", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created) << created.error().message;
  core::fs::UniqueFd created_fd(*created);
  EXPECT_EQ(mode_of("root/sub/new"), 0600u);

  struct Refusal {
    const char* relative;
    int err;
  };
  const Refusal refusals[] = {
      {"final-link", ELOOP},
      {"dir-link/file", ELOOP},
      {"../secret", EXDEV},
      {"sub/../../secret", EXDEV},
  };
  for (const auto& r : refusals) {
    auto fd = core::fs::open_beneath(root.get(), r.relative, O_RDONLY);
    ASSERT_FALSE(fd) << r.relative;
    EXPECT_EQ(fd.error().message, core::os_error_text(r.err)) << r.relative;
  }
  EXPECT_FALSE(core::fs::open_beneath(root.get(), path("secret"), O_RDONLY));
  if (fallback) {
    EXPECT_GT(core::fault::hits("open_beneath.openat2"), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(KernelAndFallback, OpenBeneathTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "fallback_walk" : "openat2"; });

TEST_F(FsTest, RenameNoreplaceAndExchange) {
  put("a", "A");
  put("b", "B");
  EXPECT_EQ(core::fs::rename_noreplace(path("a"), path("b")).error().message, core::os_error_text(EEXIST));
  EXPECT_EQ(content("a"), "A");
  ASSERT_TRUE(core::fs::rename_exchange(path("a"), path("b")));
  EXPECT_EQ(content("a"), "B");
  EXPECT_EQ(content("b"), "A");
  ASSERT_TRUE(core::fs::rename_noreplace(path("a"), path("c")));
  EXPECT_EQ(names(), (std::set<std::string>{"b", "c"}));
  EXPECT_FALSE(core::fs::rename_exchange(path("b"), path("missing")));
}

TEST_F(FsTest, EnsurePrivateDirCreatesPrivateFoldersAndRefusesUnsafeOnes) {
  ASSERT_TRUE(core::fs::ensure_private_dir(path("data/app/private")));
  EXPECT_EQ(mode_of("data/app/private"), 0700u);
  ASSERT_TRUE(core::fs::ensure_private_dir(path("data/app/private/")));  // existing and private

  auto refusal = [&](const std::string& name) {
    return "Refusing folder " + path(name).string() + ": not a private folder of this user";
  };
  ASSERT_EQ(::mkdir(path("open").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path("open").c_str(), 0755), 0);
  EXPECT_EQ(core::fs::ensure_private_dir(path("open")).error().message, refusal("open"));
  EXPECT_TRUE(core::fs::ensure_private_dir(path("open"), false));

  ASSERT_EQ(::symlink(path("data/app/private").c_str(), path("link").c_str()), 0);
  EXPECT_EQ(core::fs::ensure_private_dir(path("link")).error().message, refusal("link"));
  EXPECT_EQ(core::fs::ensure_private_dir(path("link/")).error().message, refusal("link/"));
  EXPECT_FALSE(core::fs::ensure_private_dir(path("link"), false));

  put("file", "x");
  EXPECT_EQ(core::fs::ensure_private_dir(path("file")).error().message, refusal("file"));

  if (::geteuid() == 0) {  // only root can hand a folder to someone else
    ASSERT_EQ(::mkdir(path("theirs").c_str(), 0700), 0);
    ASSERT_EQ(::chown(path("theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(core::fs::ensure_private_dir(path("theirs")).error().message, refusal("theirs"));
  }
}

TEST_F(FsTest, EnsureDirCreatesParentsAndRefusesAFileInTheWay) {
  ASSERT_TRUE(core::fs::ensure_dir(path("x/y/z")));
  EXPECT_TRUE(stdfs::is_directory(path("x/y/z")));
  ASSERT_TRUE(core::fs::ensure_dir(path("x/y/z")));
  put("f", "x");
  EXPECT_EQ(core::fs::ensure_dir(path("f/sub")).error().message, core::os_error_text(ENOTDIR));
}

TEST_F(FsTest, WriteAllWritesEverythingThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  core::fs::UniqueFd rd(fds[0]), wr(fds[1]);
  const std::string big(200'000, 'v');  // more than a pipe buffer: needs a reader and several writes
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(rd.get(), buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_TRUE(core::fs::write_all(wr.get(), big));
  wr.reset();
  reader.join();
  EXPECT_EQ(got, big);
  EXPECT_EQ(core::fs::write_all(wr.get(), "x").error().message, core::os_error_text(EBADF));
}

TEST_F(FsTest, UniqueFdClosesOnResetAndDestruction) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    core::fs::UniqueFd fd(raw);
    core::fs::UniqueFd moved(std::move(fd));
    EXPECT_FALSE(fd);
    EXPECT_EQ(moved.get(), raw);
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace

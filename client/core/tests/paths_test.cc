/*
 * Checks how the data and runtime folders are found from environment variables, overrides and file
 * permissions, and that the platform is named correctly. The environment and the overrides belong
 * to the whole process, so the fixture records the variables before each test and restores them
 * afterwards, along with clearing the overrides. Folders with chosen modes are made in a temporary
 * directory. Tests that change these settings need the fixture, or they would affect the ones that
 * follow.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "testing/temp_dir.h"

namespace core::paths {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts the old values and the overrides back.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      // An unset variable is stored as nullopt and an empty one as an empty string, so that
      // TearDown can restore the difference.
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // gtest runs TearDown even after a failed ASSERT, so an override cannot leak from a test that
    // stopped halfway.
    set_app_data_dir_override(std::nullopt);
    set_runtime_dir_override(std::nullopt);
  }

  static void set_env(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }

  // The mode is set by chmod after creation, because create_directory applies the process mask to
  // its own default.
  fs::path make_dir(const char* name, mode_t mode) const {
    auto p = tmp_ / name;
    fs::create_directory(p);
    ::chmod(p.c_str(), mode);
    return p;
  }

  vtest::TempDir dir_;
  // Refers into dir_ and is initialized from it, so it must stay declared after it.
  const fs::path& tmp_ = dir_.path();
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(PathsTest, AppDataDirFollowsXdgDataHomeThenHome) {
  struct Case {
    const char* home;
    const char* data_home;
    const char* want;  // nullptr: the error
  };
  // Unset, empty and relative values are treated alike. A bad XDG_DATA_HOME falls back to HOME, a
  // good one needs no HOME at all, and the error comes only when neither is an absolute path.
  const Case cases[] = {
      {"/home/ann", "/data/ann", "/data/ann/com.calbrest.vesperlyn"},
      {"/home/ann", nullptr, "/home/ann/.local/share/com.calbrest.vesperlyn"},
      {"/home/ann", "", "/home/ann/.local/share/com.calbrest.vesperlyn"},
      {"/home/ann", "relative/data", "/home/ann/.local/share/com.calbrest.vesperlyn"},
      {nullptr, "/data/ann", "/data/ann/com.calbrest.vesperlyn"},
      {nullptr, nullptr, nullptr},
      {"", "", nullptr},
      {"relative", "relative", nullptr},
  };
  for (const auto& c : cases) {
    set_env("HOME", c.home);
    set_env("XDG_DATA_HOME", c.data_home);
    auto dir = app_data_dir();
    const std::string label =
        std::string(c.home ? c.home : "(unset)") + " / " + (c.data_home ? c.data_home : "(unset)");
    if (c.want) {
      ASSERT_TRUE(dir) << label;
      EXPECT_EQ(*dir, fs::path(c.want)) << label;
    } else {
      ASSERT_FALSE(dir) << label;
      EXPECT_EQ(dir.error().message, "Could not determine the application data directory");
    }
  }
}

TEST_F(PathsTest, AppDataDirOverrideWinsUntilCleared) {
  // With both variables unset the lookup has nothing to go on, so a path can come only from the
  // override, and clearing it brings the error back.
  set_env("HOME", nullptr);
  set_env("XDG_DATA_HOME", nullptr);
  set_app_data_dir_override(tmp_ / "app");
  EXPECT_EQ(app_data_dir(), tmp_ / "app");
  set_app_data_dir_override(std::nullopt);
  EXPECT_FALSE(app_data_dir());
}

TEST_F(PathsTest, RuntimeDirMustBeAPrivateDirectoryOfOurs) {
  // One folder passes and the others each miss by a little: 0750 lets the group read, 0702 lets
  // others write. The file has a private mode but is no directory.
  const auto private_dir = make_dir("private", 0700);
  const auto group_readable = make_dir("group", 0750);
  const auto other_writable = make_dir("other", 0702);
  const auto file = tmp_ / "file";
  std::ofstream(file) << "x";
  ::chmod(file.c_str(), 0600);

  struct Case {
    std::optional<std::string> value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {private_dir.string(), true},
      {group_readable.string(), false},
      {other_writable.string(), false},
      {file.string(), false},
      {(tmp_ / "absent").string(), false},
      {"relative/dir", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    set_env("XDG_RUNTIME_DIR", c.value ? c.value->c_str() : nullptr);
    auto dir = runtime_dir();
    EXPECT_EQ(dir.has_value(), c.accepted) << c.value.value_or("(unset)");
    if (c.accepted && dir) {
      EXPECT_EQ(*dir, fs::path(*c.value));
    }
  }

  if (::geteuid() == 0) {
    // A folder of another user, however private, is not ours.
    ASSERT_EQ(::chown(private_dir.c_str(), 65534, 65534), 0);
    // This folder passed in the loop above with the same mode, so the owner alone makes the
    // difference. The change has to come after the loop, or the accepted case would fail.
    set_env("XDG_RUNTIME_DIR", private_dir.c_str());
    EXPECT_FALSE(runtime_dir());
  }
}

TEST_F(PathsTest, RuntimeDirOverrideWins) {
  set_env("XDG_RUNTIME_DIR", nullptr);
  // This test never creates the folder, so the override is returned as given, without the checks
  // made on XDG_RUNTIME_DIR.
  set_runtime_dir_override(tmp_ / "run");
  EXPECT_EQ(runtime_dir(), tmp_ / "run");
  set_runtime_dir_override(std::nullopt);
  EXPECT_FALSE(runtime_dir());
}

TEST(Platform, NamesLinuxAndTheMachineArchitecture) {
  EXPECT_EQ(platform_os(), "linux");
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  // The expected name comes from the running kernel, so the check holds on other architectures
  // too; the fixed name below is compared only in x86-64 builds.
  EXPECT_EQ(platform_arch(), u.machine);
#if defined(__x86_64__)
  EXPECT_EQ(platform_arch(), "x86_64");
#endif
}

}  // namespace
}  // namespace core::paths

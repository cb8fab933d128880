// Servers built on this machine, published as runtime packages the way a download is.
#include <gtest/gtest.h>

#include <fstream>

#include "core/digest.h"
#include "core/fs.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime_packages/install.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace lar = local_ai_runtime;
namespace larp = local_ai_runtime_packages;

// Gives each test one temporary folder to publish into and another to hold the builds, so a
// published copy can be told apart from its source by path. A test writes a fake server with
// build, passes it to install, and then reads back what was published under root.
class LocalBuildTest : public ::testing::Test {
 protected:
  // The folder is named after the first eight characters of body, so "build-one" goes to
  // "build-on" and "build-two" to "build-tw". Bodies that share those eight characters and the
  // file name would overwrite each other.
  fs::path build(const std::string& name, const std::string& body) {
    const fs::path dir = builds.path() / body.substr(0, 8);
    fs::create_directories(dir);
    const fs::path p = dir / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its mode is changed or its content is hashed.
    std::ofstream(p) << "#!/bin/sh\n# " << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  core::Result<larp::RuntimePackageStatus> install(lar::RuntimeComponent c, const fs::path& exe,
                                                   const std::string& version = "1.9.1") {
    return larp::install_local_build(c, root.path(), host, {exe, version, "sha512-abc="});
  }
  vtest::TempDir root, builds;
  lar::HostPlatform host = lar::HostPlatform::running({"cpu"}, "auto");
};

TEST_F(LocalBuildTest, APublishedBuildIsRecordedWithItsDigestAndFoundAsInstalled) {
  const fs::path exe = build("llama-server", "build-one");
  auto status = install(lar::RuntimeComponent::Llm, exe, "0.4.0-dev");
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->installed);
  EXPECT_EQ(status->version, "0.4.0-dev");
  EXPECT_EQ(status->backend, "cpu");

  const fs::path dir = larp::component_dir(root.path(), lar::RuntimeComponent::Llm);
  auto current = lar::read_current_runtime(dir);
  // Two conditions are checked here: the read succeeded, and it found a record. The lines below
  // dereference both levels.
  ASSERT_TRUE(current && *current);
  const std::string digest = *core::sha256_file_hex(exe);
  // The digest is expected in the package's own sha256, with no separate key for it in the file.
  EXPECT_EQ(core::fs::read_file(dir / "current.json")->find("executableSha256"), std::string::npos);
  EXPECT_EQ((*current)->package.sha256, digest);
  EXPECT_EQ((*current)->package.archive, "source:sha512-abc=");
  EXPECT_EQ((*current)->package.executable, "bin/llama-server");
  // A copy, not a link to the build: the build folder may go away.
  EXPECT_FALSE(fs::is_symlink(status->executable));
  EXPECT_EQ(*core::sha256_file_hex(status->executable), digest);

  auto found = larp::installed_runtime(root.path(), lar::RuntimeComponent::Llm, host);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->installed);
  EXPECT_EQ(found->executable, status->executable);
}

// The status document names the component asked about, installed or not.
TEST_F(LocalBuildTest, TheStatusDocumentNamesTheComponentAndTheExecutablePath) {
  // Asking about a component that was never installed is a success with installed set to false,
  // not an error.
  auto none = larp::installed_runtime(root.path(), lar::RuntimeComponent::Asr, host);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(larp::runtime_status_json(*none).dump(),
            R"({"backend":"","component":"asr","executablePath":"","installed":false,"version":""})");

  ASSERT_TRUE(install(lar::RuntimeComponent::Llm, build("llama-server", "build-one"), "0.4.0-dev"));
  auto found = larp::installed_runtime(root.path(), lar::RuntimeComponent::Llm, host);
  ASSERT_TRUE(found) << found.error().message;
  // JSON objects compare by content, so the order of the keys written here does not matter.
  const nlohmann::json expected = {{"backend", "cpu"},
                                   {"component", "llm"},
                                   {"executablePath", found->executable},
                                   {"installed", true},
                                   {"version", "0.4.0-dev"}};
  EXPECT_EQ(larp::runtime_status_json(*found), expected);
  // The closing quote is part of the search text; without it the key "executablePath" would match
  // as well.
  EXPECT_EQ(larp::runtime_status_json(*found).dump().find("\"executable\""), std::string::npos);
}

TEST_F(LocalBuildTest, ANewBuildReplacesTheOldOneAndLeavesNothingOfIt) {
  // Both installs use the default version, so the differing paths expected below cannot come from
  // the version.
  auto first = install(lar::RuntimeComponent::Asr, build("whisper-server", "build-one"));
  ASSERT_TRUE(first) << first.error().message;
  auto second = install(lar::RuntimeComponent::Asr, build("whisper-server", "build-two"));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(first->executable, second->executable);
  EXPECT_FALSE(fs::exists(first->executable));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(larp::component_dir(root.path(), lar::RuntimeComponent::Asr)))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 2u);  // the install folder and current.json, no staging left
}

TEST_F(LocalBuildTest, AnythingButTheComponentsServerIsRefusedBeforeAnythingIsWritten) {
  struct Case {
    lar::RuntimeComponent component;
    fs::path exe;
    std::string version;
  };
  const std::vector<Case> cases = {
      {lar::RuntimeComponent::Asr, build("llama-server", "wrong-name"), "1"},  // another component's server
      {lar::RuntimeComponent::Llm, builds.path() / "missing" / "llama-server", "1"},
      {lar::RuntimeComponent::Llm, build("llama-server", "no-version"), " "},
  };
  for (const auto& c : cases) {
    auto r = install(c.component, c.exe, c.version);
    EXPECT_FALSE(r) << c.exe;
  }
  // The cases share one root, so this single check after the loop covers them all: a refused
  // install must not even create the top folder.
  EXPECT_FALSE(fs::exists(root.path() / "local-ai-runtimes"));
}

}  // namespace

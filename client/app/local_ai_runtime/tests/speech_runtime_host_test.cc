/*
 * Checks how the speech server's program is found and which backend the user's settings ask for.
 * The lookup reads current.json in the component folder, joins the install folder and the
 * package's executable path, and gives one of three answers: a path, an empty optional for "not
 * installed", or an error. The tests lay out these folders by hand, some below a temporary folder
 * and one below the model storage root that the program's own host reads.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/fs.h"
#include "local_ai_models/storage.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "testing/model_storage_root.h"
#include "testing/temp_dir.h"

namespace lar = local_ai_runtime;
namespace fs = std::filesystem;

namespace {

lar::HostPlatform linux_host() { return lar::HostPlatform{"linux", "x86_64", {"cpu"}, "auto"}; }

// The executable path is relative to the install folder: with "v1" under asr it becomes
// asr/v1/bin/whisper-server. The backend "cpu" matches the one linux_host() offers.
lar::RuntimePackage asr_package(std::string platform) {
  lar::RuntimePackage p;
  p.component = lar::RuntimeComponent::Asr;
  p.platform = std::move(platform);
  p.arch = "x86_64";
  p.backend = "cpu";
  p.version = "1.0";
  p.archive = "asr.zip";
  p.sha256 = std::string(64, 'a');
  p.size_bytes = 1;
  p.executable = "bin/whisper-server";
  return p;
}

// The program's host reads the runtime below the model storage root: whatever keeps the program
// from being there reads as "not installed", which the speech server and the batch checks name.
TEST(SpeechRuntimeHost, TheProgramsLookupSaysNotInstalledUnlessTheProgramIsThere) {
  const fs::path component = vtest::model_storage_root() / "local-ai-runtimes" / "asr";
  struct Case {
    const char* name;
    bool record;
    const char* backend;
    bool program;
    bool installed;
  };
  // Each of the first three rows breaks one condition or more, and the last meets them all. Its
  // "CPU" also shows that the package's backend is compared without regard to case.
  const Case cases[] = {
      {"nothing installed", false, "cpu", false, false},
      {"the program is gone", true, "cpu", false, false},
      {"built for another backend", true, "vulkan", true, false},
      {"installed", true, "CPU", true, true},
  };
  for (const auto& c : cases) {
    // The host takes no path, so the cases share one real folder; it is emptied before each case
    // so that no record or program carries over.
    fs::remove_all(component);
    fs::create_directories(component / "v1" / "bin");
    if (c.program) std::ofstream(component / "v1" / "bin" / "whisper-server") << "program";
    if (c.record) {
      auto package = asr_package("linux");
      package.backend = c.backend;
      ASSERT_TRUE(lar::write_current_runtime(component, {package, "v1"}));
    }
    auto exe = lar::ProgramSpeechRuntimeHost().runtime_executable();
    // The outer result tells whether the lookup worked and the inner optional whether a runtime is
    // installed, so the two are checked apart.
    ASSERT_TRUE(exe) << c.name << ": " << exe.error().message;
    ASSERT_EQ(exe->has_value(), c.installed) << c.name;
    if (c.installed) {
      EXPECT_EQ((*exe)->path, component / "v1" / "bin" / "whisper-server");
    }
  }
  // A record that does not read is an error, not "not installed".
  std::ofstream(component / "current.json", std::ios::trunc) << "{not json";
  // The last case left the program in place, so the unreadable record is the only thing that can
  // fail here.
  auto invalid = lar::ProgramSpeechRuntimeHost().runtime_executable();
  ASSERT_FALSE(invalid);
  EXPECT_TRUE(invalid.error().message.starts_with("Invalid installed Local AI runtime metadata: "));
  fs::remove_all(component);
}

TEST(SpeechRuntimeHost, AnInstalledRuntimeNamesItsExecutable) {
  vtest::TempDir dir;
  const fs::path runtimes = dir.path() / "local-ai-runtimes";
  fs::create_directories(runtimes / "asr" / "v1" / "bin");
  std::ofstream(runtimes / "asr" / "v1" / "bin" / "whisper-server") << "program";
  lar::InstalledRuntime installed{asr_package("linux"), "v1"};
  ASSERT_TRUE(lar::write_current_runtime(runtimes / "asr", installed));
  auto exe = lar::installed_speech_executable(dir.path(), linux_host());
  ASSERT_TRUE(exe) << exe.error().message;
  ASSERT_TRUE(exe->has_value());
  EXPECT_EQ((*exe)->path, runtimes / "asr" / "v1" / "bin" / "whisper-server");
  EXPECT_EQ((*exe)->runtimes_dir, runtimes);

  // A link anywhere below the install folder is refused.
  fs::remove_all(runtimes / "asr" / "v1" / "bin");
  fs::create_directories(dir.path() / "elsewhere");
  std::ofstream(dir.path() / "elsewhere" / "whisper-server") << "program";
  // The linked folder holds a file of the right name, so the path still resolves to a program. The
  // refusal can therefore come only from the link, and it is an error, not an empty answer.
  fs::create_directory_symlink(dir.path() / "elsewhere", runtimes / "asr" / "v1" / "bin");
  auto linked = lar::installed_speech_executable(dir.path(), linux_host());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message.starts_with("Installed whisper-server not found: "));
}

// The record holds the package and its folder only; a digest an older install stored beside them
// still reads, finds the program even when it no longer matches, and is gone after the next store.
TEST(SpeechRuntimeHost, TheRecordHoldsPackageAndFolderAndAnOlderDigestIsDropped) {
  vtest::TempDir dir;
  const fs::path runtimes = dir.path() / "local-ai-runtimes";
  fs::create_directories(runtimes / "asr" / "v1" / "bin");
  std::ofstream(runtimes / "asr" / "v1" / "bin" / "whisper-server") << "program";
  // The JSON is written by hand because write_current_runtime stores no digest member.
  ASSERT_TRUE(core::fs::atomic_replace(runtimes / "asr" / "current.json",
                                       R"({"package":)" + asr_package("linux").to_pretty_json() +
                                           R"(,"installDir":"v1","executableSha256":")" + std::string(64, '0') + "\"}"));
  auto exe = lar::installed_speech_executable(dir.path(), linux_host());
  ASSERT_TRUE(exe) << exe.error().message;
  ASSERT_TRUE(exe->has_value());
  EXPECT_EQ((*exe)->path, runtimes / "asr" / "v1" / "bin" / "whisper-server");

  auto record = lar::read_current_runtime(runtimes / "asr");
  // Two checks are needed before the double dereference: the read may fail, or succeed and find no
  // record.
  ASSERT_TRUE(record && *record) << (record ? "" : record.error().message);
  ASSERT_TRUE(lar::write_current_runtime(runtimes / "asr", **record));
  const std::string stored = *core::fs::read_file(runtimes / "asr" / "current.json");
  EXPECT_TRUE(stored.starts_with("{\n  \"package\": {\n    \"component\": \"asr\",")) << stored;
  EXPECT_TRUE(stored.ends_with("},\n  \"installDir\": \"v1\"\n}")) << stored;
  // ordered_json keeps the members in file order; plain json would sort "installDir" before
  // "package" and hide a wrong order.
  const auto members = nlohmann::ordered_json::parse(stored);
  std::vector<std::string> keys;
  for (const auto& [key, value] : members.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"package", "installDir"}));
}

TEST(SpeechRuntimeHost, BackendPreferenceComesFromLocalModelsJson) {
  vtest::TempDir dir;
  // With no file in the folder the preference is Auto.
  EXPECT_EQ(lar::read_backend_preference(dir.path()), lar::BackendPreference::Auto);
  // Only the exact lower-case names count: " CPU " and "VULKAN" are neither trimmed nor folded and
  // give Auto, as do a value of the wrong type and a file that does not parse. Each round
  // truncates the file, so no text is left from the one before.
  for (auto [text, pref] : {std::pair{R"({"backend":"cpu"})", lar::BackendPreference::Cpu},
                            {R"({"backend":" CPU "})", lar::BackendPreference::Auto},
                            {R"({"backend":"VULKAN"})", lar::BackendPreference::Auto},
                            {R"({"backend":"vulkan"})", lar::BackendPreference::Vulkan},
                            {R"({"backend":3})", lar::BackendPreference::Auto},
                            {"not json", lar::BackendPreference::Auto}}) {
    std::ofstream(dir.file("local-models.json")) << text;
    EXPECT_EQ(lar::read_backend_preference(dir.path()), pref) << text;
  }
}

// A process that installs for an evaluation reads "auto" whatever the file says. The flag stays
// set for the life of the process, so the check runs in a child of its own.
TEST(SpeechRuntimeHostDeathTest, AnEvaluationInstallProcessPrefersAutoWhateverTheFileSays) {
  // In the threadsafe style the child runs the test binary afresh and repeats this test up to
  // EXPECT_EXIT, so it makes its own folder and file. The parent never sets the flag, and later
  // tests still read their files.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  vtest::TempDir dir;
  std::ofstream(dir.file("local-models.json")) << R"({"backend":"vulkan"})";
  // Proves that the file alone would give Vulkan, so Auto in the child can come only from the
  // flag.
  ASSERT_EQ(lar::read_backend_preference(dir.path()), lar::BackendPreference::Vulkan);
  EXPECT_EXIT(
      {
        local_ai_models::set_evaluation_install();
        std::_Exit(lar::read_backend_preference(dir.path()) == lar::BackendPreference::Auto ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace

#include <gtest/gtest.h>

#include <fstream>

#include "core/digest.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/speech_runtime_host.h"
#include "testing/temp_dir.h"

namespace lar = local_ai_runtime;
namespace fs = std::filesystem;

namespace {

lar::HostPlatform linux_host() { return lar::HostPlatform{"linux", "x86_64", {"cpu"}, "auto"}; }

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

TEST(SpeechRuntimeHost, WithNothingInstalledThisPlatformHasNoPackageToOffer) {
  vtest::TempDir dir;
  auto none = lar::installed_speech_executable(dir.path(), lar::builtin_runtime_packages(), linux_host());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "No release-approved asr runtime package is available for linux/x86_64 with backend preference auto; "
            "existing installed runtimes are retained. An explicit custom runtime endpoint can supply additional "
            "packages");
  // Where a package exists, nothing installed is "not installed".
  auto offered = lar::installed_speech_executable(dir.path(), {asr_package("linux")}, linux_host());
  ASSERT_TRUE(offered);
  EXPECT_FALSE(offered->has_value());
}

TEST(SpeechRuntimeHost, AnInstalledRuntimeNamesItsExecutableAndRecordedDigest) {
  vtest::TempDir dir;
  const fs::path runtimes = dir.path() / "local-ai-runtimes";
  fs::create_directories(runtimes / "asr" / "v1" / "bin");
  std::ofstream(runtimes / "asr" / "v1" / "bin" / "whisper-server") << "program";
  lar::InstalledRuntime installed{asr_package("linux"), "v1", core::sha256_hex("program")};
  ASSERT_TRUE(lar::write_current_runtime(runtimes / "asr", installed));
  auto exe = lar::installed_speech_executable(dir.path(), lar::builtin_runtime_packages(), linux_host());
  ASSERT_TRUE(exe) << exe.error().message;
  ASSERT_TRUE(exe->has_value());
  EXPECT_EQ((*exe)->path, runtimes / "asr" / "v1" / "bin" / "whisper-server");
  EXPECT_EQ((*exe)->recorded_sha256, core::sha256_hex("program"));
  EXPECT_EQ((*exe)->runtimes_dir, runtimes);

  // A link anywhere below the install folder is refused.
  fs::remove_all(runtimes / "asr" / "v1" / "bin");
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", runtimes / "asr" / "v1" / "bin");
  auto linked = lar::installed_speech_executable(dir.path(), lar::builtin_runtime_packages(), linux_host());
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message.starts_with("Installed whisper-server not found: "));
}

TEST(SpeechRuntimeHost, TheRecordWithoutADigestStillReadsAndWritesNoDigest) {
  auto record = lar::InstalledRuntime::from_json(R"({"package":)" + asr_package("linux").to_pretty_json() +
                                                 R"(,"installDir":"v1"})");
  ASSERT_TRUE(record) << record.error().message;
  EXPECT_FALSE(record->executable_sha256);
  EXPECT_EQ(record->to_json().find("executableSha256"), std::string::npos);
}

TEST(SpeechRuntimeHost, BackendPreferenceComesFromLocalModelsJson) {
  vtest::TempDir dir;
  EXPECT_EQ(lar::read_backend_preference(dir.path()), lar::BackendPreference::Auto);
  for (auto [text, pref] : {std::pair{R"({"backend":" CPU "})", lar::BackendPreference::Cpu},
                            {R"({"backend":"vulkan"})", lar::BackendPreference::Vulkan},
                            {R"({"backend":3})", lar::BackendPreference::Auto},
                            {"not json", lar::BackendPreference::Auto}}) {
    std::ofstream(dir.file("local-models.json")) << text;
    EXPECT_EQ(lar::read_backend_preference(dir.path()), pref) << text;
  }
}

}  // namespace

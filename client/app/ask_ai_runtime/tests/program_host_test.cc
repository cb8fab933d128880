/*
 * Checks how ProgramStartHost turns files on disk into answers: the current.json record names the
 * runtime, and local-models.json holds the backend setting. The fixture's install() writes a small
 * program and a record that matches it; tests then change the record, the program or the setting
 * and ask the same host again, so it must notice each change without being rebuilt. An empty
 * optional means no usable runtime, while a broken record or an unsafe path must come back as an
 * error.
 */
#include "ask_ai_runtime/program_host.h"

#include <algorithm>
#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "core/fs.h"
#include "inference_queue/inference_queue.h"
#include "local_ai_runtime/capability_gate.h"
#include "local_ai_runtime/installed_runtime.h"
#include "testing/affinity.h"
#include "testing/temp_dir.h"

namespace ask_ai_runtime {
namespace {

namespace fs = std::filesystem;

class ProgramHost : public ::testing::Test {
 protected:
  // Relies on the order of the members: dir makes the folder, root resolves it, and host gets a
  // callback that reads root when called. The canonical form lets the tests compare paths
  // directly.
  ProgramHost() : root(fs::canonical(dir.path())), host([this]() -> core::Result<fs::path> { return root; }) {}

  fs::path install(const std::string& contents) {
    const fs::path component = root / "local-ai-runtimes" / "llm";
    const fs::path exe = component / "llama-b42-cpu" / "bin" / "llama-server";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << contents;
    local_ai_runtime::InstalledRuntime installed;
    installed.package.component = local_ai_runtime::RuntimeComponent::Llm;
    installed.package.platform = "linux";
    installed.package.arch = "x86_64";
    installed.package.backend = "cpu";
    installed.package.version = "b42";
    installed.package.archive = "llm.zip";
    // No archive with this digest and size exists. Lookups are expected to succeed all the same,
    // so the values only fill the record.
    installed.package.sha256 = std::string(64, 'a');
    installed.package.size_bytes = 1;
    installed.package.executable = "bin/llama-server";
    installed.install_dir = "llama-b42-cpu";
    // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns a path.
    EXPECT_TRUE(local_ai_runtime::write_current_runtime(component, installed));
    return exe;
  }

  vtest::TempDir dir;
  fs::path root;
  ProgramStartHost host;
};

TEST_F(ProgramHost, FindsTheInstalledServerUnderItsBackendSetting) {
  auto none = host.llm_runtime_executable();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(*host.llm_package_version(), "");

  const fs::path exe = install("#!/bin/sh\n");
  auto found = host.llm_runtime_executable();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(**found, exe);
  EXPECT_EQ(*host.llm_package_version(), "b42");

  // Under a backend setting this cpu package was not built for, it is not installed.
  std::ofstream(root / "local-models.json") << R"({"backend":"vulkan"})";
  auto other_backend = host.llm_runtime_executable();
  ASSERT_TRUE(other_backend) << other_backend.error().message;
  EXPECT_FALSE(other_backend->has_value());
  // Opening without app mode truncates, and the temporary stream closes at the end of the
  // statement, so the host reads one complete new setting.
  std::ofstream(root / "local-models.json") << R"({"backend":"cpu"})";
  EXPECT_EQ(**host.llm_runtime_executable(), exe);

  // The program is the one the record names, as it is now.
  std::ofstream(exe, std::ios::app) << "echo changed\n";
  auto changed = host.llm_runtime_executable();
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_EQ(**changed, exe);
}

// A record whose folder or program leaves the component folder is refused with the path's text,
// and a program that is not a regular file is no installed runtime.
TEST_F(ProgramHost, ARecordOutsideItsFolderIsRefusedAndAFolderInPlaceOfTheProgramIsNone) {
  const fs::path component = root / "local-ai-runtimes" / "llm";
  install("#!/bin/sh\n");
  auto installed = local_ai_runtime::read_current_runtime(component);
  ASSERT_TRUE(installed && *installed);
  for (const auto& [folder, program, text] :
       {std::tuple{"..", "bin/llama-server", "Unsafe Local AI runtime path: .."},
        std::tuple{"/usr", "bin/llama-server", "Unsafe Local AI runtime path: /usr"},
        std::tuple{"llama-b42-cpu", "../llama-b42-cpu/bin/llama-server",
                   "Unsafe Local AI runtime path: ../llama-b42-cpu/bin/llama-server"}}) {
    local_ai_runtime::InstalledRuntime changed = **installed;
    // An absolute folder matters because joining a path with "/usr" drops the component folder
    // altogether.
    changed.install_dir = folder;
    // The third program path leads back to the very file install() wrote, yet is refused: the ".."
    // in it is enough, wherever the path ends.
    changed.package.executable = program;
    ASSERT_TRUE(local_ai_runtime::write_current_runtime(component, changed));
    auto refused = host.llm_runtime_executable();
    ASSERT_FALSE(refused) << folder << " " << program;
    EXPECT_EQ(refused.error().message, text);
  }
  // The paths are checked whatever backend the package was built for.
  local_ai_runtime::InstalledRuntime other_backend = **installed;
  other_backend.install_dir = "..";
  other_backend.package.backend = "vulkan";
  ASSERT_TRUE(local_ai_runtime::write_current_runtime(component, other_backend));
  auto unsafe = host.llm_runtime_executable();
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().message, "Unsafe Local AI runtime path: ..");
  local_ai_runtime::InstalledRuntime folder_program = **installed;
  // install() made "bin" as a folder inside the install folder, so the path passes as safe and
  // only the regular-file test turns it down, with an empty result and no error.
  folder_program.package.executable = "bin";
  ASSERT_TRUE(local_ai_runtime::write_current_runtime(component, folder_program));
  auto none = host.llm_runtime_executable();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(none->has_value());
}

// The record holds the package and its folder; a digest an older install stored beside them is
// not consulted.
TEST_F(ProgramHost, ARecordOfPackageAndFolderStartsAndAnOlderDigestIsIgnored) {
  const fs::path exe = install("#!/bin/sh\n");
  const fs::path current = root / "local-ai-runtimes" / "llm" / "current.json";
  std::string text = *core::fs::read_file(current);
  EXPECT_EQ(text.find("executableSha256"), std::string::npos);
  auto found = host.llm_runtime_executable();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(**found, exe);

  // The last brace closes the outermost object, so the digest becomes a top-level member. The
  // leading comma needs a member before it, which the record from install() has.
  text.insert(text.rfind('}'), ",\"executableSha256\":\"" + std::string(64, '0') + "\"");
  ASSERT_TRUE(core::fs::atomic_replace(current, text));
  auto older = host.llm_runtime_executable();
  ASSERT_TRUE(older) << older.error().message;
  EXPECT_EQ(**older, exe);
}

TEST_F(ProgramHost, AnInvalidCurrentRecordIsAnErrorNotAMissingRuntime) {
  // install() is not used here, so the folder must be made first: std::ofstream creates no folders
  // and would fail without a sound.
  fs::create_directories(root / "local-ai-runtimes" / "llm");
  std::ofstream(root / "local-ai-runtimes" / "llm" / "current.json") << "{";
  auto read = host.llm_runtime_executable();
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message.starts_with("Invalid installed Local AI runtime metadata: ")) << read.error().message;
}

TEST_F(ProgramHost, TheBackendSettingGivesTheCandidates) {
  auto automatic = host.backend_candidates(nullptr);
  ASSERT_TRUE(automatic) << automatic.error().message;
  ASSERT_EQ(automatic->size(), 1u);
  EXPECT_EQ((*automatic)[0].name, "platform-default");
  EXPECT_LE((*automatic)[0].context_capacity, 16384u);

  std::ofstream(root / "local-models.json") << R"({"backend":"cpu"})";
  auto cpu = host.backend_candidates(nullptr);
  ASSERT_TRUE(cpu);
  EXPECT_EQ((*cpu)[0].name, "CPU");

  std::ofstream(root / "local-models.json") << R"({"backend":"cuda"})";
  auto cuda = host.backend_candidates(nullptr);
  ASSERT_FALSE(cuda);
  EXPECT_EQ(cuda.error().message, "The selected cuda backend is not supported on this platform; fallback is disabled");

  core::CancelFlag cancelled;
  cancelled.cancel();
  // The setting goes back to auto first; with cuda still in place the call could fail with the
  // backend's message instead of the cancel text.
  std::ofstream(root / "local-models.json") << R"({"backend":"auto"})";
  EXPECT_EQ(host.backend_candidates(&cancelled).error().message, kCancelled);
}

std::string threads_of(const BackendCandidate& candidate) {
  const auto& args = candidate.extra_arguments;
  const auto it = std::find(args.begin(), args.end(), "--threads");
  // The value is the argument after the flag: "--threads", "4" gives "4". A missing flag, or one
  // with nothing after it, gives an empty text, which equals no number, so the comparison fails
  // instead of reading past the end.
  return it != args.end() && it + 1 != args.end() ? *(it + 1) : "";
}

TEST_F(ProgramHost, TheServerComputesOnTheProcessorsThisProcessMayUseAlsoBesideALiveSession) {
  const vtest::ScopedAffinity confined(4);
  ASSERT_TRUE(confined.ok());
  auto alone = host.backend_candidates(nullptr);
  ASSERT_TRUE(alone) << alone.error().message;
  // The expected count follows what was granted, not the 4 asked for, with a floor of two: 4
  // granted gives "4", 1 granted gives "2".
  EXPECT_EQ(threads_of((*alone)[0]), std::to_string(std::max(2u, confined.granted())));

  inference_queue::LIVE_SESSIONS.fetch_add(1);
  auto beside_live = host.backend_candidates(nullptr);
  // The counter outlives this test, so it is taken back before the ASSERT below, which leaves the
  // test on failure and would keep the session counted for later tests.
  inference_queue::LIVE_SESSIONS.fetch_sub(1);
  ASSERT_TRUE(beside_live) << beside_live.error().message;
  // The profile's thread count: only the speech server gives way to the other one.
  EXPECT_EQ(threads_of((*beside_live)[0]), std::to_string(std::max(2u, confined.granted())));
  // Asked under the same confinement, the profile must report the same number that the server is
  // given.
  EXPECT_EQ(threads_of((*beside_live)[0]), std::to_string(local_ai_runtime::check_gpu_memory(std::nullopt).cpu_threads));
}

}  // namespace
}  // namespace ask_ai_runtime

/*
 * Checks how the runtime package is chosen for a host, where its folder lies, and how a receipt on
 * disk is verified against the package and the files it names. The fixture builds a small runtime
 * folder in a temporary directory and keeps the receipt as JSON in memory; a test edits that JSON,
 * saves it, verifies again and compares the exact error text. The expectations are those of a
 * Linux x86_64 host. Verification remembers files it has already hashed, so the order of verify
 * calls within a test matters.
 */
#include "ask_ai_experimental_runtime/runtime.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/digest.h"
#include "testing/temp_dir.h"

namespace ask_ai_experimental_runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using local_ai_runtime::BackendPreference;

// The receipt's package has to match this object, and a different `bytes` alone is enough to
// refuse it. `executable` is relative to the runtime folder and leads to the path a successful
// verification returns.
const json kPackage = {{"platform", "linux-x86_64"}, {"backend", "cpu"},  {"archive", "https://example.invalid/a.tar.gz"},
                       {"bytes", 10},                {"sha256", "00"},    {"executable", "llama/llama-server"}};

// The stream is a temporary that dies at the end of the statement, so the bytes are flushed and
// the file is closed before a caller reads it back. Existing content is replaced.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A runtime folder with two files and a receipt naming them.
class Receipt : public ::testing::Test {
 public:
  // The digests are computed from the same literals that are written, so a test starts with a
  // receipt that matches its files.
  Receipt() {
    dir = runtime_dir_under(root.path(), kPackage);
    write(dir / "llama" / "llama-server", "#!/bin/sh\n");
    write(dir / "llama" / "libggml.so", "library");
    receipt = {{"files", json::array({{{"path", "llama/llama-server"}, {"sha256", core::sha256_hex("#!/bin/sh\n")}},
                                      {{"path", "llama/libggml.so"}, {"sha256", core::sha256_hex("library")}}})},
               {"package", kPackage}};
    save();
  }
  // Edits to `receipt` reach verification only through here, since it reads the file in `dir` and
  // not this member.
  void save() { write(dir / "receipt.json", receipt.dump()); }
  core::Result<fs::path> verify(const local_ai_models::ContinueCheck& check = local_ai_models::always_continue) {
    return verify_receipt(kPackage, dir, check);
  }
  // Success becomes the word "verified", so a fault that goes unnoticed fails the text comparison
  // instead of reading an error that is not there.
  std::string error() {
    auto r = verify();
    return r ? std::string("verified") : r.error().message;
  }

  vtest::TempDir root;
  fs::path dir;
  json receipt;
};

TEST(HostPackage, TheHostsPackageIsChosenAndPreferencesRefuseTheOthers) {
  const std::string manifest =
      json{{"version", "b11577"},
           {"packages", json::array({{{"platform", "linux-x86_64"}, {"backend", "vulkan"}}, kPackage})}}
          .dump();
  // The Vulkan entry stands first in the manifest, yet Auto takes the CPU one, and an explicit
  // Vulkan is refused although an entry for this platform exists. `value_or(json())` turns a
  // failure into null, which cannot equal the package.
  EXPECT_EQ(host_package(manifest, BackendPreference::Cpu).value_or(json()), kPackage);
  EXPECT_EQ(host_package(manifest, BackendPreference::Auto).value_or(json()), kPackage);
  EXPECT_EQ(host_package(manifest, BackendPreference::Vulkan).error().message,
            "Vulkan is unavailable for this experimental linux runtime");
  EXPECT_EQ(host_package(manifest, BackendPreference::Cuda).error().message,
            "Experimental multimodal runtime supports CPU or Vulkan on Windows. Choose one in Settings.");
  // On Linux the pinned package is the server built here from the pinned engine source.
  auto pinned = host_package(pinned_manifest(), BackendPreference::Auto);
  ASSERT_TRUE(pinned) << pinned.error().message;
  EXPECT_EQ((*pinned)["platform"], "linux-x86_64");
  EXPECT_EQ((*pinned)["backend"], "cpu");
  EXPECT_EQ((*pinned)["executable"], "llama-server");
  EXPECT_TRUE((*pinned)["archive"].get<std::string>().starts_with("source:sha512-"));
  // A cut-off manifest has to come back as an error value, not as a parse exception.
  EXPECT_FALSE(host_package("{", BackendPreference::Auto));
}

// Before start-up sets the storage root there is no setting to read: the choice runs as auto,
// in a process of its own since the root, once set, stays.
TEST(HostPackageDeathTest, WithoutAStorageRootThePreferenceIsAuto) {
  // The threadsafe style starts the test binary afresh for the child, so a root set by an earlier
  // test in this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code, 0 for a match; `_Exit` ends it without running static
  // destructors or exit handlers.
  EXPECT_EXIT(
      {
        auto chosen = runtime_manifest();
        const bool as_auto = chosen && *chosen == host_package(pinned_manifest(), BackendPreference::Auto).value_or(json());
        std::_Exit(as_auto ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostPackage, RuntimeFolderAndArchivePaths) {
  EXPECT_EQ(runtime_dir_under("/r", kPackage), fs::path("/r/ask-ai-experimental-runtime/b11577-cbe28bb3c/linux-x86_64-cpu"));
  // A platform that is not text and a missing backend both count as empty, which leaves only the
  // dash that joins them.
  EXPECT_EQ(runtime_dir_under("/r", json{{"platform", 3}}), fs::path("/r/ask-ai-experimental-runtime/b11577-cbe28bb3c/-"));
  // Paths compare element by element, so the inner `.` has to be gone and the final slash kept. A
  // leading `./` is refused below, though an inner one is dropped.
  EXPECT_EQ(checked_archive_path("a/./b//c/").value_or(""), fs::path("a/b/c/"));
  for (const char* bad : {"", "/etc/passwd", "../x", "a/../../x", "./a"}) {
    auto r = checked_archive_path(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Unsafe experimental runtime archive path");
  }
}

TEST_F(Receipt, AMatchingReceiptVerifiesAndUnchangedFilesAreNotHashedAgain) {
  // This pass hashes both files and leaves the result remembered, which the count of two further
  // down relies on.
  auto first = verify();
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, dir / "llama" / "llama-server");
  // The same package with its keys in another order still matches.
  json reordered = json::object();
  for (auto it = kPackage.rbegin(); it != kPackage.rend(); ++it) reordered[it.key()] = *it;
  receipt["package"] = reordered;
  save();
  // Unchanged files are not hashed again: a check that stops every hash would be noticed.
  int calls = 0;
  auto counting = [&]() -> core::Status {
    ++calls;
    return {};
  };
  ASSERT_TRUE(verify(counting));
  EXPECT_EQ(calls, 2);  // once per entry, no hashing

  // A touched file (same bytes, new time) is hashed again and still verifies.
  const auto later = fs::last_write_time(dir / "llama" / "libggml.so") + std::chrono::seconds(5);
  fs::last_write_time(dir / "llama" / "libggml.so", later);
  calls = 0;
  ASSERT_TRUE(verify(counting));
  EXPECT_GT(calls, 2);
}

TEST_F(Receipt, EachFaultHasItsText) {
  struct Case {
    const char* what;
    std::function<void(Receipt&)> change;
    std::string error;
  };
  // Each case damages one thing, in the folder or in the saved receipt, and the loop repairs it
  // afterwards, so the next case starts from a receipt that matches its files.
  const std::vector<Case> cases = {
      {"no receipt", [](Receipt& r) { fs::remove(r.dir / "receipt.json"); },
       "Prepare experimental multimodal files in Settings"},
      {"another package", [](Receipt& r) { r.receipt["package"]["bytes"] = 11; r.save(); },
       "Experimental runtime receipt does not match this release; prepare it again"},
      {"files absent", [](Receipt& r) { r.receipt.erase("files"); r.save(); }, "Experimental runtime receipt is incomplete"},
      {"files empty", [](Receipt& r) { r.receipt["files"] = json::array(); r.save(); },
       "Experimental runtime files are missing"},
      {"path not a text", [](Receipt& r) { r.receipt["files"][0]["path"] = 1; r.save(); }, "Invalid runtime receipt"},
      {"unsafe path", [](Receipt& r) { r.receipt["files"][0]["path"] = "../x"; r.save(); },
       "Unsafe experimental runtime archive path"},
      {"upper-case digest",
       [](Receipt& r) {
         // Digests are compared as lower-case text, so the right hash written in capitals is
         // refused.
         std::string d = r.receipt["files"][1]["sha256"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         r.receipt["files"][1]["sha256"] = d;
         r.save();
       },
       "Experimental runtime verification failed; prepare it again"},
      {"link to an identical file",
       [](Receipt& r) {
         // The link's target holds the right bytes, which leaves the link itself as the only
         // reason to refuse.
         write(r.root.path() / "copy", "library");
         fs::remove(r.dir / "llama" / "libggml.so");
         fs::create_symlink(r.root.path() / "copy", r.dir / "llama" / "libggml.so");
       },
       "Experimental runtime file is not a regular file"},
      {"missing file", [](Receipt& r) { fs::remove(r.dir / "llama" / "libggml.so"); },
       "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Receipt& self = *this;
    const json saved = receipt;
    c.change(self);
    EXPECT_EQ(error(), c.error);
    receipt = saved;
    save();
    write(dir / "llama" / "libggml.so", "library");
    // Writing follows a link, so after the link case the write above went into `copy`. The link
    // has to go first for the next write to create a regular file.
    if (fs::is_symlink(dir / "llama" / "libggml.so")) fs::remove(dir / "llama" / "libggml.so");
    write(dir / "llama" / "libggml.so", "library");
  }
  // The program itself must be there.
  fs::remove(dir / "llama" / "llama-server");
  // Entry 0 names the program. With it off the list, the file still listed passes and the separate
  // look for the package's `executable` is what fails.
  receipt["files"].erase(0);
  save();
  EXPECT_EQ(error(), "Experimental runtime executable is missing");
}

TEST_F(Receipt, AStopEndsTheVerificationWithTheChecksText) {
  // The program's own package: the first check passes, the second stops before the first entry.
  receipt["package"] = *host_package(pinned_manifest(), BackendPreference::Auto);
  save();
  int calls = 0;
  auto r = verify_runtime_receipt_under(root.path(), [&]() -> core::Status {
    if (++calls == 1) return {};
    return core::fail("stopped");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "stopped");
  EXPECT_EQ(calls, 2);
  receipt["package"] = kPackage;
  save();
  // Here the very first call refuses, and its text has to come through unchanged as well.
  calls = 0;
  auto stopped = verify([&]() -> core::Status {
    if (++calls == 1) return core::fail("stopped");
    return {};
  });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "stopped");
}

}  // namespace
}  // namespace ask_ai_experimental_runtime

/*
 * Checks how the record of the installed runtime is turned into JSON and back, and how it is
 * stored as current.json in a folder. The first tests work on text alone: sample() is written and
 * compared with kGoldenCurrent, which is then read and written again, and malformed texts must
 * give exact messages. The CurrentRuntimeFile tests go through write_current_runtime and
 * read_current_runtime on a temporary folder. They tell three outcomes apart: a record, nothing
 * installed, and an error. The faulted stores must leave the earlier record readable.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "core/fault.h"
#include "core/fs.h"
#include "local_ai_runtime/installed_runtime.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace lar = local_ai_runtime;

namespace {

// The same digits stand in kGoldenCurrent, so a change here needs the same change there.
constexpr std::string_view kSha = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

lar::InstalledRuntime sample() {
  lar::InstalledRuntime r;
  r.package.component = lar::RuntimeComponent::Llm;
  r.package.platform = "linux";
  r.package.arch = "x86_64";
  r.package.backend = "cpu";
  r.package.version = "1.0.0";
  r.package.archive = "https://mirror.example/local-ai-runtime/linux-x86_64/llm-linux-x86_64-cpu-1.0.0.zip";
  r.package.sha256 = std::string(kSha);
  r.package.size_bytes = 7'393'187;
  r.package.executable = "bin/llama-server";
  // The group is left unset, which is why the golden text has "group": null for this source.
  r.package.sources.push_back({.id = "mirror", .url = "https://mirror.example/llm.zip"});
  r.install_dir = "llm-1.0.0-cpu";
  return r;
}

// current.json as the file must look, byte for byte.
const std::string kGoldenCurrent = R"({
  "package": {
    "component": "llm",
    "platform": "linux",
    "arch": "x86_64",
    "backend": "cpu",
    "version": "1.0.0",
    "archive": "https://mirror.example/local-ai-runtime/linux-x86_64/llm-linux-x86_64-cpu-1.0.0.zip",
    "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
    "sizeBytes": 7393187,
    "executable": "bin/llama-server",
    "sources": [
      {
        "id": "mirror",
        "url": "https://mirror.example/llm.zip",
        "group": null
      }
    ]
  },
  "installDir": "llm-1.0.0-cpu"
})";

// A compact package without "sources", 163 characters long. The columns expected in ErrorTexts
// depend on that length: {"package": takes 11 characters, the package 163 and the closing brace 1,
// which gives column 175 for the missing installDir.
std::string package_text() {
  return R"({"component":"asr","platform":"linux","arch":"x86_64","backend":"cpu","version":"1.0.0","archive":"a.zip",)"
         R"("sha256":"x","sizeBytes":1,"executable":"whisper-server"})";
}

constexpr auto read_error = vtest::read_error<lar::InstalledRuntime>;

TEST(InstalledRuntimeRecord, PrettyLayoutMatchesCurrentJson) {
  EXPECT_EQ(sample().to_json(), kGoldenCurrent);
  // Reading the golden text and writing it again must give the same bytes, so no member is lost or
  // reordered on the way through.
  auto back = lar::InstalledRuntime::from_json(kGoldenCurrent);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->to_json(), kGoldenCurrent);
}

TEST(InstalledRuntimeRecord, ExtraMembersAreDroppedAndEmptySourcesWrittenAsEmptyArray) {
  // The unknown member holds a nested object and array, so the reader has to skip a whole value to
  // reach the package behind it.
  auto r = lar::InstalledRuntime::from_json(R"({"installDir":"d","later":{"x":[1]},"package":)" + package_text() + "}");
  ASSERT_TRUE(r) << r.error().message;
  const std::string text = r->to_json();
  EXPECT_EQ(text.find("later"), std::string::npos);
  // The two spaces before the brace pin the indentation of the nested package, and the empty array
  // must stay on one line.
  EXPECT_NE(text.find("\"sources\": []\n  },\n"), std::string::npos);
  // The input has installDir first, yet it is written last: the output order is fixed and doesn't
  // follow the input.
  EXPECT_TRUE(text.ends_with("},\n  \"installDir\": \"d\"\n}")) << text;
}

TEST(InstalledRuntimeRecord, ErrorTexts) {
  // Columns count from 1 and point at the last character read. {"installDir":"d"} is 18 characters
  // long, so a missing package is noticed at its closing brace, column 18. A duplicate is reported
  // at the end of the second key, column 30, before its value is read. A wrong top-level type
  // gives column 0.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"installDir":"d"})", "missing field `package` at line 1 column 18"},
      {R"({"package":)" + package_text() + "}", "missing field `installDir` at line 1 column 175"},
      {R"({"installDir":null,"package":)" + package_text() + "}", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"installDir":"a","installDir":"b"})", "duplicate field `installDir` at line 1 column 30"},
      {R"({"package":{"component":"vad"}})", "unknown variant `vad`, expected `asr` or `llm` at line 1 column 29"},
      {R"({"package":{"component":"asr","sizeBytes":-5}})", "invalid value: integer `-5`, expected u64 at line 1 column 44"},
      {R"({"package":null})", "invalid type: null, expected struct RuntimePackage at line 1 column 15"},
      {R"({"installDir":"d","package":)" + package_text() + "}}", "trailing characters at line 1 column 193"},
      {"[]", "invalid type: sequence, expected struct InstalledRuntime at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

class CurrentRuntimeFile : public ::testing::Test {
 protected:
  // Fault points are process-wide state as far as the tests are concerned, so they are cleared
  // here even when an assertion ends a test early.
  void TearDown() override { core::fault::disarm_all(); }
  std::filesystem::path current() const { return dir_.file("current.json"); }
  // Counts the direct entries of the folder, so a temporary file left beside current.json raises
  // the result above 1.
  size_t files_in_dir() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++n;
    return n;
  }
  // The test framework builds a new fixture object for each test, so no test sees a record stored
  // by another.
  vtest::TempDir dir_;
};

TEST_F(CurrentRuntimeFile, NothingInstalledWithoutARegularFile) {
  // The result has two layers: the outer one tells whether reading worked, the inner optional
  // whether a record exists. A missing file is a success with an empty optional.
  auto none = lar::read_current_runtime(dir_.path());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
  // A folder with the record's name also counts as nothing installed when reading, while storing
  // over it is an error, as the last test shows.
  std::filesystem::create_directory(current());
  none = lar::read_current_runtime(dir_.path());
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);
}

TEST_F(CurrentRuntimeFile, StoresAndReadsTheRecord) {
  ASSERT_TRUE(lar::write_current_runtime(dir_.path(), sample()));
  EXPECT_EQ(core::fs::read_file(current()).value(), kGoldenCurrent);
  auto back = lar::read_current_runtime(dir_.path());
  // Both layers must be checked before the double dereference below.
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->install_dir, "llm-1.0.0-cpu");
  EXPECT_EQ(files_in_dir(), 1u);
}

TEST_F(CurrentRuntimeFile, MalformedRecordIsInvalidMetadataNotNothingInstalled) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{not json", "Invalid installed Local AI runtime metadata: key must be a string at line 1 column 2"},
      {R"({"installDir":null})", "Invalid installed Local AI runtime metadata: invalid type: null, expected a string at line 1 column 18"},
  };
  for (const auto& c : cases) {
    // Replaces the file directly, going round write_current_runtime, which could not produce such
    // text from a record.
    ASSERT_TRUE(core::fs::atomic_replace(current(), c.text));
    auto r = lar::read_current_runtime(dir_.path());
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.error);
  }
}

// Storing used to remove the old record before the rename, so a failure (or a crash) in between
// left no current.json at all.
TEST_F(CurrentRuntimeFile, FailedStoreKeepsThePreviousRecord) {
  ASSERT_TRUE(lar::write_current_runtime(dir_.path(), sample()));
  lar::InstalledRuntime next = sample();
  // Only the folder name differs from the stored record, so reading it back shows which of the two
  // is on disk: 1.0.0 is the old one, 1.0.1 the new one.
  next.install_dir = "llm-1.0.1-cpu";
  // One round for each step of the replacement: writing, syncing and renaming. The old record
  // stays in place through all rounds, since none of them may succeed.
  for (const char* point : {"atomic_replace.write", "atomic_replace.fsync", "atomic_replace.rename"}) {
    core::fault::Scoped f(point, EACCES);
    auto st = lar::write_current_runtime(dir_.path(), next);
    ASSERT_FALSE(st) << point;
    EXPECT_EQ(st.error().message, "Permission denied (os error 13)");
    EXPECT_EQ(core::fault::hits(point), 1) << "no retries for this file";
    EXPECT_EQ(lar::read_current_runtime(dir_.path()).value().value().install_dir, "llm-1.0.0-cpu") << point;
    // The failed attempt must also remove its own temporary file.
    EXPECT_EQ(files_in_dir(), 1u) << point;
  }
}

TEST_F(CurrentRuntimeFile, StaleTemporaryFileDoesNotBlockTheStore) {
  ASSERT_TRUE(core::fs::atomic_replace(dir_.file("current.json.tmp"), "left by a crash"));
  ASSERT_TRUE(lar::write_current_runtime(dir_.path(), sample()));
  EXPECT_EQ(core::fs::read_file(current()).value(), kGoldenCurrent);
  // The leftover is gone afterwards, so it can't pile up or be taken for a record.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("current.json.tmp")));
}

TEST_F(CurrentRuntimeFile, FolderInPlaceOfTheRecordFailsWithTheSystemText) {
  std::filesystem::create_directory(current());
  auto st = lar::write_current_runtime(dir_.path(), sample());
  ASSERT_FALSE(st);
  // On Linux, renaming a file over a folder fails with EISDIR, number 21, and that text must reach
  // the caller unchanged.
  EXPECT_EQ(st.error().message, "Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(current()));
}

}  // namespace

/*
 * Checks the consent record as text first, with the exact error messages, and then as a file in a
 * temporary directory. The file tests cover every state, the size limit, links and a pipe, and
 * saving while each step of the atomic replacement fails in turn.
 */
#include "analytics_consent/consent_record.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "core/fault.h"
#include "core/fs.h"
#include "testing/record_errors.h"
#include "testing/temp_dir.h"

namespace analytics {
namespace {

namespace fs = std::filesystem;

constexpr auto read_error = vtest::read_error<Consent>;

TEST(ConsentRecord, ReadsAndWritesCompactly) {
  // Whitespace around the object and another member order are accepted when reading; writing
  // always gives the compact form with the version first.
  auto c = Consent::from_json(" {\"enabled\":true,\"policy_version\":1}\r\n\t ");
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_TRUE(c->enabled);
  EXPECT_EQ(c->to_json(), R"({"policy_version":1,"enabled":true})");
  auto v2 = Consent::from_json(R"({"policy_version":2,"enabled":false})");  // read; refused as a file
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->policy_version, 2u);
  EXPECT_EQ(v2->to_json(), R"({"policy_version":1,"enabled":false})");
}

// The messages are compared whole, position included. For the unknown member the column is that of
// the closing quote of `extra`, 42; for a missing one it is the closing brace, 16 in the third
// case.
TEST(ConsentRecord, ReadingErrors) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"policy_version":1,"enabled":true,"extra":1})",
       "unknown field `extra`, expected `policy_version` or `enabled` at line 1 column 42"},
      {R"({"policy_version":1,"enabled":null})", "invalid type: null, expected a boolean at line 1 column 34"},
      {R"({"enabled":true})", "missing field `policy_version` at line 1 column 16"},
      {R"({})", "missing field `policy_version` at line 1 column 2"},
      {R"({"policy_version":1})", "missing field `enabled` at line 1 column 20"},
      {R"({"policy_version":1,"policy_version":1,"enabled":true})", "duplicate field `policy_version` at line 1 column 36"},
      {R"({"policy_version":-1,"enabled":true})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"policy_version":1.0,"enabled":true})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
      {R"({"policy_version":1,"enabled":true}x)", "trailing characters at line 1 column 36"},
      {R"(true)", "invalid type: boolean `true`, expected struct Consent at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

class ConsentFile : public ::testing::Test {
 protected:
  vtest::TempDir dir;
  // Built from `dir`, which therefore has to be declared before it.
  fs::path path = dir.path() / kConsentFileName;
  // Clears any fault still armed, so it cannot reach the next test.
  void TearDown() override { core::fault::disarm_all(); }
  // Replaces the old content, and the temporary stream closes at the end of the statement, so the
  // text is on disk for the next read.
  void write(std::string_view text) { std::ofstream(path, std::ios::binary) << text; }
};

TEST_F(ConsentFile, FileStates) {
  EXPECT_EQ(read_consent(path), ConsentFileState::Missing);
  write(R"({"policy_version":1,"enabled":true})");
  EXPECT_EQ(read_consent(path), ConsentFileState::Enabled);
  write(R"({"policy_version":1,"enabled":false})");
  EXPECT_EQ(read_consent(path), ConsentFileState::Disabled);
  write(R"({"policy_version":2,"enabled":true})");
  EXPECT_EQ(read_consent(path), ConsentFileState::Unusable);
  write("{");
  EXPECT_EQ(read_consent(path), ConsentFileState::Unusable);
}

TEST_F(ConsentFile, OversizedLinkedOrSpecialFilesAreUnusable) {
  std::string valid = R"({"policy_version":1,"enabled":true})";
  // Trailing spaces are valid, so padding changes nothing but the size: 1024 bytes pass, and one
  // byte more is refused for its length alone.
  write(valid + std::string(1024 - valid.size(), ' '));
  EXPECT_EQ(read_consent(path), ConsentFileState::Enabled);
  write(valid + std::string(1025 - valid.size(), ' '));
  EXPECT_EQ(read_consent(path), ConsentFileState::Unusable);

  const fs::path real = dir.path() / "real.json";
  std::ofstream(real) << valid;
  fs::remove(path);
  // The target holds a valid record, so the refusal can come only from the link itself.
  fs::create_symlink(real, path);
  EXPECT_EQ(read_consent(path), ConsentFileState::Unusable);
  fs::remove(path);
  fs::create_symlink(dir.path() / "nowhere", path);  // a dangling link is not "missing"
  EXPECT_EQ(read_consent(path), ConsentFileState::Unusable);
  fs::remove(path);
  // A plain open for reading on a pipe without a writer waits for one, so a careless read would
  // hang here.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);  // must not block the read
  EXPECT_EQ(read_consent(path), ConsentFileState::Unusable);
}

TEST_F(ConsentFile, SaveReplacesAtomicallyAndFailuresKeepThePreviousFile) {
  ASSERT_TRUE(save_consent(path, true));
  EXPECT_EQ(*core::fs::read_file(path), R"({"policy_version":1,"enabled":true})");
  for (const char* point : {"atomic_replace.open", "atomic_replace.write", "atomic_replace.fsync", "atomic_replace.rename"}) {
    // Armed for one round only, so each of the four steps fails by itself.
    core::fault::Scoped fault(point, EIO);
    auto r = save_consent(path, false);
    ASSERT_FALSE(r) << point;
    EXPECT_EQ(r.error().message, "analytics_save_failed");
    EXPECT_EQ(read_consent(path), ConsentFileState::Enabled) << point;
  }
  ASSERT_TRUE(save_consent(path, false));
  EXPECT_EQ(read_consent(path), ConsentFileState::Disabled);
  // Only the consent file is left in the directory: neither the failed saves nor the successful
  // ones leave a temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

}  // namespace
}  // namespace analytics

/*
 * Tests the record that makes an update mandatory, first in memory and then on disk. The in-memory
 * tests check which records are well formed and which apply to the running version, 0.2.1 here.
 * The fixture tests put raw text in the record's file, then go through load_required_state or
 * record_required_state. Their expectations keep apart a missing record, an invalid one and one
 * that cannot be read.
 */
#include "updates/required_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/fs.h"
#include "core/journal.h"
#include "testing/temp_dir.h"
#include "updates/update_service.h"

namespace updates {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

class RequiredStateFiles : public ::testing::Test {
 protected:
  vtest::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "updates";
  fs::path file = dir / kRequiredStateFileName;
  runtime_journal::ScopedCapture journal;

  void SetUp() override { fs::create_directories(dir); }
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before a test reads it.
  void put(const std::string& text) const { std::ofstream(file, std::ios::binary | std::ios::trunc) << text; }
  std::string content() const {
    auto r = core::fs::read_file(file);
    return r ? *r : std::string("<none>");
  }
  // Folds the nested result into one string: a failed load gives its error message, a successful
  // one "state" or, when the optional is empty, "none".
  std::string load_code() const {
    auto r = load_required_state(dir);
    if (!r) return r.error().message;
    return *r ? "state" : "none";
  }
};

TEST(RequiredStateRule, ValidityTable) {
  struct Case {
    RequiredState s;
    bool valid;
  };
  // A lifted record is checked too: the 0.3.0 to 0.2.9 row has required false and still fails on
  // its order. The release id may be absent, but the empty string and 129 characters fail where
  // 128 pass.
  const Case cases[] = {
      {{1, true, "0.2.1", "0.3.0", "r1"}, true},
      {{1, false, "0.2.1", std::nullopt, std::nullopt}, true},
      {{1, true, "0.2.1", std::nullopt, std::nullopt}, false},   // required without a target
      {{2, false, "0.2.1", std::nullopt, std::nullopt}, false},  // schema
      {{1, true, "0.2.1", "0.2.1", std::nullopt}, false},        // source equal to target
      {{1, false, "0.3.0", "0.2.9", std::nullopt}, false},       // target below source
      {{1, true, "0.2", "0.3.0", std::nullopt}, false},
      {{1, true, "0.2.1", "0.3.0", std::string(128, 'a')}, true},
      {{1, true, "0.2.1", "0.3.0", std::string(129, 'a')}, false},
      {{1, true, "0.2.1", "0.3.0", std::string("r/1")}, false},
      {{1, true, "0.2.1", "0.3.0", std::string("")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(required_state_is_valid(c.s), c.valid) << c.s.to_json();
}

// The range is source <= running < target, so 0.2.1 to 0.2.2 applies while a source of 0.2.2 does
// not. A target that is no version, such as "x", gives false.
TEST(RequiredStateRule, AppliesOnlyFromTheSourceUpToBelowTheTarget) {
  EXPECT_TRUE(required_state_applies({1, true, "0.2.1", "0.2.2", std::nullopt}));
  EXPECT_TRUE(required_state_applies({1, true, "0.1.0", "1.0.0", std::nullopt}));
  EXPECT_FALSE(required_state_applies({1, true, "0.2.1", "0.2.1", std::nullopt})) << "target reached";
  EXPECT_FALSE(required_state_applies({1, true, "0.2.2", "0.3.0", std::nullopt})) << "running below the source";
  EXPECT_FALSE(required_state_applies({1, false, "0.2.1", "0.3.0", std::nullopt})) << "lifted";
  EXPECT_FALSE(required_state_applies({1, true, "0.2.1", "x", std::nullopt}));
}

TEST_F(RequiredStateFiles, ReadingRefusesLinksOversizedFilesAndInvalidRecords) {
  EXPECT_EQ(load_code(), "none");
  const std::string valid = R"({"schema_version":1,"required":true,"source_version":"0.2.1","target_version":"0.3.0"})";
  put(valid);
  EXPECT_EQ(load_code(), "state");
  put(R"({"schema_version":1,"required":false,"source_version":"0.2.1","note":"kept out"})");
  EXPECT_EQ(load_code(), "state") << "unknown members are ignored";
  put(R"({"schema_version":1,"required":true,"source_version":"0.2.1"})");
  EXPECT_EQ(load_code(), kRequiredStateInvalid);
  // Exactly 65,536 bytes is read, one more is refused.
  std::string padded = valid;
  // The spaces go in before the closing brace, so the text stays one valid JSON object. The later
  // trailing space is legal JSON as well, which leaves the size as the reason for the refusal.
  padded.insert(padded.size() - 1, std::string(65536 - valid.size(), ' '));
  ASSERT_EQ(padded.size(), 65536u);
  put(padded);
  EXPECT_EQ(load_code(), "state");
  put(padded + " ");
  EXPECT_EQ(load_code(), kRequiredStateInvalid);

  const fs::path target = dir / "real.json";
  std::ofstream(target) << valid;
  // create_symlink throws if the path exists, so the regular file has to go first.
  fs::remove(file);
  fs::create_symlink(target, file);
  EXPECT_EQ(load_code(), kRequiredStateInvalid) << "a link to a valid record";
  fs::remove(file);
  fs::create_directory(file);
  EXPECT_EQ(load_code(), kRequiredStateInvalid);
}

TEST_F(RequiredStateFiles, ForcedOffersAreRecordedAndLiftedKeepingTheirTarget) {
  // The outer result tells whether the call succeeded, the bool inside whether the file was
  // written. No source version is passed; the running one is recorded.
  auto r = record_required_state(dir, true, std::string("0.3.0"), std::string("r1"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(content(),
            R"({"schema_version":1,"required":true,"source_version":"0.2.1","target_version":"0.3.0","release_id":"r1"})");
  r = record_required_state(dir, true, std::string("0.3.0"), std::string("r1"));
  EXPECT_TRUE(r && *r) << "recorded again on every check that reports it";

  // A lift passes no target or release id: both are kept from the stored record and only required
  // changes.
  r = record_required_state(dir, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(content(),
            R"({"schema_version":1,"required":false,"source_version":"0.2.1","target_version":"0.3.0","release_id":"r1"})");
  r = record_required_state(dir, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r) << "a lifted requirement is not written again";

  EXPECT_EQ(record_required_state(dir, true, std::nullopt, std::nullopt).error().message, kRequiredStateInvalid);
  EXPECT_EQ(record_required_state(dir, true, std::string("0.2.1"), std::nullopt).error().message, kRequiredStateInvalid)
      << "an offer of the running version";
  EXPECT_EQ(content(),
            R"({"schema_version":1,"required":false,"source_version":"0.2.1","target_version":"0.3.0","release_id":"r1"})")
      << "failures leave the file as it was";
}

TEST_F(RequiredStateFiles, AnInvalidFileIsReplacedByACheckAndAnUnreadableOneNever) {
  // Required without a target is invalid, so nothing is carried over from this record: the
  // replacement has null for target and release id.
  put(R"({"schema_version":1,"required":true,"source_version":"0.2.1"})");
  auto r = record_required_state(dir, false, std::nullopt, std::nullopt);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(content(),
            R"({"schema_version":1,"required":false,"source_version":"0.2.1","target_version":null,"release_id":null})");
  auto failed = journal.sink().events_named("update_required_state_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].fields["update_error"], kRequiredStateInvalid);
}

TEST_F(RequiredStateFiles, AnUnreadableFileFailsEveryCheckAndStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads a folder without permissions";
  put(R"({"schema_version":1,"required":true,"source_version":"0.2.1","target_version":"0.3.0"})");
  // Without permissions the read itself fails, so the content cannot be judged. Both a lift and a
  // well-formed new requirement then return the unavailable error instead of replacing the file as
  // if it were invalid.
  fs::permissions(file, fs::perms::none);
  EXPECT_EQ(record_required_state(dir, false, std::nullopt, std::nullopt).error().message, kRequiredStateUnavailable);
  EXPECT_EQ(record_required_state(dir, true, std::string("0.4.0"), std::nullopt).error().message,
            kRequiredStateUnavailable);
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace updates

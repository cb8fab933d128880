/*
 * Checks the update records from three sides: which requests and policies are refused and with
 * which message, which JSON words become enum values, and what a published step leaves in the
 * state file and on the output. Request cases start from one valid request and change it, so a
 * refusal can be traced to the change. The publication test lets emit_state write below a
 * temporary folder and compares the stored text.
 */
#include "update_records.h"

#include <gtest/gtest.h>

#include "update_fixture.h"
#include "update_publish.h"
#include "testing/temp_dir.h"

namespace calbrest_update_helper_core {
namespace {

// Passes validation as it stands, so a test that spoils one field sees the message for that field.
// 1.10.0 is newer than 1.9.9 because components are compared as numbers (10 > 9); as text it would
// sort lower. The digest is in capitals, which are accepted.
UpdateRequest valid_request() {
  UpdateRequest r;
  r.current_version = "1.9.9";
  r.target_version = "1.10.0";
  r.download_url = "https://updates.example/v.tar";
  r.sha256 = std::string(64, 'A');
  r.main_pid = 42;
  r.install_path = "/opt/Vesperlyn.app";
  r.executable_path = "/opt/Vesperlyn.app/vesperlyn_app";
  return r;
}

TEST(UpdateRecords, RequestChecksRunInTheirOrder) {
  // `error` is the expected message, or null when the request must pass. The second and third
  // entries carry several faults at once: schema 2 is reported before the silent forced update,
  // and that one before the plain http address.
  struct Case {
    std::function<void(UpdateRequest&)> change;
    const char* error;
  } cases[] = {
      {[](UpdateRequest&) {}, nullptr},
      {[](UpdateRequest& r) { r.schema_version = 2; r.silent = true; r.update_mode = UpdateMode::Force; },
       "unsupported update request schema"},
      {[](UpdateRequest& r) { r.silent = true; r.update_mode = UpdateMode::Force; r.download_url = "http://x"; },
       "forced updates cannot run silently"},
      {[](UpdateRequest& r) { r.download_url = "HTTPS://x/v.tar"; }, "update download URL must use HTTPS"},
      {[](UpdateRequest& r) { r.sha256 = std::string(63, 'a'); }, "invalid update SHA256"},
      {[](UpdateRequest& r) { r.current_version = "1.02.3"; }, "version must use x.y.z numeric semantic version format"},
      {[](UpdateRequest& r) { r.target_version = "18446744073709551616.0.0"; }, "version component is too large"},
      {[](UpdateRequest& r) { r.target_version = "1.9.9"; }, "update target version is not newer than the installed version"},
      {[](UpdateRequest& r) { r.executable_path = " "; }, "installation and executable paths are required"},
      {[](UpdateRequest& r) { r.approval_path = "\u00a0"; }, "update approvalPath cannot be empty"},
      {[](UpdateRequest& r) { r.state_path = ""; }, "update statePath cannot be empty"},
      {[](UpdateRequest& r) { r.main_pid = 0; }, "main process ID must be non-zero"},
  };
  for (const auto& c : cases) {
    auto r = valid_request();
    c.change(r);
    auto v = validate_request(r);
    if (c.error) EXPECT_EQ(v.error().message, c.error);
    else EXPECT_TRUE(v) << v.error().message;
  }
  for (const char* bad : {"1.2", "1.2.3.4", "1..3", " 1.2.3", "1.2.3-rc1", "v1.2.3"})
    EXPECT_FALSE(parse_semver(bad)) << bad;
  // 2^64 - 1 is the largest component that fits; 18446744073709551616 in the cases above is one
  // more and is refused as too large.
  EXPECT_EQ(parse_semver("18446744073709551615.0.0")->major, UINT64_MAX);
}

TEST(UpdateRecords, ArchitectureWordsAreMatchedExactly) {
  for (const auto& [word, expected] : {std::pair{"x64", Architecture::X64}, std::pair{"arm64", Architecture::Arm64}}) {
    auto a = core::json::from_text<Architecture>(std::string("\"") + word + "\"");
    ASSERT_TRUE(a) << word;
    EXPECT_EQ(*a, expected) << word;
  }
  // Aliases, capitals and a trailing space are refused: unlike the trust lookups, this match trims
  // nothing.
  for (const char* other : {"x86_64", "amd64", "X64", "arm64 ", "aarch64"})
    EXPECT_FALSE(core::json::from_text<Architecture>(std::string("\"") + other + "\"")) << other;
  EXPECT_EQ(core::json::enum_name(Architecture::X64), "x64");
}

TEST(UpdateRecords, PolicyChecksAndTrustLookups) {
  auto p = test::policy();
  EXPECT_TRUE(validate_policy(p));
  // In order: too few segments, a capital, an underscore, an empty segment, a segment starting
  // with a digit and one starting with a hyphen.
  for (const char* bad : {"com.calbrest", "com.Calbrest.x", "com.cal_brest.x", "com..x", "com.1x.y", "com.-x.y"}) {
    auto q = p;
    q.app_id = bad;
    EXPECT_EQ(validate_policy(q).error().message, "update policy appId is invalid") << bad;
  }
  auto q = p;
  // One blank name is enough to spoil a list that passed before it was added.
  q.allowed_data_directory_names.push_back(" ");
  EXPECT_EQ(validate_policy(q).error().message, "at least one application data directory name is required");
  for (int emptied : {0, 1}) {
    auto r = p;
    if (emptied == 0) r.windows_organization_serials.clear();
    else r.macos_team_ids.clear();
    EXPECT_EQ(validate_policy(r).error().message, "Windows organization serials and Linux Team IDs are required") << emptied;
  }
  // Lookups trim spaces and tabs around the value asked for but keep its case, so com.Calbrest
  // does not match com.calbrest.
  EXPECT_TRUE(is_trusted_macos_team(p, " CALBREST01 "));
  EXPECT_FALSE(is_trusted_macos_bundle_id(p, "com.Calbrest.vesperlyn"));
  EXPECT_TRUE(is_trusted_macos_bundle_id(p, " com.calbrest.vesperlyn\t"));
  // The unknown key `other` is skipped, and the absent list of bundle identifiers reads as empty
  // instead of failing.
  auto read = core::json::from_text<UpdatePolicy>(
      R"({"appId":"a.b.c","appName":"n","artifactSlug":"s","allowedDataDirectoryNames":["d"],)"
      R"("windowsOrganizationSerials":["1"],"macosTeamIds":["t"],"other":{"x":[1]}})");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_TRUE(read->macos_bundle_ids.empty());
  auto mode = core::json::from_text<UpdateRequest>(R"({"schemaVersion":1,"updateMode":"Force"})");
  EXPECT_NE(mode.error().message.find("unknown variant `Force`, expected `optional` or `force`"), std::string::npos)
      << mode.error().message;
}

TEST(UpdatePublication, StateRecordsAndLinesForEachPhase) {
  vtest::TempDir dir;
  auto r = valid_request();
  // Neither folder exists yet, so the first write has to create both.
  r.state_path = (dir.path() / "new" / "deeper" / "update-state.json").string();
  r.size_bytes = 1000;
  std::string lines;
  LineSink out = [&](std::string_view l) { lines += l; };
  // 1500 of 1000 bytes would give 1.5; progress is capped at 1.0 while receivedBytes keeps the
  // 1500.
  ASSERT_TRUE(emit_state(out, r, UpdatePhase::Verifying, "Verifying platform signing identity", 1500));
  EXPECT_EQ(test::slurp(*r.state_path),
            R"({"state":"verifying","currentVersion":"1.9.9","targetVersion":"1.10.0","receivedBytes":1500,)"
            R"("totalBytes":1000,"progress":1.0,"message":"Verifying platform signing identity","error":null,)"
            R"("releaseNotes":null,"silent":false})");
  EXPECT_EQ(lines, "{\"state\":\"verifying\",\"message\":\"Verifying platform signing identity\"}\n");
  // A single entry shows that the temporary file was renamed into place and not left behind.
  EXPECT_EQ(std::distance(test::fs::directory_iterator(dir.path() / "new" / "deeper"), test::fs::directory_iterator()), 1);
  // Without a size there is nothing to divide by: totalBytes becomes null and progress stays 0.0.
  r.size_bytes.reset();
  ASSERT_TRUE(emit_state(out, r, UpdatePhase::Failed, "Update failed", 0, "update_failed"));
  EXPECT_NE(test::slurp(*r.state_path).find(R"("totalBytes":null,"progress":0.0,"message":"Update failed","error":"update_failed")"),
            std::string::npos);
}

}  // namespace
}  // namespace calbrest_update_helper_core

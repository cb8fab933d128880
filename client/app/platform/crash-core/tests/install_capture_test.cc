/*
 * Checks the capture context's validation and JSON form, then install_capture as a whole. The
 * tests start from one context that passes the checks and change it, so a refusal comes from that
 * change. The install tests work in a temporary spool, with the clock, the process number and the
 * reconcile step passed in through InstallOptions, so names and results are known beforehand.
 * Together they fix the order of an install: check the context, make the folders, reconcile, and
 * leave the session marker once that has succeeded.
 */
#include "install_capture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace calbrest_crash_core {
namespace {

namespace fs = std::filesystem;

// Must itself pass validate_context. If a new check refused one of these values, the table below
// would report that message in place of the expected ones. The upload policy is left at its
// default, which the JSON test expects to be "ask".
CaptureContext valid(const fs::path& spool) {
  CaptureContext c;
  c.app_id = "vesperlyn";
  c.app_version = "0.2.1";
  c.environment = "production";
  c.platform = "linux";
  c.architecture = "x86_64";
  c.spool_directory = spool;
  c.macos_bundle_ids = {"com.calbrest.vesperlyn"};
  return c;
}

std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Some cases break two fields at once and expect the message of the check that runs first: schema
// before app ID, platform before spool directory, spool directory before bundle IDs. Moving a
// check in validate_context changes which message wins.
TEST(CaptureContext, ChecksRunInTheirFixedOrder) {
  const fs::path spool = "/tmp/spool";
  struct Case {
    std::function<void(CaptureContext&)> change;
    const char* message;
  };
  // The lengths sit one past the limits: 129 where 128 passes, 256 where 255 passes. The bytes c2
  // 85 are the UTF-8 form of the control character U+0085, so the control check must look at
  // characters beyond ASCII.
  const Case cases[] = {
      {[](CaptureContext& c) { c.schema_version = 2; c.app_id = ""; }, "unsupported crash capture context schema"},
      {[](CaptureContext& c) { c.platform = "   "; c.spool_directory.clear(); }, "crash capture platform is invalid"},
      {[](CaptureContext& c) { c.app_version = std::string(129, 'v'); }, "crash capture appVersion is invalid"},
      {[](CaptureContext& c) { c.environment = "prod\x7f"; }, "crash capture environment is invalid"},
      {[](CaptureContext& c) { c.architecture = "x86_64\xc2\x85"; }, "crash capture architecture is invalid"},
      {[](CaptureContext& c) { c.spool_directory.clear(); c.macos_bundle_ids = {"\t"}; }, "crash spool directory is required"},
      {[](CaptureContext& c) { c.macos_bundle_ids = {"ok", "with\ttab"}; }, "bundle ID is invalid"},
      {[](CaptureContext& c) { c.macos_bundle_ids = {std::string(256, 'b')}; }, "bundle ID is invalid"},
  };
  for (const auto& k : cases) {
    // A fresh copy for each case, so one case's damage doesn't carry into the next.
    CaptureContext c = valid(spool);
    k.change(c);
    auto st = validate_context(c);
    ASSERT_FALSE(st) << k.message;
    EXPECT_EQ(st.error().message, k.message);
  }
  // The accepted side of the same limits. An empty bundle ID list and an absent installation ID
  // are valid too.
  CaptureContext edge = valid(spool);
  edge.app_version = std::string(128, 'v');
  edge.macos_bundle_ids.clear();
  edge.installation_id.reset();
  EXPECT_TRUE(validate_context(edge));
  edge.macos_bundle_ids = {std::string(255, 'b')};
  EXPECT_TRUE(validate_context(edge));
}

TEST(CaptureContext, JsonFormIsCompactInDeclarationOrderAndReadsBack) {
  CaptureContext c = valid("/data/crashes");
  auto text = encode_context(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"schemaVersion":1,"appId":"vesperlyn","appVersion":"0.2.1","environment":"production",)"
            R"("platform":"linux","architecture":"x86_64","spoolDirectory":"/data/crashes","installationId":null,)"
            R"("macosBundleIds":["com.calbrest.vesperlyn"],"uploadPolicy":"ask"})");
  // The fields come in the reverse of the written order with an unknown one among them: reading
  // goes by name and skips what it doesn't know.
  auto back = decode_context(R"({"uploadPolicy":"always","unknown":1,"macosBundleIds":[],"installationId":"i",)"
                             R"("spoolDirectory":"/s","architecture":"a","platform":"p","environment":"e",)"
                             R"("appVersion":"v","appId":"x","schemaVersion":1})");
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->upload_policy, UploadPolicy::Always);
  EXPECT_EQ(back->installation_id, "i");
  EXPECT_EQ(decode_context(*text).value(), c);

  // The byte ff can't occur in UTF-8, so this path has no JSON string form. Encoding fails instead
  // of storing an altered path that would point elsewhere.
  c.spool_directory = std::string("/data/\xff");
  auto bad = encode_context(c);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
}

// The clock stands at 17 ns and the process number is 42, which gives the name session-17-42 for
// the marker.
TEST(InstallCapture, WritesTheSessionMarkerAfterTheReconcileAndPassesItsReportsOn) {
  vtest::TempDir dir;
  const fs::path spool = dir.path() / "crashes";
  core::ManualClock clock(core::Clock::WallTime(std::chrono::nanoseconds(17)));
  bool marker_seen_by_reconcile = true;
  InstallOptions o;
  o.clock = &clock;
  o.pid = 42;
  o.reconcile = [&](const CaptureContext&) -> core::Result<std::vector<PendingReport>> {
    marker_seen_by_reconcile = fs::exists(spool / "raw" / "session-17-42.session.json");
    PendingReport r;
    // This ID isn't 32 hex digits, yet the install succeeds: the hook's reports are handed on as
    // they come.
    r.manifest.report_id = "r1";
    return std::vector<PendingReport>{r};
  };
  // A stale marker of the same name is replaced.
  fs::create_directories(spool / "raw");
  std::ofstream(spool / "raw" / "session-17-42.session.json") << "old";
  auto session = install_capture(valid(spool), o);
  ASSERT_TRUE(session) << session.error().message;
  EXPECT_EQ(session->session_name, "session-17-42");
  ASSERT_EQ(session->pending_reports.size(), 1u);
  EXPECT_TRUE(marker_seen_by_reconcile) << "the old marker is still there while reconciling";
  const fs::path marker = spool / "raw" / "session-17-42.session.json";
  EXPECT_EQ(read(marker), *encode_context(valid(spool)));
  // The temporary name carries the process number, 42, and must be gone once the marker is in
  // place.
  EXPECT_FALSE(fs::exists(spool / "raw" / "session-17-42.session.tmp-42"));
  EXPECT_TRUE(fs::is_directory(spool / "reports"));
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  // The mask drops the file type bits. Mode 0600 lets the owner alone read and write the marker.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Fails at two points. A bad context is refused before the spool exists; a failed reconcile comes
// after the folders are made, so these stay but hold no marker or temporary file.
TEST(InstallCapture, StopsAtTheFirstFailureAndLeavesNoMarker) {
  vtest::TempDir dir;
  const fs::path spool = dir.path() / "crashes";
  CaptureContext bad = valid(spool);
  bad.schema_version = 2;
  auto refused = install_capture(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "unsupported crash capture context schema");
  EXPECT_FALSE(fs::exists(spool)) << "nothing on disk is touched";

  InstallOptions o;
  o.reconcile = [](const CaptureContext&) -> core::Result<std::vector<PendingReport>> {
    return core::fail("reconcile failed");
  };
  auto failed = install_capture(valid(spool), o);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "reconcile failed");
  EXPECT_TRUE(fs::is_directory(spool / "raw"));
  EXPECT_TRUE(fs::is_empty(spool / "raw"));

  auto spooled = install_capture(valid(spool));  // the spool's own reconcile
  ASSERT_TRUE(spooled) << spooled.error().message;
  EXPECT_TRUE(spooled->pending_reports.empty());
}

}  // namespace
}  // namespace calbrest_crash_core

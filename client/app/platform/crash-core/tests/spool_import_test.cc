/*
 * Drives crash files through import, integrity check and reconcile in a real temporary spool, then
 * looks at the returned reports and at what is left on disk. A report is filed under the start of
 * its content's digest, which is why importing the same bytes again finds the stored one.
 * Reconcile takes crash files from raw, pairs each with the session marker of the same stem, and
 * removes old markers after the imports. The spool's manual clock stands still during a test, so
 * ages can be exact to the second.
 */
#include "spool_import.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/digest.h"
#include "core/unicode.h"
#include "install_capture.h"
#include "spool_fixture.h"
#include "spool_listing.h"

namespace calbrest_crash_core {
namespace {

using namespace test;
using std::chrono::seconds;

std::string encoded(const CaptureContext& c) { return *encode_context(c); }

// Writes one byte and lets the resize do the rest: a large file is extended with zeros without
// being written out here, and size 0 cuts it back to empty.
void sized_file(const fs::path& p, uint64_t size) {
  put(p, "x");
  fs::resize_file(p, size);
}

// The limit itself imports and one byte more is refused. An empty file and a folder share one
// message, so a caller can't tell them apart by it.
TEST(ImportReport, SizeLimitIsExactAndOnlyNonEmptyRegularFilesImport) {
  Spool s;
  struct Case {
    uint64_t size;
    bool folder;
    const char* error;  // null: imports
  } cases[] = {
      {kMaxReportBytes, false, nullptr},
      {kMaxReportBytes + 1, false, "crash report exceeds the 256 MiB safety limit"},
      {0, false, "crash report must be a non-empty file"},
      {0, true, "crash report must be a non-empty file"},
  };
  for (const auto& c : cases) {
    // Size 0 occurs twice in the table; the suffix keeps the folder "in-0d" apart from the file
    // "in-0".
    const fs::path src = s.dir.path() / ("in-" + std::to_string(c.size) + (c.folder ? "d" : ""));
    if (c.folder) fs::create_directories(src);
    else sized_file(src, c.size);
    auto r = import_report(s.context, src, CrashKind::Minidump, s.clock);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->manifest.size_bytes, kMaxReportBytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

TEST(ImportReport, OneContentIsStoredOnceUnderTheFirst32DigitsOfItsDigest) {
  Spool s;
  const fs::path target = s.dir.path() / "crash.txt";
  put(target, "panic: stack overflow\n");
  // The odd 456 ms shows that the manifest keeps milliseconds and doesn't round to seconds. The
  // time is set on the target, so reading it through the link below must follow the link.
  touch(target, core::Clock::WallTime(std::chrono::milliseconds(1'600'000'000'456)));
  const fs::path link = s.dir.path() / "link.txt";
  fs::create_symlink(target, link);
  auto first = import_report(s.context, link, CrashKind::PanicLog, s.clock);
  ASSERT_TRUE(first) << first.error().message;
  const std::string digest = core::sha256_hex("panic: stack overflow\n");
  EXPECT_EQ(first->manifest.report_id, digest.substr(0, 32));
  EXPECT_EQ(first->manifest.sha256, digest);
  EXPECT_EQ(first->manifest.created_at_epoch_ms, 1'600'000'000'456u) << "the file's time, not the import's";
  EXPECT_EQ(first->manifest.file_name, "report.panic.txt");
  EXPECT_EQ(first->upload, CrashUploadState{});
  const fs::path folder = s.folder(first->manifest.report_id);
  EXPECT_EQ(slurp(folder / "report.panic.txt"), "panic: stack overflow\n");

  const auto manifest_time = fs::last_write_time(folder / "manifest.json");
  // Three attempts mark the stored state. If the second import wrote a fresh state or returned a
  // default one, the count would be lost and with it the back-off of a failed report.
  put(folder / "upload-state.json", R"({"status":"failed","attempts":3})");
  auto second = import_report(s.context, target, CrashKind::PanicLog, s.clock);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->manifest, first->manifest);
  EXPECT_EQ(second->upload.attempts, 3u) << "the stored report answers, nothing is rewritten";
  EXPECT_EQ(fs::last_write_time(folder / "manifest.json"), manifest_time);
  EXPECT_TRUE(fs::exists(target)) << "a copy-mode import leaves its source";
}

TEST(VerifyReportFile, AppendedBytesOrAnUpperCaseDigestFail) {
  Spool s;
  const fs::path src = s.dir.path() / "r.dmp";
  put(src, "MDMP....");
  auto r = import_report(s.context, src, CrashKind::Minidump, s.clock);
  ASSERT_TRUE(r);
  const fs::path stored = s.folder(r->manifest.report_id) / r->manifest.file_name;
  EXPECT_TRUE(verify_report_file(stored, r->manifest));
  CrashManifest upper = r->manifest;
  // The digest is compared as text in lower case, so the same number in capitals doesn't match.
  upper.sha256 = core::unicode::to_upper(upper.sha256);
  EXPECT_EQ(verify_report_file(stored, upper).error().message, "crash report integrity verification failed");
  // Adds four bytes, which changes both size and digest. The message is the same as for a digest
  // mismatch alone.
  std::ofstream(stored, std::ios::app) << "more";
  EXPECT_EQ(verify_report_file(stored, r->manifest).error().message, "crash report integrity verification failed");
}

// A file that cannot be opened or read is reported by the system's own text, with no path before it.
TEST(VerifyReportFile, AnUnreadableReportGivesTheSystemsTextAlone) {
  Spool s;
  EXPECT_EQ(hash_file(s.dir.path() / "missing.dmp").error().message, "No such file or directory (os error 2)");
  const fs::path src = s.dir.path() / "r.dmp";
  put(src, "MDMP....");
  auto r = import_report(s.context, src, CrashKind::Minidump, s.clock);
  ASSERT_TRUE(r);
  const fs::path stored = s.folder(r->manifest.report_id) / r->manifest.file_name;
  // A folder takes the report's place because opening one for reading succeeds on Linux while
  // reading from it fails with error 21. That reaches the read error without depending on file
  // permissions, which root would pass.
  fs::remove(stored);
  fs::create_directory(stored);
  struct stat st {};
  ASSERT_EQ(::stat(stored.c_str(), &st), 0);
  CrashManifest same_size = r->manifest;
  same_size.size_bytes = static_cast<uint64_t>(st.st_size);  // past the size check, to the read
  EXPECT_EQ(verify_report_file(stored, same_size).error().message, "Is a directory (os error 21)");
}

// Starts with the spool's folders in place. A marker belongs to a crash file through its stem:
// session-1-10.session.json describes session-1-10.dmp.
struct ReconcileTest : ::testing::Test {
  Spool s;
  // A fatal failure here makes GoogleTest skip the test body, so no test runs on a half-made
  // spool.
  void SetUp() override { ASSERT_TRUE(prepare_directories(s.root)); }
  void marker(const std::string& stem, const std::string& text) { put(s.raw() / (stem + ".session.json"), text); }
};

// Three sessions, three kinds of marker: a readable one, one that isn't JSON, and one that reads
// but wouldn't pass the context checks. The marker supplies version and installation ID, while the
// spool comes from the context given to reconcile and the upload policy is the stricter of the
// two.
TEST_F(ReconcileTest, ASessionsCrashTakesItsMarkersIdentityButNeverItsSpoolOrALooserPolicy) {
  vtest::TempDir elsewhere;
  CaptureContext earlier = context_for(elsewhere.path() / "other-spool");
  earlier.app_version = "0.1.9";
  earlier.installation_id = "inst-1";
  earlier.upload_policy = UploadPolicy::Always;  // the given context says "ask"
  marker("session-1-10", encoded(earlier));
  put(s.raw() / "session-1-10.dmp", "dump one");
  marker("session-2-11", "{not json");
  put(s.raw() / "session-2-11.panic.txt", "panic two");
  CaptureContext unchecked = earlier;
  unchecked.app_version = std::string(200, 'v');  // past the context checks, yet used as read
  unchecked.schema_version = 7;
  marker("session-3-12", encoded(unchecked));
  put(s.raw() / "session-3-12.dmp", "dump three");

  auto r = reconcile(s.context, s.clock);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 3u);
  // The results are read by position, in the order of sessions 1, 2 and 3.
  const auto& one = (*r)[0].manifest;
  EXPECT_EQ(one.app_version, "0.1.9");
  EXPECT_EQ(one.installation_id, "inst-1");
  EXPECT_EQ(one.upload_policy, UploadPolicy::Ask) << "a marker cannot raise the upload policy";
  EXPECT_TRUE(fs::exists(s.folder(one.report_id) / "report.dmp")) << "filed under the given spool";
  EXPECT_FALSE(fs::exists(elsewhere.path() / "other-spool"));
  EXPECT_EQ((*r)[1].manifest.app_version, "0.2.1");
  EXPECT_EQ((*r)[1].manifest.kind, CrashKind::PanicLog);
  EXPECT_EQ((*r)[2].manifest.app_version, std::string(200, 'v'));
  EXPECT_EQ((*r)[2].manifest.installation_id, "inst-1");
  EXPECT_TRUE(fs::exists(s.folder((*r)[2].manifest.report_id) / "report.dmp"));
  EXPECT_TRUE(fs::exists(s.raw() / "session-1-10.session.json")) << "markers stay";
  EXPECT_FALSE(fs::exists(s.raw() / "session-1-10.dmp")) << "crash files move";

  // A stricter marker stays stricter.
  earlier.upload_policy = UploadPolicy::Never;
  marker("session-4-13", encoded(earlier));
  put(s.raw() / "session-4-13.dmp", "dump four");
  // Now the given context is the looser side: "always" here and "never" in the marker must give
  // "never". With the "ask" and "always" pair above, both directions are covered.
  s.context.upload_policy = UploadPolicy::Always;
  auto again = reconcile(s.context, s.clock);
  ASSERT_TRUE(again);
  // One report, not four: the first run moved its crash files out of raw, and the markers it left
  // don't count as crashes.
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ((*again)[0].manifest.upload_policy, UploadPolicy::Never);
}

// The third of five crash files is empty: the first two are imported, then the run ends with only
// the error; the empty file and the two after it stay, no marker goes, and the next run stops at
// the same file.
TEST_F(ReconcileTest, AnEmptyCrashFileEndsTheRunThereAndEveryLaterRunStopsAtIt) {
  // Each non-empty file has its own text. Equal contents would share one digest and be stored as
  // one report, and the count of two at the end would no longer fit.
  for (int i = 1; i <= 5; ++i) put(s.raw() / ("c" + std::to_string(i) + ".dmp"), i == 3 ? "" : "dump " + std::to_string(i));
  marker("old", "{}");
  // One second past the seven days, so this marker is due for removal. That it survives shows that
  // markers are cleared after the imports, a step this run doesn't reach.
  touch(s.raw() / "old.session.json", s.clock.wall_now() - seconds(604'801));
  for (int run = 0; run < 2; ++run) {
    auto r = reconcile(s.context, s.clock);
    ASSERT_FALSE(r) << "run " << run;
    EXPECT_EQ(r.error().message, "crash report must be a non-empty file");
    EXPECT_FALSE(fs::exists(s.raw() / "c1.dmp"));
    EXPECT_FALSE(fs::exists(s.raw() / "c2.dmp"));
    for (const char* stays : {"c3.dmp", "c4.dmp", "c5.dmp", "old.session.json"})
      EXPECT_TRUE(fs::exists(s.raw() / stays)) << stays << " in run " << run;
    EXPECT_FALSE(fs::exists(s.raw() / "rejected"));
  }
  // The failed run returned no reports, but the two it had imported are in the spool and can be
  // listed.
  auto listed = list_reports(s.root);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->size(), 2u);
}

// Seven days are 7 * 86,400 = 604,800 seconds. A marker of exactly that age stays and one second
// more removes it. These markers have no crash file, and their age alone decides.
TEST_F(ReconcileTest, MarkersOlderThanSevenDaysGoAndOneAtTheCutOffStays) {
  marker("a", "{}");
  marker("b", "{}");
  marker("c", "{}");
  touch(s.raw() / "a.session.json", s.clock.wall_now() - seconds(604'801));
  touch(s.raw() / "b.session.json", s.clock.wall_now() - seconds(604'800));
  auto r = reconcile(s.context, s.clock);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(fs::exists(s.raw() / "a.session.json"));
  EXPECT_TRUE(fs::exists(s.raw() / "b.session.json"));
  EXPECT_TRUE(fs::exists(s.raw() / "c.session.json"));
}

TEST_F(ReconcileTest, DiagnosticReportsOfTheBundleIdsAreCopiedAndAnAlreadySpooledContentIsDropped) {
  vtest::TempDir home;
  const fs::path reports = home.path() / "Library/Logs/DiagnosticReports";
  // The first line is a JSON header with the bundle ID, and the body follows on the next. The two
  // files after this one differ in the letter case of the ID and of the extension, and neither may
  // be taken.
  put(reports / "ours.ips", "{\"bundleID\":\"com.calbrest.vesperlyn\"}\n{\"body\":1}");
  put(reports / "case.ips", "{\"bundleID\":\"com.Calbrest.vesperlyn\"}\n");
  put(reports / "upper.IPS", "{\"bundleID\":\"com.calbrest.vesperlyn\"}\n");
  const char* old_home = std::getenv("HOME");
  // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old_home ? old_home : "";
  ::setenv("HOME", home.path().c_str(), 1);
  s.context.macos_bundle_ids = {"com.calbrest.vesperlyn"};
  auto first = reconcile(s.context, s.clock);
  auto second = reconcile(s.context, s.clock);  // copied again, found spooled, raw copy removed
  // HOME is put back before the first assertion. A failing ASSERT returns from the test, and later
  // tests in this process would then run with a home folder that has been deleted.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].manifest.kind, CrashKind::AppleDiagnostic);
  ASSERT_TRUE(second) << second.error().message;
  // The second run still returns the report, equal to the first one, although nothing new was
  // stored.
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0], (*first)[0]);
  EXPECT_FALSE(fs::exists(s.raw() / "ours.ips"));
  EXPECT_TRUE(fs::exists(reports / "ours.ips")) << "the system's report is never touched";
}

}  // namespace
}  // namespace calbrest_crash_core

/*
 * Lists, deletes and cleans up reports that the fixture writes straight into the spool, with no
 * import involved. Ages and sizes come from the manifest's own fields, so a report can claim to be
 * 31 days old or 1 MiB large without such a file existing. Cleanup goes from the oldest report on
 * and applies three limits, given in the order count, days, bytes.
 */
#include "spool_listing.h"

#include <gtest/gtest.h>

#include "spool_fixture.h"

namespace calbrest_crash_core {
namespace {

using namespace test;
// Milliseconds, the unit of a manifest's creation time.
constexpr uint64_t kDay = 86'400'000;
constexpr uint64_t kMiB = 1 << 20;

std::vector<std::string> ids(const std::vector<PendingReport>& reports) {
  std::vector<std::string> out;
  for (const auto& r : reports) out.push_back(r.manifest.report_id);
  return out;
}

// The IDs run against the creation times: report 1 is from 300 and report 2 from 100, so sorting
// by folder name would give the wrong order. The folders without a state or with a bad ID are
// older than both and would come first if they weren't left out.
TEST(ListReports, OldestFirstAndUnreadableFoldersLeftOut) {
  Spool s;
  EXPECT_TRUE(list_reports(s.root)->empty()) << "no reports folder: an empty spool";
  EXPECT_EQ(*cleanup_reports(s.root, 0, 0, 0, s.clock), 0u);
  const auto late = write_report(s.root, 1, 300, 1);
  const auto early = write_report(s.root, 2, 100, 1);
  const auto no_state = write_report(s.root, 3, 50, 1);
  fs::remove(s.folder(no_state.report_id) / "upload-state.json");
  const auto bad_id = write_report(s.root, 4, 50, 1);
  // The folder keeps its valid name; the ID inside the manifest is what fails.
  auto m = bad_id;
  m.report_id = "short";
  ASSERT_TRUE(write_json(s.folder(bad_id.report_id) / "manifest.json", m));
  put(s.root / "reports" / "stray-file", "x");
  auto listed = list_reports(s.root);
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{early.report_id, late.report_id}));
  EXPECT_FALSE(read_report(s.folder(no_state.report_id)));
  EXPECT_EQ(read_report(s.folder(bad_id.report_id)).error().message, "invalid crash report ID");
  put(s.folder(late.report_id) / "upload-state.json", R"({"status":"sent","attempts":0})");
  auto bad_state = read_report(s.folder(late.report_id));
  ASSERT_FALSE(bad_state);
  EXPECT_TRUE(bad_state.error().message.starts_with("invalid crash state: unknown variant `sent`"))
      << bad_state.error().message;
}

// Deleting a report that is already gone succeeds, so a repeated delete does no harm.
TEST(DeleteReport, RefusesAMalformedIdAndAcceptsAMissingFolder) {
  Spool s;
  EXPECT_EQ(delete_report(s.root, std::string(31, 'a')).error().message, "invalid crash report ID");
  EXPECT_TRUE(delete_report(s.root, std::string(32, 'a')));
  const auto r = write_report(s.root, 7, 1, 1);
  vtest::TempDir outside;
  put(outside.path() / "keep", "k");
  fs::create_symlink(outside.path(), s.folder(r.report_id) / "link");
  ASSERT_TRUE(delete_report(s.root, r.report_id));
  EXPECT_FALSE(fs::exists(s.folder(r.report_id)));
  EXPECT_TRUE(fs::exists(outside.path() / "keep")) << "links inside are removed, not followed";
}

TEST(CleanupReports, TwentyFiveReportsOfOneMebibyteLoseTheFiveOldestAndAnyOlderThanThirtyDays) {
  Spool s;
  const uint64_t now = s.now_ms();
  std::vector<CrashManifest> made;
  // Half a day apart, from 25 down to 13 days old. With the 31-day report there are 26, and a
  // count of 20 removes six: that one and i = 0 to 4. The oldest left is made[5], 22.5 days old.
  // 20 MiB stay far below the size limit.
  for (uint64_t i = 0; i < 25; ++i) made.push_back(write_report(s.root, i + 1, now - 25 * kDay + i * kDay / 2, kMiB));
  // The 6th oldest is still young enough; a report 31 days old among the young ones goes too.
  const auto ancient = write_report(s.root, 100, now - 31 * kDay, kMiB);
  auto removed = cleanup_reports(s.root, 20, 30, 512 * kMiB, s.clock);
  ASSERT_TRUE(removed) << removed.error().message;
  EXPECT_EQ(*removed, 6u);  // the ancient one is among the 6 oldest of 26
  auto left = ids(*list_reports(s.root));
  ASSERT_EQ(left.size(), 20u);
  EXPECT_EQ(left.front(), made[5].report_id);
  EXPECT_FALSE(fs::exists(s.folder(ancient.report_id)));

  Spool t;
  // All about 20 days old, so age plays no part and the count alone removes 25 - 20 = 5.
  for (uint64_t i = 0; i < 25; ++i) write_report(t.root, i + 1, t.now_ms() - 20 * kDay + i, kMiB);
  EXPECT_EQ(*cleanup_reports(t.root, 20, 30, 512 * kMiB, t.clock), 5u);
  const auto young_but_old = write_report(t.root, 200, t.now_ms() - 31 * kDay - 1, kMiB);
  EXPECT_EQ(*cleanup_reports(t.root, 100, 30, 512 * kMiB, t.clock), 1u) << "within the count, past the age";
  EXPECT_FALSE(fs::exists(t.folder(young_but_old.report_id)));
}

TEST(CleanupReports, TheSizeLimitStopsOnceTheTotalFits) {
  Spool s;
  write_report(s.root, 1, 1, 600);
  write_report(s.root, 2, 2, 300);
  write_report(s.root, 3, 3, 200);
  // 600 + 300 + 200 = 1100 is over 1000. Without the oldest, 500 remain and removal stops. The
  // largest possible age must not wrap round when turned into milliseconds, or these reports from
  // 1970 would go as too old.
  EXPECT_EQ(*cleanup_reports(s.root, 20, UINT64_MAX, 1000, s.clock), 1u);
  EXPECT_EQ(list_reports(s.root)->size(), 2u);
  EXPECT_EQ(*cleanup_reports(s.root, 20, 0, UINT64_MAX, s.clock), 2u) << "age 0: everything before now";
}

}  // namespace
}  // namespace calbrest_crash_core

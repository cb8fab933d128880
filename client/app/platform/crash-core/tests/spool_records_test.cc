/*
 * Fixes the stored form of the spool's records: the exact text of a manifest, how a record is
 * replaced on disk, and what the reader accepts or refuses. Other versions of the program read the
 * same files, so a change in field names, order or strictness shows up here first. The smaller
 * rules for report IDs and for turning the clock into milliseconds are checked at the end.
 */
#include "spool_records.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "core/fault.h"
#include "spool_fixture.h"

namespace calbrest_crash_core {
namespace {

using namespace test;
namespace j = core::json;

// Field for field the same record as kManifestText below; change both together. Schema version,
// installation ID and upload policy are left at their defaults, which the text shows as 1, null
// and "ask".
CrashManifest manifest() {
  CrashManifest m;
  m.report_id = "0123456789abcdef0123456789abcdef";
  m.app_id = "vesperlyn";
  m.app_version = "0.2.1";
  m.environment = "production";
  m.platform = "linux";
  m.architecture = "x86_64";
  m.kind = CrashKind::PanicLog;
  m.created_at_epoch_ms = 1700000000123;
  m.file_name = "report.panic.txt";
  m.size_bytes = 5;
  m.sha256 = std::string(64, 'a');
  return m;
}

constexpr const char* kManifestText =
    R"({"schemaVersion":1,"reportId":"0123456789abcdef0123456789abcdef","appId":"vesperlyn",)"
    R"("appVersion":"0.2.1","environment":"production","platform":"linux","architecture":"x86_64",)"
    R"("installationId":null,"kind":"panic_log","createdAtEpochMs":1700000000123,"fileName":"report.panic.txt",)"
    R"("sizeBytes":5,"sha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","uploadPolicy":"ask"})";

TEST(SpoolRecords, ManifestIsWrittenCompactInTableOrderAndReplacedWithoutATemporaryLeft) {
  Spool s;
  fs::create_directories(s.root);
  const fs::path target = s.root / "manifest.json";
  put(target, "old");
  ASSERT_TRUE(write_json(target, manifest()));
  EXPECT_EQ(slurp(target), kManifestText);
  // One entry in the folder: the record itself, with no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(s.root), fs::directory_iterator()), 1);
  auto back = j::from_text<CrashManifest>(slurp(target));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, manifest());

  // The writer doesn't create a missing parent folder. It passes on the system's error 2, and the
  // folder stays absent.
  auto missing = write_json(s.root / "absent" / "manifest.json", manifest());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("os error 2"), std::string::npos) << missing.error().message;
  EXPECT_FALSE(fs::exists(s.root / "absent"));
}

// The record used to be deleted before the rename: a failed rename left no record at all.
TEST(SpoolRecords, AFailedRenameKeepsTheEarlierRecord) {
  Spool s;
  fs::create_directories(s.root);
  const fs::path target = s.root / "upload-state.json";
  ASSERT_TRUE(write_json(target, CrashUploadState{}));
  const std::string before = slurp(target);
  // Set after the first write, which has to succeed. The rename in the second write then fails
  // with EIO, and the earlier bytes must still be there.
  core::fault::Scoped fault("crash_spool.rename", EIO);
  CrashUploadState next;
  next.status = UploadStatus::Failed;
  ASSERT_FALSE(write_json(target, next));
  EXPECT_EQ(slurp(target), before);
}

TEST(SpoolRecords, ReadingRules) {
  // Left open without its closing brace, so that each case adds the rest. Null is accepted for the
  // installation ID but not for the list or the policy, which may be left out instead. 4294967296
  // is 2^32, one more than 32 unsigned bits can hold, and 1.0 is refused although its value is
  // whole.
  const std::string ctx_head = R"({"schemaVersion":1,"appId":"a","appVersion":"v","environment":"e","platform":"p",)"
                               R"("architecture":"x")";
  struct Case {
    std::string text;
    std::string error_part;  // empty: reads
  } cases[] = {
      {ctx_head + R"(,"spoolDirectory":"/s"})", ""},
      {ctx_head + R"(,"spoolDirectory":"/s","macosBundleIds":null})", "invalid type: null"},
      {ctx_head + R"(,"spoolDirectory":"/s","uploadPolicy":null})", "invalid type: null"},
      {ctx_head + R"(,"spoolDirectory":"/s","installationId":null,"extra":[1,{"x":2}]})", ""},
      {ctx_head + R"(})", "missing field `spoolDirectory`"},
      {ctx_head + R"(,"spoolDirectory":"/s","appId":"b"})", "duplicate field `appId`"},
      {ctx_head + R"(,"spoolDirectory":"/s","uploadPolicy":"Always"})",
       "unknown variant `Always`, expected one of `never`, `ask`, `always`"},
      {R"({"schemaVersion":4294967296,"appId":"a"})", "invalid value"},
      {R"({"schemaVersion":-1})", "invalid value"},
      {R"({"schemaVersion":1.0})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto r = decode_context(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(r) << c.text << ": " << r.error().message;
      if (r) {
        // The cases that read leave these three out or give null for the installation ID, so what
        // shows here are the defaults.
        EXPECT_EQ(r->upload_policy, UploadPolicy::Ask);
        EXPECT_TRUE(r->macos_bundle_ids.empty());
        EXPECT_FALSE(r->installation_id);
      }
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
      EXPECT_NE(r.error().message.find(" at line 1 column "), std::string::npos) << r.error().message;
    }
  }
  std::string text = kManifestText;
  // Parses the good manifest, drops one member and writes it again, so that the missing member is
  // the sole reason for a failure.
  auto without = [&](const std::string& member) {
    auto v = *j::parse(text);
    v.erase(member);
    return j::write_compact(v);
  };
  EXPECT_TRUE(j::from_text<CrashManifest>(without("installationId")));
  EXPECT_NE(j::from_text<CrashManifest>(without("sizeBytes")).error().message.find("missing field `sizeBytes`"),
            std::string::npos);
  // With two members missing, the one declared first is named: appId stands before kind.
  auto v = *j::parse(text);
  v.erase("appId");
  v.erase("kind");
  EXPECT_NE(j::from_text<CrashManifest>(j::write_compact(v)).error().message.find("missing field `appId`"),
            std::string::npos);
  // In a map of headers a repeated name is allowed and the last value wins, here "3" over "1". A
  // repeated record field is an error, as the table above shows.
  auto ticket = j::from_text<UploadTicket>(R"({"uploadUrl":"https://h/u","uploadHeaders":{"b":"2","a":"1","a":"3"}})");
  ASSERT_TRUE(ticket) << ticket.error().message;
  EXPECT_EQ(ticket->upload_headers, (std::map<std::string, std::string>{{"a", "3"}, {"b", "2"}}));
  EXPECT_TRUE(ticket->complete_headers.empty());
  // A number isn't converted into a header's text; the whole ticket is refused.
  EXPECT_FALSE(j::from_text<UploadTicket>(R"({"uploadUrl":"https://h/u","uploadHeaders":{"a":1}})"));
  EXPECT_TRUE(parse_kind("minidump"));
  EXPECT_FALSE(parse_kind("Minidump"));
  EXPECT_FALSE(parse_kind("panic-log"));
}

// Capital digits pass. The case with c3 a9 is 30 letters plus one two-byte character, 32 bytes in
// all, so it gets past a length check and has to fail on the digits.
TEST(SpoolRecords, ReportIdsAreExactly32HexDigits) {
  EXPECT_TRUE(validate_report_id("0123456789ABCDEF0123456789abcdef"));
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "g",
                          std::string(30, 'a') + "\xc3\xa9", std::string()}) {
    auto r = validate_report_id(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "invalid crash report ID");
  }
}

// Whole milliseconds are cut, not rounded: 1,234,999,999 ns is 1234.999999 ms and gives 1234. A
// negative time would become a huge number when unsigned, so it is an error instead.
TEST(SpoolRecords, ClockBeforeTheEpochIsRefused) {
  core::ManualClock clock(core::Clock::WallTime(std::chrono::milliseconds(-5)));
  EXPECT_EQ(now_epoch_ms(clock).error().message, "system clock is before Unix epoch");
  clock.set_wall(core::Clock::WallTime(std::chrono::nanoseconds(1'234'999'999)));
  EXPECT_EQ(*now_epoch_ms(clock), 1234u);
}

}  // namespace
}  // namespace calbrest_crash_core

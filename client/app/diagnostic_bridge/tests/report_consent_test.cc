// The consent to reports with transcripts and audio: stored strictly, off unless whole and true,
// and the only way the program's diagnostic SDK makes automatic reports (never an upload).
#include "diagnostic_bridge/report_consent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "diagnostic_bridge/sdk_start.h"
#include "testing/temp_dir.h"

namespace diagnostic_bridge {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// Stores consent records in a temporary profile folder and checks both how they are read and what
// they make the SDK do. The first tests write raw text or call save_report_consent, then ask
// read_report_consent for the answer. The later ones start an SdkSlot over the same folder, record
// one error and inspect the SDK's health for automatic reports and uploads. The record on disk is
// what links the two halves, so it must be in place before the slot starts.
void write_consent_text(const fs::path& dir, std::string_view text) {
  ASSERT_TRUE(core::fs::atomic_replace(dir / kReportConsentFileName, text));
}

TEST(ReportConsent, OnlyAWholeTrueRecordIsConsent) {
  struct Case {
    const char* stored;
    bool consent;
  };
  // Consent needs exactly two members, the number 1 and the boolean true. An extra member, another
  // version, a lookalike type such as "true" or 1, a truncated record, an array, an empty file and
  // bytes that are not UTF-8 all read as no.
  const Case cases[] = {
      {R"({"consent_version":1,"reports_with_content":true})", true},
      {R"({"consent_version":1,"reports_with_content":false})", false},
      {R"({"consent_version":1,"reports_with_content":"true"})", false},
      {R"({"consent_version":1,"reports_with_content":1})", false},
      {R"({"consent_version":2,"reports_with_content":true})", false},
      {R"({"consent_version":"1","reports_with_content":true})", false},
      {R"({"reports_with_content":true})", false},
      {R"({"consent_version":1,"reports_with_content":true,"scope":"all"})", false},
      {R"({"consent_version":1,"reports_with_con)", false},
      {R"([true])", false},
      {"", false},
      {"\xff\xfe", false},
  };
  for (const Case& c : cases) {
    vtest::TempDir data;
    write_consent_text(data.path(), c.stored);
    EXPECT_EQ(read_report_consent(data.path()), c.consent) << c.stored;
  }
}

TEST(ReportConsent, NoPlainFileIsNoConsent) {
  vtest::TempDir data;
  EXPECT_FALSE(read_report_consent(data.path()));  // never chosen
  // A link to a consenting record, a folder and an oversized record do not count.
  vtest::TempDir elsewhere;
  write_consent_text(elsewhere.path(), R"({"consent_version":1,"reports_with_content":true})");
  // Shows that the target counts when read directly, so the refusal below comes from the link.
  ASSERT_TRUE(read_report_consent(elsewhere.path()));
  fs::create_symlink(elsewhere.path() / kReportConsentFileName, data.path() / kReportConsentFileName);
  EXPECT_FALSE(read_report_consent(data.path()));
  fs::remove(data.path() / kReportConsentFileName);
  fs::create_directory(data.path() / kReportConsentFileName);
  EXPECT_FALSE(read_report_consent(data.path()));
  fs::remove(data.path() / kReportConsentFileName);
  // Trailing spaces are valid JSON whitespace, so the record still parses as consent and only its
  // size can turn it down.
  write_consent_text(data.path(), R"({"consent_version":1,"reports_with_content":true})" + std::string(1100, ' '));
  EXPECT_FALSE(read_report_consent(data.path()));
}

TEST(ReportConsent, ASavedChoiceIsReadBackPrivately) {
  vtest::TempDir data;
  ASSERT_TRUE(save_report_consent(data.path(), true));
  EXPECT_TRUE(read_report_consent(data.path()));
  struct stat st {};
  ASSERT_EQ(::stat((data.path() / kReportConsentFileName).c_str(), &st), 0);
  // The mask drops the file type bits; what remains must be read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The second save replaces the first record, so consent can be withdrawn.
  ASSERT_TRUE(save_report_consent(data.path(), false));
  EXPECT_FALSE(read_report_consent(data.path()));
  // A folder that cannot take the record answers the fixed code and keeps nothing half-written.
  auto failed = save_report_consent(data.path() / "missing" / "deeper", true);
  ASSERT_FALSE(failed);
  // The message is a fixed constant and not the system's own error text.
  EXPECT_EQ(failed.error().message, kReportConsentSaveFailed);
}

// auto_report is left alone, so what the health shows about it follows from the consent record
// under data.
StartOptions start_options(const fs::path& data) {
  StartOptions o;
  o.data_dir = data;
  o.app_version = "0.2.1";
  o.hash_executable = false;
  return o;
}

// Opens the slot over `data`, records one error event and answers the health once it is written.
Value health_after_an_error(const fs::path& data) {
  SdkSlot slot;
  slot.start(start_options(data));
  auto sdk = slot.get();
  // Answers null when no SDK opened; callers check is_object() before reading members.
  if (!sdk) return Value();
  sdk->record(diagnostic_sdk::EventInput::make("error", "model_call", "failed")
                  .reason("query_failed")
                  .fields(Value{{"error_class", "timeout"}}));
  // The health is read after the flush, so the report count already covers the event just
  // recorded.
  EXPECT_TRUE(sdk->flush(std::chrono::seconds(10)));
  Value health = sdk->health();
  // This handle is released before the slot shuts down, as the returned health is all that is
  // still needed.
  sdk.reset();
  slot.shutdown(std::chrono::seconds(5));
  return health;
}

TEST(ReportConsent, WithoutConsentAnErrorMakesNoReport) {
  // The empty string stands for a profile where no record was ever written; the check below skips
  // the write for it.
  for (const char* stored : {"", R"({"consent_version":1,"reports_with_content":false})",
                             R"({"consent_version":1,"reports_with_content":"yes"})"}) {
    vtest::TempDir data;
    if (*stored) write_consent_text(data.path(), stored);
    const Value h = health_after_an_error(data.path());
    ASSERT_TRUE(h.is_object()) << stored;
    EXPECT_EQ(h["auto_report"], false) << stored;
    EXPECT_EQ(h["reports_created"], 0u) << stored;
    EXPECT_EQ(h["remote"], "disabled") << stored;
    // The folder may be missing or empty. The existence check comes first because is_empty throws
    // on a path that does not exist.
    EXPECT_FALSE(fs::exists(data.path() / "diagnostic-sdk" / "reports") &&
                 !fs::is_empty(data.path() / "diagnostic-sdk" / "reports"))
        << stored;
  }
}

TEST(ReportConsent, ConsentAllowsReportsThatStayLocal) {
  vtest::TempDir data;
  ASSERT_TRUE(save_report_consent(data.path(), true));
  // Upload credentials planted in the profile are never used: the program uploads nothing.
  fs::create_directories(data.path() / "diagnostic-sdk");
  // Placed where the SDK keeps its data, before the slot starts, so that it is there to be found
  // at the start.
  ASSERT_TRUE(core::fs::atomic_replace(data.path() / "diagnostic-sdk" / "upload.json",
                                       R"({"bucket":"b","region":"r","secret_id":"AKIDexample","secret_key":"k"})"));
  const Value h = health_after_an_error(data.path());
  ASSERT_TRUE(h.is_object());
  EXPECT_EQ(h["auto_report"], true);
  // One error event gives one report.
  EXPECT_EQ(h["reports_created"], 1u);
  // Consent switches on the making of reports and leaves the remote side as it is without consent.
  EXPECT_EQ(h["remote"], "disabled");
  EXPECT_EQ(h["credentials"], "disabled");
}

}  // namespace
}  // namespace diagnostic_bridge

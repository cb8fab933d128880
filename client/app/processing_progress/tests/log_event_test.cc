/*
 * Checks that one emitted event reaches both stderr and the journal, with the level normalized the
 * same way in both places.
 */
#include "processing_progress/log_event.h"

#include <gtest/gtest.h>

#include "core/journal.h"

namespace processing_progress {
namespace {

TEST(EmitLogEvent, OneStderrLineWithoutFieldsAndOneJournalRecordAtTheNormalizedLevel) {
  // Level names are case-sensitive: "ERROR" is not recognized and becomes info, as does an empty
  // level.
  const std::pair<const char*, const char*> levels[] = {
      {"info", "info"}, {"warn", "warn"}, {"warning", "warn"}, {"debug", "debug"},
      {"error", "error"}, {"ERROR", "info"}, {"trace", "info"}, {"", "info"},
  };
  for (auto [given, written] : levels) {
    // A new capture for each row keeps the entry count below at one.
    runtime_journal::ScopedCapture capture;
    ::testing::internal::CaptureStderr();
    emit_log_event(given, "asset-download", "asset_speed_switch", {{"reason_code", "slow_source"}});
    const std::string line = ::testing::internal::GetCapturedStderr();
    // The newline right after the event name proves that the fields stay out of stderr.
    EXPECT_EQ(line, std::string("[asset-download] ") + written + ": asset_speed_switch\n") << given;
    auto entries = capture.sink().entries();
    ASSERT_EQ(entries.size(), 1u) << given;
    EXPECT_EQ(entries[0].level, written) << given;
    EXPECT_EQ(entries[0].module, "asset-download");
    EXPECT_EQ(entries[0].fields.value("reason_code", ""), "slow_source");
  }
}

}  // namespace
}  // namespace processing_progress

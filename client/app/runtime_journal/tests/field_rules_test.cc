/*
 * Pins the rules that decide which journal fields are kept, from single values up to whole field
 * sets. Value form and admission to an event are tested apart, because a field has to pass both:
 * one looks at key and value alone, the other also at module and event. Further tests check the
 * shape of the vocabulary tables themselves, since the lookups depend on their order and their
 * counts. The last one runs complete fields through sanitize_fields.
 */
#include "runtime_journal/field_rules.h"
#include "runtime_journal/vocabulary_tables.h"

#include "core/owned_file.h"
#include "runtime_journal/journal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

namespace runtime_journal {
namespace {

using Json = nlohmann::json;

// One row: a key, a value for it, and whether the value's form is accepted. Module and event play
// no part here.
struct ValueCase {
  const char* key;
  Json value;
  bool accepted;
};

// Rows mostly come in pairs on either side of a limit, so moving a limit by one breaks a row. The
// same word under two keys shows that lists belong to keys: "heavy" is accepted for mode and
// refused for stage.
TEST(FieldRules, ValueFormsAcceptExactlyTheirRanges) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Some limits worked out: seed ends at 4,294,967,295, which is 2^32 - 1, and downloaded_bytes at
  // 8,589,934,592, which is 2^33. A file name may have 64 characters, as 61 letters plus ".cc"
  // pass and 62 plus ".cc" do not. Number type matters too: exit_code refuses 1.0, while
  // speech_seconds takes 86,400 as integer or as floating point. Null is accepted for
  // citation_count but not for rss_mb.
  const ValueCase cases[] = {
      {"Stage", "prepare", false},
      {"rss_mb", Json(), false},
      {"citation_count", Json(), true},
      {"citation_count", 5.0, false},
      {"citation_count", -1, false},
      {"citation_count", std::numeric_limits<uint64_t>::max(), true},
      {"seed", 4'294'967'295ULL, true},
      {"seed", 4'294'967'296ULL, false},
      {"downloaded_bytes", 8'589'934'592ULL, true},
      {"downloaded_bytes", 8'589'934'593ULL, false},
      {"exit_code", -65'536, true},
      {"exit_code", -65'537, false},
      {"exit_code", 4'294'967'295ULL, true},
      {"exit_code", 4'294'967'296ULL, false},
      {"exit_code", 1.0, false},
      {"speech_seconds", 86'400, true},
      {"speech_seconds", 86'400.0, true},
      {"speech_seconds", 86'400.5, false},
      {"progress_fraction", -0.0, true},
      {"progress_fraction", std::nan(""), false},
      {"buffered_ms", Json::array({0, 0}), true},
      {"buffered_ms", Json::array({0, 0, 0}), false},
      {"buffered_ms", Json::array({1.0, 1}), false},
      {"parts", Json(std::vector<std::string>(10, "audio")), true},
      {"parts", Json(std::vector<std::string>(11, "audio")), false},
      {"parts", Json::array(), false},
      {"parts", Json::array({"Audio"}), false},
      {"truncated", true, true},
      {"truncated", 7, true},
      {"stage", "Bearer prepare", false},
      {"stage", "prepare/x", false},
      {"stage", "", false},
      {"stage", "prepare", true},
      {"release_id", "sk-123.4:5", true},
      {"stage", "sk-123.4:5", false},
      {"file", ".cc", true},
      {"file", std::string(61, 'a') + ".cc", true},
      {"file", std::string(62, 'a') + ".cc", false},
      {"file", "a..b.cc", false},
      {"file", "Journal.cc", false},
      {"session_id", "evaluation-live-123", true},
      {"session_id", "evaluation-live-12", false},
      {"session_id", "evaluation-live-0123", false},
      {"session_id", "evaluation-live-18446744073709551616", false},
      {"target_version", "123456789.0.1", true},
      {"target_version", "1234567890.0.1", false},
      {"target_version", "1.02.3", false},
      {"model_id", "whisper-1", true},
      {"model_id", "model-0F8FAD5B-D9CB-469F-A165-70867728950E", true},
      {"task_id", uuid, true},
      {"task_id", "{" + uuid + "}", false},
      {"task_id", "0f8fad5bd9cb469fa16570867728950e", false},
      {"outcome", "failed", true},
      {"outcome", "Failed", false},
      {"mode", "heavy", true},
      {"stage", "heavy", false},
      {"language", "en-GB", true},
      {"language", "en-gb", false},
      {"update_status", "idle", true},
      {"helper_state", "idle", false},
      {"outcome", "primary_fallback", true},
      {"status", "primary_fallback", false},
      {"reason_code", std::string(kFaultReasonCode), true},
      {"thread", "runtime-journal", true},
      {"thread", "my-thread", false},
  };
  // EXPECT lets the loop go on, so one run reports every wrong row. The NaN row would print as
  // null, because JSON has no NaN.
  for (const auto& c : cases)
    EXPECT_EQ(field_value_valid(c.key, c.value), c.accepted) << c.key << " = " << c.value.dump();
}

// The same key can be admitted or refused by its surroundings: rss_mb passes for resource_health
// from app but not from journal, and outcome passes there as "ok" but not as "failed". The
// pipeline row shows that an event outside the held ones admits even a made-up key.
TEST(FieldRules, HeldEventsAdmitOnlyTheirFixedPairs) {
  struct Case {
    const char* module;
    const char* event;
    const char* key;
    Json value;
    // Passed as the last argument of field_admitted. The two started_at rows differ only in this
    // flag, and only the one with true is admitted.
    bool allowance;
    bool admitted;
  };
  const Case cases[] = {
      {"journal", "resource_health", "rss_mb", 3, false, false},
      {"app", "resource_health", "rss_mb", 3, false, true},
      {"app", "resource_health", "stage", "prepare", false, false},
      {"app", "resource_health", "outcome", "ok", false, true},
      {"app", "resource_health", "outcome", "failed", false, false},
      {"app", "startup_already_running", "started_at", "2026-01-01T00:00:00+00:00", false, false},
      {"app", "startup_already_running", "started_at", "2026-01-01T00:00:00+00:00", true, true},
      {"app", "startup_instance_lock_failed", "system_error_code", 5, false, true},
      {"app", "web_content_process_terminated", "window", "recorder", false, true},
      {"app", "web_content_process_terminated", "window", "settings", false, false},
      {"pipeline", "step", "anything", "x", false, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(field_admitted(c.module, c.event, c.key, c.value, c.allowance), c.admitted) << c.event << " " << c.key;
}

// The lookups are binary searches: a word inserted out of order would be refused without a trace.
TEST(FieldRules, EveryTableIsSortedAndEveryKeyNamesAnExistingWordList) {
  // is_sorted tolerates equal neighbours, so this proves the order a binary search needs but not
  // that words are unique.
  auto sorted = [](std::span<const std::string_view> words) { return std::is_sorted(words.begin(), words.end()); };
  EXPECT_TRUE(sorted({tables::kModules, tables::kModules_count}));
  EXPECT_TRUE(sorted({tables::kEvents, tables::kEvents_count}));
  EXPECT_TRUE(sorted({tables::kSharedWords, tables::kSharedWords_count}));
  const size_t lists = tables::kWordLists_count;
  for (size_t i = 0; i < lists; ++i) EXPECT_TRUE(sorted(tables::kWordLists[i])) << "word list " << i;
  for (size_t i = 0; i < tables::kKeys_count; ++i) {
    const auto& k = tables::kKeys[i];
    if (i > 0) {
      // Strictly less, so a key entered twice fails as well as one out of order.
      EXPECT_LT(tables::kKeys[i - 1].key, k.key);
    }
    // For these two forms list is an index into kWordLists, so a value equal to the count would
    // already be out of bounds.
    if (k.form == tables::Form::Words || k.form == tables::Form::SharedPlus) {
      EXPECT_LT(k.list, lists) << k.key;
    }
  }
}

// Near misses matter as much as hits: "Journal" differs from a known module only in its capital
// and must be refused.
TEST(FieldRules, AllowListsAreCaseSensitive) {
  EXPECT_TRUE(is_known_module("journal"));
  EXPECT_FALSE(is_known_module("Journal"));
  EXPECT_TRUE(is_known_event("main_exit_observed"));
  EXPECT_TRUE(is_known_event("completed"));
  EXPECT_FALSE(is_known_event("clean_exit"));
}

}  // namespace
}  // namespace runtime_journal

namespace runtime_journal {
namespace {

// A count kept by hand beside its table once left the last event outside every lookup.
TEST(FieldRules, TheLastWordOfEveryTableIsFound) {
  EXPECT_TRUE(runtime_journal::is_known_module(tables::kModules[tables::kModules_count - 1]));
  EXPECT_TRUE(runtime_journal::is_known_event(tables::kEvents[tables::kEvents_count - 1]));
  // Named by its text, not through the count. With a count one short, kEvents[count - 1] would be
  // the last word but one and would still be found.
  EXPECT_TRUE(runtime_journal::is_known_event("workspace_location_startup"));
  EXPECT_TRUE(runtime_journal::in_shared_vocabulary(tables::kSharedWords[tables::kSharedWords_count - 1]));
}

}  // namespace
}  // namespace runtime_journal

namespace runtime_journal {
namespace {

// The core writes the line of a file it sets aside; every reason it gives is kept whole.
TEST(FieldRules, ASetAsideFileKeepsItsReasonAndRole) {
  // Both names must be known, or the record would be dropped whole, whatever its fields.
  EXPECT_TRUE(is_known_module("app") && is_known_event("file_set_aside"));
  for (std::string_view reason : {core::fs::kOwnedNotRegular, core::fs::kOwnedLink, core::fs::kOwnedOtherOwner,
                                  core::fs::kOwnedLooseMode, core::fs::kOwnedSeveralLinks}) {
    const Json fields = {{"reason_code", reason}, {"file_role", "held-states"}, {"outcome", "applied"}};
    auto [kept, rejected] = sanitize_fields(fields, "app", "file_set_aside");
    EXPECT_EQ(rejected, 0u) << reason;
    // Equality with the input shows that no value was altered and that no key was added or lost.
    EXPECT_EQ(kept, fields);
  }
  // The role accepted above is refused once it has a folder in front; the single field given is
  // the single one rejected.
  EXPECT_EQ(sanitize_fields({{"file_role", "data/held-states"}}, "app", "file_set_aside").second, 1u);
}

}  // namespace
}  // namespace runtime_journal

/*
 * Runs record_frontend_event over two tables, one of accepted and one of refused events. Accepted
 * rows are compared with the module, name and fields of the entry written; refused rows with the
 * exact refusal text and an empty journal. Each row gets its own capture, so entries of one row
 * cannot be counted for another.
 */
#include <gtest/gtest.h>

#include "core/journal.h"
#include "whats_new/frontend_events.h"

namespace {

using Json = core::json::Value;

// The two ids must parse as UUIDs, because the waveform and library events refuse anything else.
constexpr const char* kOp = "6f9619ff-8b86-4011-b42d-00c04fc964ff";
constexpr const char* kMemo = "0f8fad5b-d9cb-469f-a165-70867728950e";

// One accepted call and the entry it must produce. `journaled` is the complete expected object, so
// a member wrongly kept or dropped fails the comparison.
struct Accepted {
  const char* event;
  Json fields;  // null: absent
  const char* module;
  // Differs from `event` where a prefix is cut off: "recording_microphone_prompt" is journaled as
  // "microphone_prompt".
  const char* journaled_event;
  Json journaled;
};

TEST(FrontendEvents, AcceptedEventsJournalOneEntryUnderTheirFamily) {
  // The rows also fix what happens to odd fields: "extra" disappears from the waveform entry, a
  // count of -1 or 2.5 is left out while 3 stays, and a missing operation_id shows up as null in
  // the rename and conversation entries.
  const std::vector<Accepted> cases = {
      {"recording_microphone_prompt", Json{{"a", 1}}, "recording.capture", "microphone_prompt", Json{{"a", 1}}},
      {"onboarding_close_requested", Json::object(), "onboarding", "close_requested", Json::object()},
      {"completed", nullptr, "whats-new", "completed", Json::object()},
      {"citation_media", nullptr, "workspace", "citation_media", Json::object()},
      {"waveform_preview",
       Json{{"operation_id", kOp}, {"memo_id", kMemo}, {"stage", "request"}, {"outcome", "failed"},
            {"reason_code", "timeout"}, {"extra", true}},
       "workspace", "waveform_preview",
       Json{{"operation_id", kOp}, {"memo_id", kMemo}, {"stage", "request"}, {"outcome", "failed"},
            {"reason_code", "timeout"}}},
      {"library_entry_refresh", Json{{"operation_id", kOp}, {"outcome", "completed"}, {"count", 3}}, "workspace",
       "library_entry_refresh", Json{{"operation_id", kOp}, {"outcome", "completed"}, {"count", 3}}},
      {"library_entry_refresh", Json{{"operation_id", kOp}, {"outcome", "completed"}, {"count", -1}}, "workspace",
       "library_entry_refresh", Json{{"operation_id", kOp}, {"outcome", "completed"}}},
      {"library_entry_refresh", Json{{"operation_id", kOp}, {"outcome", "completed"}, {"count", 2.5}}, "workspace",
       "library_entry_refresh", Json{{"operation_id", kOp}, {"outcome", "completed"}}},
      {"recording_rename", Json{{"outcome", "opened"}}, "workspace", "recording_rename",
       Json{{"outcome", "opened"}, {"operation_id", nullptr}}},
      {"transcript_editor", Json{{"stage", "closed"}, {"reason_code", "notes_dirty"}, {"status", 2}}, "workspace",
       "transcript_editor", Json{{"stage", "closed"}, {"reason_code", "notes_dirty"}, {"status", 2}}},
      {"assistant_conversation", Json{{"stage", "delete"}, {"outcome", "failed"}, {"reason_code", "busy"}},
       "assistant-history", "assistant_conversation",
       Json{{"operation_id", nullptr}, {"stage", "delete"}, {"outcome", "failed"}, {"reason_code", "busy"}}},
  };
  for (const auto& c : cases) {
    runtime_journal::ScopedCapture journal;
    std::optional<Json> fields;
    // A null in the table leaves the optional empty, which is how a call without fields is made.
    if (!c.fields.is_null()) fields = c.fields;
    ASSERT_TRUE(whats_new::record_frontend_event(c.event, fields)) << c.event;
    auto entries = journal.sink().entries();
    // Stops the test here if the number is wrong, because the lines below index the first entry.
    ASSERT_EQ(entries.size(), 1u) << c.event;
    EXPECT_EQ(entries[0].module, c.module);
    EXPECT_EQ(entries[0].event, c.journaled_event);
    EXPECT_EQ(entries[0].fields, c.journaled) << c.event;
  }
}

// One refused call and its message; null fields again mean that none are passed.
struct Refused {
  const char* event;
  Json fields;
  const char* text;
};

TEST(FrontendEvents, RefusedEventsJournalNothing) {
  // Some rows depend on the order of the checks. "onboarding_flying" gets the setup text, while
  // "recording_elsewhere" falls through to the general update text. Each waveform row with fields
  // breaks one condition only: a memo_id that is no UUID, or a reason outside the list. A
  // transcript row without a reason_code passes the stage check and is refused for the reason; a
  // numeric reason_code is refused because it is not text.
  const std::vector<Refused> cases = {
      {"onboarding_flying", Json::object(), "Unsupported setup event"},
      {"Completed", Json::object(), "Unsupported update event"},
      {"", Json::object(), "Unsupported update event"},
      {"recording_elsewhere", Json::object(), "Unsupported update event"},
      {"completed", Json::array(), "Update event fields must be an object"},
      {"citation_playback", Json(5), "Citation event fields must be an object"},
      {"recording_system_audio_only", Json("x"), "Recording access fields must be an object"},
      {"onboarding_step", Json(true), "Setup event fields must be an object"},
      {"waveform_preview",
       Json{{"operation_id", kOp}, {"memo_id", "memo"}, {"stage", "request"}, {"outcome", "failed"}},
       "Unsupported waveform request receipt"},
      {"waveform_preview",
       Json{{"operation_id", kOp}, {"memo_id", kMemo}, {"stage", "request"}, {"outcome", "failed"},
            {"reason_code", "slow"}},
       "Unsupported waveform request receipt"},
      {"waveform_preview", nullptr, "Unsupported waveform request receipt"},
      {"recording_rename", Json{{"outcome", "done"}}, "Unsupported recording rename outcome"},
      {"transcript_editor", Json{{"stage", "open"}, {"reason_code", "editor_open"}}, "Unsupported transcript editor stage"},
      {"transcript_editor", Json{{"stage", "closed"}}, "Unsupported transcript editor reason"},
      {"library_entry_refresh", Json{{"operation_id", kOp}, {"outcome", "done"}}, "Unsupported library refresh receipt"},
      {"assistant_conversation", Json{{"stage", "rename"}}, "Unsupported conversation event"},
      {"assistant_conversation", Json{{"stage", "delete"}, {"outcome", "failed"}, {"reason_code", 5}},
       "Unsupported conversation failure reason"},
  };
  for (const auto& c : cases) {
    runtime_journal::ScopedCapture journal;
    std::optional<Json> fields;
    if (!c.fields.is_null()) fields = c.fields;
    auto r = whats_new::record_frontend_event(c.event, fields);
    // Must hold before error() is read, since an accepted call has no error to look at.
    ASSERT_FALSE(r) << c.event;
    EXPECT_EQ(r.error().message, c.text) << c.event;
    // Shows that the refusal came before anything was recorded, not merely that an error was
    // returned.
    EXPECT_TRUE(journal.sink().entries().empty()) << c.event;
  }
}

}  // namespace

/*
 * Checks how a stored memo is adjusted before it is shown, using JSON texts as input. One function
 * returns a view that may lack the processing request. Two others edit the memo in place and turn
 * summary waits that will not be fulfilled into "off". A check on the memo's text tells beforehand
 * whether such an edit could change anything, and one test holds that check and the label to the
 * same answer. Memos with a status other than "ready" keep their waits and requests throughout.
 */
#include "pipeline/memo_views.h"

#include <gtest/gtest.h>

#include "testing/json.h"

namespace pipeline {
namespace {

using core::json::Value;

Value J(std::string_view text) { return vtest::json(text); }

TEST(ProcessingReadView, DropsTheRequestOfAReadyMemoThatWaits) {
  struct Case {
    const char* memo;
    bool dropped;
  };
  // Either wait is enough to drop the request: a summary or a speaker stage in "waiting-model". A
  // summary that is "off" is no wait, and a memo still summarizing keeps its request even though
  // its summary state matches.
  const Case cases[] = {
      {R"({"status":"ready","auto_processing":{"summary":"waiting-model"},"processing_request":{"mode":"x"}})", true},
      {R"({"status":"ready","speaker_diarization":{"state":"waiting-model"},"processing_request":{"mode":"x"}})", true},
      {R"({"status":"ready","auto_processing":{"summary":"off"},"processing_request":{"mode":"x"}})", false},
      {R"({"status":"summarizing","auto_processing":{"summary":"waiting-model"},"processing_request":{"mode":"x"}})",
       false},
  };
  for (const auto& c : cases) {
    Value view = processing_read_view(J(c.memo));
    EXPECT_EQ(view["processing_request"].is_null(), c.dropped) << c.memo;
  }
}

TEST(RetireStaleSummaryWaits, ProjectionRules) {
  // Maps a recorder device id to whether that device summarises. Of two memos that differ only in
  // the device, the one from "dev-off" loses its wait and the one from "dev-on" keeps it.
  const std::map<std::string, bool> switches = {{"dev-off", false}, {"dev-on", true}};
  struct Case {
    const char* memo;
    // When true, the plain memo's "waiting" stays as it is. It does not help a local import
    // without auto_summarize, whose "pending" still becomes "off". The explicit_summary row keeps
    // its wait with the flag false.
    bool keep_ordinary;
    const char* summary;          // expected auto_processing.summary
    const char* recorder_state;   // expected recorder_summary_state, or nullptr when absent
  };
  // The two states are retired separately: in the row with "done", the finished summary stays
  // while "held_for_reconstruction" beside it becomes "off".
  const Case cases[] = {
      {R"({"status":"summarizing","auto_processing":{"summary":"waiting-model"}})", false, "waiting-model", nullptr},
      {R"({"status":"ready","recorder_device_id":"dev-off","auto_processing":{"summary":"waiting-model"}})", false,
       "off", nullptr},
      {R"({"status":"ready","recorder_device_id":"dev-on","auto_processing":{"summary":"waiting-model"}})", false,
       "waiting-model", nullptr},
      {R"({"status":"ready","recorder_source_identity":"x","auto_processing":{"summary":"pending"}})", false,
       "pending", nullptr},
      {R"({"status":"ready","auto_processing":{"local_import":true,"auto_summarize":true,"summary":"pending"}})", false,
       "pending", nullptr},
      {R"({"status":"ready","auto_processing":{"local_import":true,"summary":"pending"}})", true, "off", nullptr},
      {R"({"status":"ready","auto_processing":{"summary":"waiting"}})", true, "waiting", nullptr},
      {R"({"status":"ready","auto_processing":{"summary":"done"},"recorder_summary_state":"held_for_reconstruction"})",
       false, "done", "off"},
      {R"({"status":"ready","auto_processing":{"summary":"waiting","explicit_summary":true}})", false, "waiting",
       nullptr},
  };
  for (const auto& c : cases) {
    Value memo = J(c.memo);
    retire_stale_summary_waits(memo, c.keep_ordinary, switches);
    EXPECT_EQ(memo["auto_processing"]["summary"], c.summary) << c.memo;
    if (c.recorder_state) {
      EXPECT_EQ(memo["recorder_summary_state"], c.recorder_state) << c.memo;
    }
  }
}

// The list skips the tree of a memo the check answers false for, so such a memo must come out of
// the label unchanged however aggressive the settings.
TEST(ProcessingStatusLabel, AMemoTheTextCheckPassesOverNeverChanges) {
  // Together with the preference false passed below, this switches summaries off both for plain
  // memos and for the known recorder device, so a wait has the least chance of surviving.
  const Value devices = J(R"({"dev":{"auto_summarize":false}})");
  struct Case {
    const char* memo;
    bool may_change;
  };
  // The third row has "pending" inside its title and must still answer false: the word counts as a
  // state, not as text anywhere in the memo.
  const Case cases[] = {
      {R"({"status":"ready","auto_processing":{"summary":"done"},"recorder_summary_state":"completed"})", false},
      {R"({"status":"ready","recorder_device_id":"dev","auto_processing":{"summary":"failed"}})", false},
      {R"({"status":"ready","title":"pending review","auto_processing":{"summary":"off"}})", false},
      {R"({"status":"ready","auto_processing":{"summary":"pending"}})", true},
      {R"({"status":"ready","auto_processing":{"summary":"waiting-cloud-authorization"}})", true},
      {R"({"status":"ready","auto_processing":{"summary":"waiting"}})", true},
      {R"({"status":"ready","recorder_device_id":"dev","recorder_summary_state":"waiting_for_model"})", true},
      {R"({"status":"ready","recorder_summary_state":"held_for_reconstruction"})", true},
  };
  for (const auto& c : cases) {
    const Value memo = J(c.memo);
    // The check receives the serialized memo, not the parsed value, so the test writes it out in
    // compact form first.
    EXPECT_EQ(may_hold_retirable_summary_wait(core::json::write_compact(memo)), c.may_change) << c.memo;
    // The label edits its argument, so it works on a copy and the original remains for the
    // comparison.
    Value labelled = memo;
    processing_status_label(labelled, false, devices);
    // A false answer promises that the label leaves the memo alone. The rows that answer true are
    // chosen so that the label really changes them.
    if (!c.may_change) EXPECT_EQ(labelled, memo) << c.memo;
    else EXPECT_NE(labelled, memo) << c.memo;
  }
}

TEST(ProcessingStatusLabel, ShowsWhatAutomaticSummarisingWillDo) {
  // The three devices cover a switch that is off, one that is on, and one that holds the text "no"
  // instead of a boolean. The last is treated like a device that is not listed: the wait stays.
  const Value devices = J(R"({"dev-off":{"auto_summarize":false,"connected":true},"dev-on":{"auto_summarize":true},
                               "dev-unset":{"auto_summarize":"no"}})");
  // An empty optional is a third answer beside true and false. Without a preference a
  // "waiting-model" summary stays, while false turns it "off".
  const std::optional<bool> unset;
  struct Case {
    const char* name;
    const char* memo;
    std::optional<bool> preference;
    const char* summary;         // expected auto_processing.summary
    const char* recorder_state;  // expected recorder_summary_state, or nullptr when absent
  };
  // The preference decides for plain memos. A local import or a known recorder device follows its
  // own switch instead, in both directions: "dev-on" keeps its wait under false, and "dev-off"
  // loses it under true. A request snapshot can also override: summary_requested true keeps the
  // wait under false, and summary_requested_manually false retires it despite explicit_summary.
  const Case cases[] = {
      {"busy memo untouched", R"({"status":"summarizing","auto_processing":{"summary":"waiting-transcript"},
          "recorder_summary_state":"pending"})", false, "waiting-transcript", "pending"},
      {"preference on keeps the wait", R"({"status":"ready","auto_processing":{"summary":"waiting-transcript"}})",
       true, "waiting-transcript", nullptr},
      {"preference unset keeps the wait", R"({"status":"ready","auto_processing":{"summary":"waiting-model"}})",
       unset, "waiting-model", nullptr},
      {"preference off retires both", R"({"status":"ready","auto_processing":{"summary":"waiting-model"},
          "recorder_summary_state":"waiting_for_model"})", false, "off", "off"},
      {"preference off leaves settled states", R"({"status":"ready","auto_processing":{"summary":"failed"},
          "recorder_summary_state":"completed"})", false, "failed", "completed"},
      {"snapshot asks for a summary", R"({"status":"ready","auto_processing":{"summary":"waiting-transcript"},
          "processing_request":{"snapshot":{"summary_requested":true}}})", false, "waiting-transcript", nullptr},
      {"snapshot declines a manual summary", R"({"status":"ready","auto_processing":{"summary":"waiting-transcript",
          "explicit_summary":true},"processing_request":{"snapshot":{"summary_requested_manually":false}}})",
       false, "off", nullptr},
      {"local import that summarises", R"({"status":"ready","auto_processing":{"local_import":true,
          "auto_summarize":true,"summary":"pending"}})", false, "pending", nullptr},
      {"local import that does not, preference on", R"({"status":"ready","auto_processing":{"local_import":true,
          "auto_summarize":false,"summary":"pending"}})", true, "off", nullptr},
      {"recorder device that summarises", R"({"status":"ready","recorder_device_id":"dev-on",
          "auto_processing":{"summary":"waiting-transcript"},"recorder_summary_state":"held_for_reconstruction"})",
       false, "waiting-transcript", "held_for_reconstruction"},
      {"recorder device that does not, preference on", R"({"status":"ready","recorder_device_id":"dev-off",
          "auto_processing":{"summary":"waiting-transcript"},"recorder_summary_state":"held_for_reconstruction"})",
       true, "off", "off"},
      {"recorder device without a boolean switch", R"({"status":"ready","recorder_device_id":"dev-unset",
          "auto_processing":{"summary":"pending"}})", false, "pending", nullptr},
      {"recorder device not known", R"({"status":"ready","recorder_device_id":"dev-gone",
          "auto_processing":{"summary":"pending"}})", false, "pending", nullptr},
  };
  for (const auto& c : cases) {
    Value memo = J(c.memo);
    processing_status_label(memo, c.preference, devices);
    EXPECT_EQ(memo["auto_processing"]["summary"], c.summary) << c.name;
    if (c.recorder_state) {
      EXPECT_EQ(memo["recorder_summary_state"], c.recorder_state) << c.name;
    } else {
      // The label may change a recorder state that is there but must not add one to a memo that
      // has none.
      EXPECT_FALSE(memo.contains("recorder_summary_state")) << c.name;
    }
  }
}

TEST(ProcessingStatusLabel, DevicesThatAreNotAnObjectSwitchNothing) {
  // Null and an array hold no devices. The third value is an object, but its entry for "dev-off"
  // is a bare false rather than an object with auto_summarize, so it is not read as a switch. The
  // wait stays "pending" although the preference is false.
  for (const char* devices : {"null", "[]", R"({"dev-off":false})"}) {
    Value memo = J(R"({"status":"ready","recorder_device_id":"dev-off","auto_processing":{"summary":"pending"}})");
    processing_status_label(memo, false, J(devices));
    EXPECT_EQ(memo["auto_processing"]["summary"], "pending") << devices;
  }
}

}  // namespace
}  // namespace pipeline

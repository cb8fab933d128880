#include <sys/utsname.h>

#include <filesystem>

#include <fmt/format.h>
#include <thread>

#include "analytics/tests/analytics_test_support.h"
#include "core/clock.h"

namespace analytics::testing {
namespace {

using ::testing::ElementsAre;

// Has the form of a UUID, which the accepted download row needs; the validation table shows that
// `abc` as a task id is refused.
constexpr const char* kTask = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

class Events : public AnalyticsFixture {
 protected:
  // Generation that `track` expects with each event. An event carrying one from before a switch is
  // dropped, so tests that start a new state read it again.
  uint64_t g = 0;
  // The consent file has to be written before start, which takes the enabled state from it.
  // Clearing the library and the journal last removes whatever starting left there, so tests can
  // compare whole lists.
  void SetUp() override {
    write_consent(kOn);
    start(true);
    g = state->enabled_generation().second;
    lib.clear();
    journal.sink().clear();
  }
  // Tracks one event and answers what reached the library ("" when nothing did).
  std::string sent(std::string_view name, Json params) {
    // The library keeps events from earlier calls, so only a grown count proves that the last
    // entry belongs to this one.
    const size_t before = lib.events().size();
    state->track(g, name, std::move(params));
    // Ends the worker too, which limits `sent` to one call per started state.
    drain();
    auto events = lib.events();
    return events.size() > before ? events.back() : std::string();
  }
  // Asks the running machine, so the expected `cpu_arch` holds on whatever architecture runs the
  // test.
  static std::string arch() {
    struct utsname u {};
    ::uname(&u);
    return u.machine;
  }
};

TEST_F(Events, AcceptedEventsCarryTheStandardKeysInByteOrder) {
  // The null `format` is left out of the result, while the version, architecture, platform and
  // schema members are added. Byte order puts `action` before `app_version` because `c` sorts
  // before `p`.
  EXPECT_EQ(sent("result_action", Json{{"result_type", "summary"}, {"action", "copy"}, {"outcome", "success"},
                                       {"format", nullptr}}),
            std::string(R"(result_action {"action":"copy","app_version":"0.2.1","cpu_arch":")") + arch() +
                R"(","outcome":"success","platform":"linux","result_type":"summary","schema_version":1})");
  EXPECT_THAT(journal_of("analytics"), ElementsAre("completed event success"));
}

// The bound on `elapsed_ms` is inclusive: 10^15 passes, even as a floating-point number, and 10^15
// + 1 does not. Text values are compared with their case, so `Success` is refused. One bad
// parameter refuses the whole event instead of being cut out of it.
TEST_F(Events, ValidationTable) {
  struct Case {
    const char* what;
    std::string name;
    Json params;
    bool accepted;
  } cases[] = {
      {"app_ready", "app_ready", Json{{"elapsed_ms", 5}}, true},
      {"10^15 accepted", "app_ready", Json{{"elapsed_ms", 1e15}}, true},
      {"10^15 + 1 refused", "app_ready", Json{{"elapsed_ms", uint64_t{1'000'000'000'000'001}}}, false},
      {"-1 refused", "app_ready", Json{{"elapsed_ms", -1}}, false},
      {"-0.5 refused", "app_ready", Json{{"elapsed_ms", -0.5}}, false},
      {"Success refused", "result_action", Json{{"result_type", "summary"}, {"action", "view"}, {"outcome", "Success"}}, false},
      {"a number for outcome", "result_action", Json{{"result_type", "summary"}, {"action", "view"}, {"outcome", 3}}, true},
      {"cache_hit not in result_action", "result_action", Json{{"result_type", "summary"}, {"cache_hit", true}}, false},
      {"resume_used in download start", "model_download_started",
       Json{{"task_id", kTask}, {"model_id", "whisper-small"}, {"model_type", "transcription"}, {"resume_used", true}}, true},
      {"boolean not allowed", "app_ready", Json{{"elapsed_ms", true}}, false},
      {"unknown model id", "model_download_started", Json{{"model_id", "my-model"}}, false},
      {"task id not a uuid", "processing_stage", Json{{"task_id", "abc"}}, false},
      {"template version", "processing_finished", Json{{"template_version", "v1.2-3_4"}}, true},
      {"template version letter", "processing_finished", Json{{"template_version", "1.2a"}}, false},
      {"array", "app_ready", Json{{"elapsed_ms", Json::array()}}, false},
      {"object", "app_ready", Json{{"elapsed_ms", Json::object()}}, false},
      {"params not an object", "app_ready", Json::array(), false},
      {"download pause event", "model_download_paused", Json::object(), false},
  };
  for (const auto& c : cases) {
    journal.sink().clear();
    const std::string out = sent(c.name, c.params);
    EXPECT_EQ(!out.empty(), c.accepted) << c.what << ": " << out;
    if (!c.accepted) {
      // A refusal leaves exactly one record and none for the event itself, which is why the
      // journal is cleared at the start of each round.
      EXPECT_THAT(journal_of("analytics"), ElementsAre("failed validation failed")) << c.what;
    }
    state = Analytics::start(options(true));  // drain() ended the worker
    g = state->enabled_generation().second;
  }
}

TEST_F(Events, TwentyTwoValidParametersAreDropped) {
  Json p = Json::object();
  // Keys k00 to k20 hold null and `elapsed_ms` makes 22 members, so only one member has a value;
  // the event is still refused as a whole.
  for (int i = 0; i < 21; ++i) p[fmt::format("k{:02}", i)] = nullptr;
  p["elapsed_ms"] = 1;
  ASSERT_EQ(p.size(), 22u);
  EXPECT_EQ(sent("app_ready", p), "");
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed validation failed"));
}

TEST_F(Events, AppReadyOncePerProcessAndOnlyWhileEnabled) {
  state->ui_event("app_ready");
  state->ui_event("app_ready");
  drain();
  ASSERT_EQ(lib.events().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(lib.events()[0].rfind("app_ready {\"app_version\"", 0), 0u);

  write_consent(kOff);
  // A new state is needed because drain() ended the worker of the first one.
  state = Analytics::start(options(true));
  lib.clear();
  state->ui_event("app_ready");  // off: nothing, and nothing is remembered
  ASSERT_TRUE(state->set_enabled(true));
  drain();
  EXPECT_TRUE(lib.events().empty());
}

TEST_F(Events, EventMadeBeforeASwitchIsDroppedOnTheMainThread) {
  const uint64_t before = g;
  // Off and on again leaves analytics enabled but under another generation, so the event is
  // dropped for its age and not for lack of consent.
  ASSERT_TRUE(state->set_enabled(false));
  ASSERT_TRUE(state->set_enabled(true));
  state->track(before, "app_ready", Json{{"elapsed_ms", 1}});
  drain();
  EXPECT_TRUE(lib.events().empty());
  // Looks for an event record in each line instead of demanding an empty journal, so records of
  // the two switches would not fail the test.
  for (const auto& line : journal_of("analytics")) EXPECT_EQ(line.find(" event "), std::string::npos) << line;
}

TEST_F(Events, TheHundredTwentyNinthQueuedEventIsDroppedWithoutBlocking) {
  // Nothing takes events out before drain(), so values 0 to 127 fill the queue exactly and the
  // next one, 128, finds no room.
  for (int i = 0; i < 128; ++i) state->track(g, "app_ready", Json{{"elapsed_ms", i}});
  EXPECT_TRUE(journal_of("analytics").empty());
  state->track(g, "app_ready", Json{{"elapsed_ms", 128}});
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed queue failed"));
  EXPECT_EQ(state->queue_dropped(), 1u);
  drain();
  EXPECT_EQ(lib.events().size(), 128u);
}

TEST_F(Events, LibraryRefusalIsJournaledAndNotRetried) {
  lib.event_answer = -3;
  EXPECT_NE(sent("app_ready", Json{{"elapsed_ms", 1}}), "");
  EXPECT_EQ(lib.events().size(), 1u);
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed event failed"));
}

TEST_F(Events, SlowMainThreadTurnsAnalyticsOffForTheRun) {
  core::ManualClock clock;
  // Started again with the manual clock, so the worker's wait runs on that clock and the test
  // needs no real seconds.
  state = Analytics::start(options(true, &clock));
  g = state->enabled_generation().second;
  lib.clear();
  journal.sink().clear();
  main_thread.mode = MainMode::Hold;  // a main-thread job that takes 6 s
  state->track(g, "app_ready", Json{{"elapsed_ms", 1}});
  drain();  // the worker gives up after 5 s on the clock and ends
  // The timeout also rewrites the consent file, so analytics stays off at the next start as well.
  EXPECT_EQ(consent_text(), kOff);
  const Json s = state->consent_state();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["available"], false);
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed dispatch failed"));
  main_thread.run_held();  // the late dispatch sends nothing; collection goes off
  EXPECT_TRUE(lib.events().empty());
  EXPECT_THAT(lib.taken(), ElementsAre("collection 0"));
  journal.sink().clear();
  // The generation is the one from before the timeout, and the event is refused at the queue
  // without reaching the main thread.
  state->track(g, "app_ready", Json{{"elapsed_ms", 1}});
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed queue failed"));
  // Giving consent again cannot bring analytics back within this run.
  auto r = state->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "analytics_unavailable");
}

// A post the main thread refuses is journalled, and the missing acknowledgement then turns
// analytics off with its own record.
TEST_F(Events, ARefusedPostIsJournaledAndThenTurnsAnalyticsOff) {
  main_thread.mode = MainMode::Refuse;
  journal.sink().clear();
  state->track(g, "app_ready", Json{{"elapsed_ms", 1}});
  drain();
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed dispatch failed", "failed dispatch failed"));
  EXPECT_EQ(state->consent_state()["available"], false);
  EXPECT_EQ(consent_text(), kOff);
}

TEST_F(Events, RealWorkerThreadDeliversInQueueOrder) {
  real_worker = true;
  state = Analytics::start(options(true));
  g = state->enabled_generation().second;
  lib.clear();
  for (int i = 0; i < 5; ++i) state->track(g, "app_ready", Json{{"elapsed_ms", i}});
  // Waits at most 5000 rounds of at least 1 ms, so a worker that never delivers fails the size
  // check below instead of hanging the test.
  for (int spins = 0; lib.events().size() < 5 && spins < 5000; ++spins)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto events = lib.events();
  ASSERT_EQ(events.size(), 5u);
  // The comma closes the number, so a longer value starting with the same digit would not match.
  for (int i = 0; i < 5; ++i) EXPECT_NE(events[i].find(fmt::format("\"elapsed_ms\":{},", i)), std::string::npos);
}

TEST_F(Events, BuildersFollowConsent) {
  // The `false` becomes the outcome `failed` in the event.
  state->record_result("summary", "export", false, std::string("pdf"));
  state->record_result("memo", "view", true, std::nullopt);  // not a result type: nothing
  state->record_feature_blocked("summary", "Connection refused");
  state->mark_started("import-1");
  // Finishing uses up the start marked above, so the identical call that follows finds nothing to
  // report.
  state->record_audio_import_finished("import-1", "success", 42, 3.5, std::string("audio"), std::nullopt);
  state->record_audio_import_finished("import-1", "success", 42, 3.5, std::nullopt, std::nullopt);  // gone
  state->mark_started("rec-1");
  state->record_recording_finished("rec-1", "interrupted", std::nullopt, std::string("microphone"), std::string("other"));
  drain();
  const auto events = lib.events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_NE(events[0].find(R"("format":"pdf")"), std::string::npos);
  EXPECT_NE(events[0].find(R"("outcome":"failed")"), std::string::npos);
  EXPECT_NE(events[1].find(R"(feature_blocked {"app_version")"), std::string::npos);
  EXPECT_NE(events[1].find(R"("error_code":"network")"), std::string::npos);
  EXPECT_NE(events[2].find(R"("transferred_bytes":42)"), std::string::npos);
  EXPECT_NE(events[2].find(R"("elapsed_ms":)"), std::string::npos);
  EXPECT_NE(events[3].find(R"("input_source":"microphone")"), std::string::npos);
  // The interrupted recording carries no elapsed time, although its start was marked.
  EXPECT_EQ(events[3].find("elapsed_ms"), std::string::npos);
}

TEST_F(Events, PendingStartsAreCappedAndNeedConsent) {
  // 128 starts are kept, k0 to k127; k128 and k129 are turned away and the older ones stay.
  for (int i = 0; i < 130; ++i) state->mark_started(fmt::format("k{}", i));
  state->record_recording_finished("k127", "success", 1.0, std::nullopt, std::nullopt);
  state->record_recording_finished("k128", "success", 1.0, std::nullopt, std::nullopt);  // never stored
  drain();
  EXPECT_EQ(lib.events().size(), 1u);

  write_consent(kOff);
  state = Analytics::start(options(true));
  state->mark_started("off");  // not enabled: nothing is remembered
  ASSERT_TRUE(state->set_enabled(true));
  state->record_recording_finished("off", "success", 1.0, std::nullopt, std::nullopt);
  drain();
  // The library was not cleared after the first half, so a count still at 1 means the second half
  // sent nothing.
  EXPECT_EQ(lib.events().size(), 1u);
}

// Matching ignores case, and where a text fits several labels one of them wins: a cancellation
// that mentions connecting is `cancelled`, not `network`. Text that fits none, the empty one
// included, becomes `other`.
TEST(Labels, ErrorCodes) {
  struct Case {
    const char* text;
    const char* label;
  } cases[] = {
      {"", "other"},
      {"CONNECTION reset", "network"},
      {"cancelled while connecting", "cancelled"},
      {"SHA-256 differs", "checksum_mismatch"},
      {"allocation failed", "out_of_memory"},
      {"request timed out", "timeout"},
      {"no reply in 180 seconds", "timeout"},
      {"Disk full", "disk_full"},
      {"Access denied", "permission"},
      {"the model is not installed", "model_missing"},
      {"401 Unauthorized", "authentication"},
      {"HTTP 500", "network"},
      {"something odd", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_error_code(c.text), c.label) << c.text;
}

// Known ids pass through only in their exact spelling. Everything else but the empty id becomes
// `custom`, so the name of a user's own template does not leave through this label.
TEST(Labels, Templates) {
  EXPECT_EQ(template_label(""), "none");
  EXPECT_EQ(template_label("study-notes"), "study-notes");
  EXPECT_EQ(template_label("Study-Notes"), "custom");
  EXPECT_EQ(template_label("my-own"), "custom");
}

}  // namespace
}  // namespace analytics::testing

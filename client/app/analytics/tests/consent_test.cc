/*
 * Checks how the consent file, the policy and the library's answers together decide whether
 * collection runs, at startup and when it is switched later. Each fixture test writes a consent
 * file or leaves it absent, starts analytics against the fake library and main thread, then
 * compares the file, the calls received, the reported state and the journal. The fixture keeps the
 * worker's body instead of running it, so queued events reach the fake library only through
 * drain(). The AnalyticsSlot tests cover the process-wide functions while no state is published,
 * and the last test covers them with one.
 */
#include <sys/stat.h>

#include <filesystem>

#include "analytics/tests/analytics_test_support.h"
#include "core/clock.h"

namespace analytics::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;


using Startup = AnalyticsFixture;

// A first run with no file: the policy alone turns collection on, and the record ends up enabled.
// Besides the final state, the test looks at the file at the moment the library is initialised.
TEST_F(Startup, MissingConsentFileStartsCollectionWhenThePolicyAllows) {
  auto o = options(/*policy_allowed=*/true);
  std::string record_at_library_start;
  // The inner function is copied into the lambda before the assignment replaces it, so the wrapper
  // calls the fake and not itself. It reads the file at that instant, which the checks after
  // start() could not see.
  o.library.initialize = [&, inner = o.library.initialize](const char* id) {
    record_at_library_start = consent_text();
    return inner(id);
  };
  state = Analytics::start(std::move(o));
  EXPECT_EQ(record_at_library_start, kOff) << "written off before anything starts";
  EXPECT_EQ(consent_text(), kOn);
  EXPECT_THAT(lib.taken(), ElementsAre("initialize com.calbrest.vesperlyn", "collection 1"));
  const Json s = state->consent_state();
  EXPECT_EQ(s, (Json{{"available", true}, {"enabled", true}, {"needs_attention", false}, {"policy_allowed", true},
                     {"policy_version", 1}, {"supported", true}}));
  // Comparing Json objects does not show how they are written out, so the exact text and key order
  // are checked separately.
  EXPECT_EQ(s.dump(), R"({"available":true,"enabled":true,"needs_attention":false,"policy_allowed":true,)"
                      R"("policy_version":1,"supported":true})");
  EXPECT_THAT(journal_of("analytics"), ElementsAre("completed startup success"));
  auto [enabled, g] = state->enabled_generation();
  EXPECT_TRUE(enabled);
  state->track(g, "app_ready", Json{{"elapsed_ms", 1}});
  // The event is only queued until here; drain() closes the queue and runs the worker on this
  // thread, which makes the count below exact.
  drain();
  EXPECT_EQ(lib.events().size(), 1u);
}

// A first run whose library refuses to start ends off, with the record rewritten as disabled.
TEST_F(Startup, MissingConsentFileWithARefusingLibraryEndsOff) {
  // Initialising still succeeds with 1, so the refusal comes at "collection 1". The start answers
  // it with "collection 0" before it gives up.
  lib.collection_answer = 0;
  start(true);
  EXPECT_THAT(lib.taken(), ElementsAre("initialize com.calbrest.vesperlyn", "collection 1", "collection 0"));
  EXPECT_EQ(consent_text(), kOff);
  const Json s = state->consent_state();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["needs_attention"], true);
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed startup failed"));
}

// Without the policy a missing file is not a failure: the journal says "skipped", no attention is
// asked for, and no file appears that could later pass for the user's own choice.
TEST_F(Startup, MissingConsentFileWithoutPolicyWritesNothing) {
  start(false);
  EXPECT_FALSE(fs::exists(consent()));
  const Json s = state->consent_state();
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(s["policy_allowed"], false);
  EXPECT_EQ(s["needs_attention"], false);
  EXPECT_THAT(journal_of("analytics"), ElementsAre("completed startup skipped"));
}

// An enabled record together with the policy is the plain path: one initialise, one collection
// call and a record with the same text afterwards.
TEST_F(Startup, ConsentedRecordStartsTheLibraryAndCollection) {
  write_consent(kOn);
  start(true);
  EXPECT_THAT(lib.taken(), ElementsAre("initialize com.calbrest.vesperlyn", "collection 1"));
  const Json s = state->consent_state();
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["needs_attention"], false);
  EXPECT_EQ(consent_text(), kOn);
  EXPECT_THAT(journal_of("analytics"), ElementsAre("completed startup success"));
  // The double spaces are an empty stage: journal_of joins event, stage and outcome, and these
  // tellomar entries have no stage.
  EXPECT_THAT(journal_of("tellomar"), ElementsAre("started  started", "completed  success"));
}

// The policy overrides the record but does not rewrite it, so the user's yes is still in the file
// while nothing reaches the library.
TEST_F(Startup, ConsentWithoutPolicyStaysOff) {
  write_consent(kOn);
  start(false);
  EXPECT_TRUE(lib.taken().empty());
  EXPECT_EQ(state->consent_state()["enabled"], false);
  EXPECT_EQ(consent_text(), kOn);
}

// A file that cannot be accepted as it stands is neither repaired nor replaced. It counts as off
// and asks for attention, unlike a missing file, which the policy may turn into a yes.
TEST_F(Startup, UnusableConsentFilesStayUnchangedAndOff) {
  // The cases build on a good record, so each differs in one respect. Padding it with spaces to
  // 1025 bytes leaves valid JSON, which means only the length can be the reason for refusing it.
  const std::string valid = kOn;
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"1025 bytes", valid + std::string(1025 - valid.size(), ' ')},
      {"policy 2", R"({"policy_version":2,"enabled":true})"},
      {"extra key", R"({"policy_version":1,"enabled":true,"x":1})"},
      {"repeated key", R"({"policy_version":1,"enabled":true,"enabled":true})"},
      {"trailing text", valid + " x"},
  };
  for (const auto& c : cases) {
    // Calls and journal entries build up across starts, so both are cleared for each case;
    // otherwise the checks below would also see the previous one.
    lib.clear();
    journal.sink().clear();
    write_consent(c.text);
    start(true);
    EXPECT_EQ(consent_text(), c.text) << c.name;
    EXPECT_TRUE(lib.taken().empty()) << c.name;
    const Json s = state->consent_state();
    EXPECT_EQ(s["enabled"], false) << c.name;
    EXPECT_EQ(s["needs_attention"], true) << c.name;
    EXPECT_THAT(journal_of("analytics"), ElementsAre("failed startup failed")) << c.name;
    // The next start replaces `state`, and TearDown stops only the last one, so each state is
    // stopped in its own round.
    state->stop_worker();
  }
  // A link to a good record is unusable too, and stays a link.
  fs::remove(consent());
  const fs::path real = dir.path() / "real.json";
  std::ofstream(real) << kOn;
  // The target holds an accepted record, so only the link itself can be the reason for the
  // refusal.
  fs::create_symlink(real, consent());
  start(true);
  EXPECT_TRUE(fs::is_symlink(consent()));
  EXPECT_TRUE(lib.taken().empty());
  EXPECT_EQ(state->consent_state()["needs_attention"], true);
}

// Here the refusal comes one step earlier than a refused collection: after -5 from initialise,
// "collection 1" is never tried, yet "collection 0" is still sent and the enabled record becomes
// disabled.
TEST_F(Startup, LibraryRefusalAtStartRewritesTheRecordDisabled) {
  write_consent(kOn);
  lib.initialize_answer = -5;
  start(true);
  EXPECT_THAT(lib.taken(), ElementsAre("initialize com.calbrest.vesperlyn", "collection 0"));
  EXPECT_EQ(consent_text(), kOff);
  EXPECT_EQ(state->consent_state()["enabled"], false);
  EXPECT_THAT(journal_of("analytics"), ElementsAre("failed startup failed"));
  const auto entries = journal.sink().events_named("failed");
  ASSERT_FALSE(entries.empty());
  // The library's own failure is journalled ahead of the one for the startup as a whole, so the
  // first "failed" entry carries the precise reason.
  EXPECT_EQ(entries.front().module, "tellomar");
  EXPECT_EQ(entries.front().fields["reason_code"], "tellomar_collection_defaults_invalid");
}

// With no worker to send events, analytics is unavailable and not merely off: the enabled record
// is rewritten as disabled, and a later switch is refused with its own error.
TEST_F(Startup, AWorkerThatCannotStartMakesAnalyticsUnavailable) {
  write_consent(kOn);
  auto o = options(true);
  o.start_worker = [](std::function<void()>) { return false; };
  state = Analytics::start(std::move(o));
  const Json s = state->consent_state();
  EXPECT_EQ(s["available"], false);
  EXPECT_EQ(s["enabled"], false);
  EXPECT_EQ(consent_text(), kOff);
  auto r = state->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "analytics_unavailable");
}

using Switching = AnalyticsFixture;

// An off record leaves the library untouched at startup, so both library calls seen here come from
// the switch. The journal shows the same order: startup skipped, then the consent change started
// and completed.
TEST_F(Switching, OnWritesTheRecordDisabledThenEnabled) {
  write_consent(kOff);  // the user said no earlier
  start(true);
  auto r = state->set_enabled(true);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["enabled"], true);
  EXPECT_EQ((*r)["needs_attention"], false);
  EXPECT_EQ(consent_text(), kOn);
  EXPECT_THAT(lib.taken(), ElementsAre("initialize com.calbrest.vesperlyn", "collection 1"));
  EXPECT_THAT(journal_of("analytics"), ElementsAre("completed startup skipped", "started consent started",
                                                   "completed consent success"));
}

// Switching on what is already on must have no side effects: no write, no library call, and a
// generation still at 0.
TEST_F(Switching, OnWhileOnWritesNothing) {
  write_consent(kOn);
  start(true);
  lib.clear();
  // Equal text would not prove that nothing was written, so the inode is compared before and
  // after.
  struct stat before {};
  ASSERT_EQ(::stat(consent().c_str(), &before), 0);
  auto r = state->set_enabled(true);
  ASSERT_TRUE(r);
  struct stat after {};
  ASSERT_EQ(::stat(consent().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // an atomic replace would bring a new file
  EXPECT_EQ((*r)["enabled"], true);
  EXPECT_EQ((*r)["needs_attention"], false);
  EXPECT_TRUE(lib.taken().empty());
  EXPECT_EQ(state->enabled_generation().second, 0u);
}

// Switching off is carried out even when already off. The record starts with other spacing and key
// order, so finding exactly kOff afterwards proves a write, and the generation moves from 0 to 1.
// The library gets "collection 0" although it was never initialised.
TEST_F(Switching, OffWhileOffRewritesAndMovesTheGeneration) {
  write_consent(R"({ "enabled" : false , "policy_version" : 1 })");
  start(true);
  auto r = state->set_enabled(false);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(consent_text(), kOff);
  EXPECT_EQ(state->enabled_generation(), (std::pair<bool, uint64_t>{false, 1}));
  EXPECT_THAT(lib.taken(), ElementsAre("collection 0"));
}

// The refusal comes before the consent change is journalled: the single analytics entry is the one
// from startup, and file and generation are as before.
TEST_F(Switching, PolicyRefusesBeforeAnyChange) {
  write_consent(kOff);
  start(false);
  auto r = state->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "analytics_disabled_by_policy");
  EXPECT_EQ(consent_text(), kOff);
  EXPECT_EQ(state->enabled_generation().second, 0u);
  EXPECT_TRUE(journal_of("analytics").size() == 1);
}

// The answer is changed only after start(); with an off record the library is first initialised by
// the switch. The caller sees the general error, while the -1 shows up in the journal as its own
// reason code.
TEST_F(Switching, LibraryAnsweringMinusOneFailsTheSwitch) {
  write_consent(kOff);  // the user said no earlier
  start(true);
  lib.initialize_answer = -1;
  auto r = state->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "analytics_apply_failed");
  EXPECT_EQ(consent_text(), kOff);
  EXPECT_EQ(state->consent_state()["enabled"], false);
  bool reason_seen = false;
  // value() with a default is used because other failed entries may have no reason code.
  for (const auto& e : journal.sink().events_named("failed"))
    if (e.module == "tellomar" && e.fields.value("reason_code", "") == "tellomar_main_thread_required") reason_seen = true;
  EXPECT_TRUE(reason_seen);
}

// The main thread accepts the steps but never runs them. The test does not move the manual clock
// itself, so the five seconds measured below pass through the switch's own wait, without real
// waiting.
TEST_F(Switching, SilentMainThreadFailsTheSwitchAfterFiveSeconds) {
  core::ManualClock clock;
  write_consent(kOff);
  start(true, &clock);
  // Set after start(), so that only the switch meets the silent main thread.
  main_thread.mode = MainMode::Hold;
  const auto before = clock.mono_now();
  auto r = state->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "analytics_apply_failed");
  EXPECT_GE(clock.mono_now() - before, std::chrono::seconds(5));
  EXPECT_EQ(consent_text(), kOff);
  // The late step of the abandoned switch changes nothing; the collection-off step still runs.
  main_thread.run_held();
  EXPECT_THAT(lib.taken(), ElementsAre("collection 0"));
  EXPECT_EQ(state->consent_state()["enabled"], false);
  EXPECT_EQ(consent_text(), kOff);
}

// Unlike a silent main thread, this one turns the step down at once, and the switch reports the
// same error.
TEST_F(Switching, RefusedPostingFailsTheSwitch) {
  write_consent(kOff);  // the user said no earlier
  start(true);
  main_thread.mode = MainMode::Refuse;
  auto r = state->set_enabled(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "analytics_apply_failed");
}

// A folder at the record's path makes the save fail even for switching off. The caller gets a save
// error, distinct from a failed library step, and the state asks for attention.
TEST_F(Switching, SaveFailureIsReported) {
  write_consent(kOn);
  start(true);
  fs::remove(consent());
  fs::create_directory(consent());  // the atomic rename cannot replace a folder
  auto r = state->set_enabled(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "analytics_save_failed");
  EXPECT_EQ(state->consent_state()["needs_attention"], true);
}

// With no instance published, the free functions answer by themselves: a fixed unavailable state,
// and disabled with generation 0.
TEST(AnalyticsSlot, NotInitialisedIsUnavailable) {
  ScopedInstance none(nullptr);
  EXPECT_EQ(instance(), nullptr);
  EXPECT_EQ(unavailable_state(), (Json{{"available", false}, {"enabled", false}, {"needs_attention", true},
                                        {"policy_allowed", false}, {"policy_version", 1}, {"supported", true}}));
  EXPECT_EQ(enabled_generation(), (std::pair<bool, uint64_t>{false, 0}));
  track(0, "app_ready", Json{{"elapsed_ms", 1}});  // dropped silently
}

}  // namespace
}  // namespace analytics::testing

namespace analytics::testing {
namespace {

// The process-wide forms the page's commands call: refused or empty while nothing is published,
// the published state's own answers once it is.
TEST(AnalyticsSlot, TheProcessWideFormsRefuseUntilAStateIsPublished) {
  ScopedInstance none(nullptr);
  EXPECT_EQ(consent_snapshot(), unavailable_state());
  // Reading the state gives an answer, but switching must fail openly, so the caller learns that
  // nothing was changed.
  auto refused = switch_collection(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "analytics_unavailable");
  record_ui_event("app_ready");  // dropped silently
  record_result("transcript", "copy", true, std::nullopt);
  record_feature_blocked("summary", "model_missing");
}

// Switches through the free function and then reads `state` directly, which shows that both work
// on the same object and not on a copy.
TEST_F(Startup, TheProcessWideFormsReachThePublishedState) {
  write_consent(kOn);
  start(true);
  ScopedInstance published(state);
  EXPECT_EQ(consent_snapshot(), state->consent_state());
  auto off = switch_collection(false);
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ((*off)["enabled"], false);
  EXPECT_EQ(state->consent_state()["enabled"], false);
}

}  // namespace
}  // namespace analytics::testing

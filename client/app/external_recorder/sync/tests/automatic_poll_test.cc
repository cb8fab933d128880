/*
 * Runs the trusted reconnect schedule and the automatic candidate selection on hand-moved time and
 * in-memory inputs, with no recorder attached. The reconnect tests call run() on a schedule whose
 * two ports are answered by the fixture, then read the journal, the live state and the list of
 * tried devices. The selection tests fill a CandidateInput with files, history, exclusions and
 * callbacks and look at which file ids come back. Entries in the maps and sets are keyed with
 * recorder_source_key, so they meet the listed files only if that key is computed from the same
 * device id and file.
 */
#include "external_recorder/sync/automatic_poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "core/clock.h"
#include "external_recorder/batches/recorder_files.h"

namespace rs = external_recorder::sync;
using core::json::Value;

namespace {

class TrustedReconnectTest : public ::testing::Test {
 protected:
  // The ports are lambdas over this, so a test can change undetermined_ or result_ between runs
  // and the same schedule sees the new value the next time it asks.
  void SetUp() override {
    external_recorder::RecorderServicePorts ports;
    ports.journal_event = [this](std::string_view event, Value fields) {
      journal_.emplace_back(std::string(event), std::move(fields));
    };
    service_ = external_recorder::RecorderService::create(std::move(ports));
    schedule_ = std::make_unique<rs::TrustedReconnectSchedule>(
        *service_, clock_,
        rs::TrustedReconnectSchedule::Ports{[this] { return undetermined_; },
                                            [this](std::string_view device) -> core::Status {
                                              // Noted before the result is looked at, so tried_
                                              // also counts the attempts that give way and are
                                              // taken back from the schedule's own count.
                                              tried_.emplace_back(device);
                                              // As the reconnect does: counted before it tries,
                                              // taken back when it gives way.
                                              const uint64_t n = schedule_->count_attempt();
                                              // The test for failure has to come first: error() is
                                              // read only when the status holds one.
                                              if (!result_ && result_.error().message == rs::kRecoveryChangedText)
                                                schedule_->uncount_attempt(n);
                                              return result_;
                                            }});
  }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& [e, f] : journal_) out.push_back(e);
    return out;
  }

  core::ManualClock clock_;
  std::shared_ptr<external_recorder::RecorderService> service_;
  // Declared after clock_ and service_, from which it is built, so it is destroyed before both.
  std::unique_ptr<rs::TrustedReconnectSchedule> schedule_;
  std::vector<std::pair<std::string, Value>> journal_;
  std::vector<std::string> tried_;
  bool undetermined_ = false;
  // A failure by default, so the back-off is exercised unless a test puts in a success or the
  // changed-recovery text.
  core::Status result_ = core::fail("The recorder did not answer");
};

}  // namespace

// Each pass begins exactly where the previous wait ended. The first run fails at 0 ms, a second at
// 29,999 ms is held back, and at 30,000 ms the next pass may try again; the same follows with
// 60,000 and 120,000. The third failure still journals its wait of 120,000 ms, but it was the
// last: an hour later no fourth attempt is made until reset() is called.
TEST_F(TrustedReconnectTest, FailuresBackOffThirtySixtyAndOneHundredTwentySecondsThenStop) {
  const std::vector<uint64_t> waits = {30'000, 60'000, 120'000};
  for (size_t attempt = 0; attempt < waits.size(); ++attempt) {
    schedule_->run("dev-1");
    ASSERT_EQ(tried_.size(), attempt + 1);
    const Value& failed = journal_.back().second;
    EXPECT_EQ(journal_.back().first, "trusted_reconnect_failed");
    // Attempts are numbered from 1 in the journal and the live state, while the loop index starts
    // at 0.
    EXPECT_EQ(failed["attempt"], attempt + 1);
    EXPECT_EQ(failed["wait_ms"], waits[attempt]);
    EXPECT_EQ(failed["device_id"], "dev-1");
    // The whole object is compared, so a further field in "reconnect" would fail here too. The
    // phase is "waiting" after attempts 1 and 2 and "failed" after attempt 3.
    EXPECT_EQ(service_->live_state_copy()["reconnect"],
              (Value{{"attempt", attempt + 1}, {"phase", attempt < 2 ? "waiting" : "failed"}}));
    // Within the back-off nothing is tried; just past it the next attempt runs.
    clock_.advance(std::chrono::milliseconds(waits[attempt] - 1));
    schedule_->run("dev-1");
    EXPECT_EQ(tried_.size(), attempt + 1);
    clock_.advance(std::chrono::milliseconds(1));
  }
  clock_.advance(std::chrono::hours(1));
  schedule_->run("dev-1");
  EXPECT_EQ(tried_.size(), 3u);
  // A connect the user asks for starts afresh.
  schedule_->reset();
  schedule_->run("dev-1");
  EXPECT_EQ(tried_.size(), 4u);
}

// The changed-recovery text makes the fixture's port take its attempt back, so two runs at the
// same instant both reach the device and leave no event. The ordinary failure after them therefore
// counts as attempt 1, not 3, and sets the 30 second wait.
TEST_F(TrustedReconnectTest, AChangedRecoverySetsNoBackoffAndASuccessResetsTheCount) {
  result_ = core::fail(rs::kRecoveryChangedText);
  schedule_->run("dev-1");
  schedule_->run("dev-1");
  EXPECT_EQ(tried_.size(), 2u);
  EXPECT_TRUE(events().empty());
  result_ = core::fail("no answer");
  schedule_->run("dev-1");
  EXPECT_EQ(schedule_->attempts(), 1u);
  clock_.advance(std::chrono::seconds(30));
  // A default Status is a success. It is tried only because the clock has just moved past the 30
  // seconds; before that the run would have been held back and the count would have stayed at 1.
  result_ = {};
  schedule_->run("dev-1");
  EXPECT_EQ(schedule_->attempts(), 0u);
}

// While the decision is open, run() neither tries the device nor repeats its event. Once it is
// made, a single run() both journals the resolution and makes the attempt, with no extra poll in
// between.
TEST_F(TrustedReconnectTest, WaitingForTheBluetoothDecisionIsJournalledOnce) {
  undetermined_ = true;
  schedule_->run("dev-1");
  schedule_->run("dev-1");
  EXPECT_EQ(events(), (std::vector<std::string>{"trusted_reconnect_waiting_authorization"}));
  EXPECT_TRUE(tried_.empty());
  undetermined_ = false;
  schedule_->run("dev-1");
  EXPECT_EQ(events().at(1), "trusted_reconnect_authorization_resolved");
  EXPECT_EQ(tried_.size(), 1u);
}

// Seven files, one queued. The clock pair turns recorder times into local ones: 09:30:00 is
// 1,800,000 ms before the reading, so 5,000,000 - 1,800,000 = 3,200,000, which lies after the
// boundary of 1,400,000. 08:30:00 gives -400,000 and lies before it.
TEST(AutomaticCandidates, OnlyNewRecordingsAfterTheBoundaryAreQueued) {
  namespace tr = external_recorder::transport;
  // The recorder's clock reads 10:00:00; locally that is 5,000,000 ms after the epoch's start.
  const int64_t clock_ms = *rs::parse_recorder_timestamp("2026-12-27 10:00:00");
  rs::CandidateInput input;
  input.device_id = "dev-1";
  input.policy_in_force = true;
  // Pairs the recorder's time with the local time of the same instant; the difference between the
  // two is what lets a time in a file name be compared with the local boundary.
  input.clock = rs::ClockReading{true, clock_ms, 5'000'000};
  input.started_ms = 5'000'100;
  // Automatic sync was switched on locally at the recorder's 09:00:00.
  input.boundary_ms = 5'000'000 - 3'600'000;
  // The size can be left out of the call or passed as none; file "d" passes none to stand for
  // metadata the recorder did not deliver.
  auto file = [](std::string id, std::string name, std::optional<uint64_t> size = 1000) {
    return tr::DeviceFile{std::move(id), "REC", std::move(name), size, 12.0};
  };
  // Each file but "a" fails for its own reason: "b" is older than the boundary, "c" has no time in
  // its name, "d" has no size, and "e", "f" and "g" are held back by the exclusion, the history
  // and the batch set up below. Those three are addressed by position (4, 5, 6), so a change in
  // this order must be carried over there.
  input.files = {file("a", "2026-12-27 09:30:00.wav"), file("b", "2026-12-27 08:30:00.wav"),
                 file("c", "REC003.wav"),              file("d", "2026-12-27 09:40:00.wav", std::nullopt),
                 file("e", "2026-12-27 09:45:00.wav"), file("f", "2026-12-27 09:50:00.wav"),
                 file("g", "2026-12-27 09:55:00.wav")};
  // Dereferences the optional without a check, so it may be called only for a file that has a key,
  // as "e", "f" and "g" do.
  const auto key_of = [&](const tr::DeviceFile& f) { return *external_recorder::batches::recorder_source_key("dev-1", f); };
  input.excluded = Value{{key_of(input.files[4]), {{"at", 1}}}};
  // The workspace's history has this one, deleted for good, with the content read in this session.
  input.observed_hashes = {{key_of(input.files[5]), "h-f"}};
  // The tombstone applies because its source_copy hash equals the hash observed for the same key,
  // "h-f" in both places.
  input.history = {{key_of(input.files[5]), {Value{{"source_copy", {{"sha256", "h-f"}}}, {"tombstone", true}}}}};
  // "g" is found by its source identity inside a batch of the same device. Its import failed, yet
  // it is not queued anew while that batch waits for manual recovery.
  input.batches = Value::array({Value{{"device_id", "dev-1"},
                                      {"manual_recovery_required", true},
                                      {"items", Value::array({Value{{"identity", key_of(input.files[6])},
                                                                    {"import_status", "failed"}}})}}});
  const rs::CandidateChoice choice = rs::select_automatic_candidates(input).value();
  EXPECT_EQ(choice.file_ids, (std::vector<std::string>{"a"}));
  EXPECT_EQ(choice.unverifiable, 1u);  // the name without a time
  // The missing size of "d" is reported by this flag and not in the unverifiable count, which is
  // why that count is 1 and not 2.
  EXPECT_TRUE(choice.incomplete_metadata);

  // The request renames what it takes over: target_folder_id becomes folder_id and auto_transcribe
  // becomes auto_process. auto_reconstruct is not among the preferences given here and comes out
  // false.
  const Value request = rs::automatic_batch_request(Value{{"session_id", "s-1"}},
                                                    Value{{"target_folder_id", "f-1"}, {"auto_transcribe", false}},
                                                    choice.file_ids);
  EXPECT_EQ(request["automatic"], true);
  EXPECT_EQ(request["auto_process"], false);
  EXPECT_EQ(request["auto_reconstruct"], false);
  EXPECT_EQ(request["file_ids"], Value::array({"a"}));
  EXPECT_EQ(request["folder_id"], "f-1");
  EXPECT_EQ(request["session_id"], "s-1");
}

// Both files lie after the boundary (09:30 is 3,200,000 and 09:40 is 3,800,000 against 1,400,000),
// so only the set of imported sources tells them apart. No imported_copy_intact callback is given,
// and without one membership in the set is enough to hold "a" back.
TEST(AutomaticCandidates, ARecordingImportedInThisSessionIsNotQueuedAgain) {
  namespace tr = external_recorder::transport;
  const int64_t clock_ms = *rs::parse_recorder_timestamp("2026-12-27 10:00:00");
  rs::CandidateInput input;
  input.device_id = "dev-1";
  input.policy_in_force = true;
  input.clock = rs::ClockReading{true, clock_ms, 5'000'000};
  input.started_ms = 5'000'100;
  input.boundary_ms = 5'000'000 - 3'600'000;
  input.files = {tr::DeviceFile{"a", "REC", "2026-12-27 09:30:00.wav", 1000, 12.0},
                 tr::DeviceFile{"b", "REC", "2026-12-27 09:40:00.wav", 1000, 12.0}};
  // Nothing else remembers the import: its batch was cleared from the queue.
  input.imported_this_session = {*external_recorder::batches::recorder_source_key("dev-1", input.files[0])};
  EXPECT_EQ(rs::select_automatic_candidates(input).value().file_ids, (std::vector<std::string>{"b"}));
}

// One recording after the boundary that an earlier import may already hold: what the workspace
// still has of it decides, and each check is asked only when the earlier ones did not.
TEST(AutomaticCandidates, WhatTheWorkspaceStillHoldsOfAnEarlierImportDecides) {
  namespace tr = external_recorder::transport;
  const tr::DeviceFile file{"a", "REC", "2026-12-27 09:30:00.wav", 1000, 12.0};
  const std::string key = *external_recorder::batches::recorder_source_key("dev-1", file);
  // One row of the table: the first fields set up what the workspace answers, the last three say
  // what must come of it. asked is the exact sequence of callbacks, so a row also fails when a
  // check is made needlessly or in another order. noted has a default so that rows which expect no
  // note can omit it.
  struct Case {
    const char* what;
    bool imported_this_session;
    bool intact;
    bool confirmed;
    std::optional<std::string> observed;
    std::vector<Value> history;
    bool memo_found;
    bool queued;
    std::vector<std::string> asked;
    bool noted = false;
  };
  // Carries no playable_sha256: a recording deleted for good is decided by the hash and the
  // tombstone alone, with no memo looked up.
  const Value matching_tombstone{{"source_copy", {{"sha256", "h1"}}}, {"tombstone", true}};
  // Its "p1" is what the selection hands to memo_for_source, and so what shows up as "memo p1" in
  // the asked lists.
  const Value matching_live{{"source_copy", {{"sha256", "h1"}}}, {"playable_sha256", "p1"}, {"tombstone", false}};
  // Two rows traced: with observed "h1" and the live record, the hashes agree, so the memo for
  // "p1" is looked up; it is gone, and the file is queued. With observed "h2" neither record
  // agrees, so no memo is looked up although one would be found, and the file is queued. A record
  // is likewise of no use when no hash was observed. For a source imported in this session that
  // has a tombstone, not even "intact" is asked.
  const std::vector<Case> cases = {
      {"imported this session, copy and memo intact", true, true, false, "h1", {}, false, false, {"intact"}},
      {"imported this session, deleted for good", true, false, false, "h1", {matching_tombstone}, false, false, {}},
      {"imported this session, copy gone, nothing else", true, false, false, std::nullopt, {}, false, true,
       {"intact", "confirm"}},
      {"the kept copy is confirmed", false, false, true, std::nullopt, {}, false, false, {"confirm"}},
      {"history of the same content, memo still there", false, false, false, "h1", {matching_live}, true, false,
       {"confirm", "memo p1"}, true},
      {"history of the same content, memo gone", false, false, false, "h1", {matching_live}, false, true,
       {"confirm", "memo p1"}},
      {"history of the same content, deleted for good", false, false, false, "h1", {matching_tombstone}, false, false,
       {"confirm"}, true},
      {"history of other content", false, false, false, "h2", {matching_tombstone, matching_live}, true, true,
       {"confirm"}},
      {"history, original not read in this session", false, false, false, std::nullopt, {matching_live}, true, true,
       {"confirm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rs::CandidateInput input;
    input.device_id = "dev-1";
    input.policy_in_force = true;
    input.clock = rs::ClockReading{true, *rs::parse_recorder_timestamp("2026-12-27 10:00:00"), 5'000'000};
    input.started_ms = 5'000'100;
    input.boundary_ms = 5'000'000 - 3'600'000;
    input.files = {file};
    if (c.imported_this_session) input.imported_this_session = {key};
    if (c.observed) input.observed_hashes = {{key, *c.observed}};
    if (!c.history.empty()) input.history = {{key, c.history}};
    std::vector<std::string> asked;
    bool noted = false;
    // The three checks log themselves by name and return a Result, where false or none is an
    // ordinary answer that lets the selection go on; only an error would end it.
    input.imported_copy_intact = [&](const std::string& k) -> core::Result<bool> {
      EXPECT_EQ(k, key);
      asked.push_back("intact");
      return c.intact;
    };
    input.confirm_retained_copy = [&](const tr::DeviceFile& f) -> core::Result<bool> {
      EXPECT_EQ(f.id, "a");
      asked.push_back("confirm");
      return c.confirmed;
    };
    input.memo_for_source = [&](const std::string&, std::string_view playable) -> core::Result<std::optional<std::string>> {
      asked.push_back("memo " + std::string(playable));
      return c.memo_found ? std::optional<std::string>("memo-1") : std::nullopt;
    };
    // Stays false when the callback is given a different key, so a row with noted set also proves
    // that the right source was noted.
    input.note_imported = [&](const std::string& k) { noted = k == key; };
    // Empty until note_association is called, which lets the rows without a found memo assert that
    // no association was made at all.
    std::optional<std::tuple<std::string, std::string, std::string>> associated;
    input.note_association = [&](const std::string& k, const std::string& memo, std::string_view playable) {
      associated.emplace(k, memo, std::string(playable));
    };
    auto choice = rs::select_automatic_candidates(input);
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(choice->file_ids.size(), c.queued ? 1u : 0u);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(noted, c.noted);
    // Only a memo found for a history record of the same content is associated with the source.
    if (c.memo_found && std::find(c.asked.begin(), c.asked.end(), "memo p1") != c.asked.end())
      EXPECT_EQ(associated, std::make_tuple(key, std::string("memo-1"), std::string("p1")));
    else
      EXPECT_FALSE(associated);
  }
}

// The selection looks at the service's set of imported sources as it stands, not only at the copy
// taken when it began, and shows the missing-metadata notice as it meets each such file, also when
// a later check ends the selection.
TEST(AutomaticCandidates, TheSelectionSeesSourcesImportedMeanwhileAndNoticesEachFileWithoutAKey) {
  namespace tr = external_recorder::transport;
  const tr::DeviceFile file{"a", "REC", "2026-12-27 09:30:00.wav", 1000, 12.0};
  const std::string key = *external_recorder::batches::recorder_source_key("dev-1", file);
  const Value tombstone{{"source_copy", {{"sha256", "h1"}}}, {"tombstone", true}};
  struct Case {
    const char* what;
    bool in_set_from_the_start;  // the service's set holds the key before the selection asks
    std::vector<Value> history;
    bool intact;
    bool queued;
  };
  // In the first row the set already holds the key and the intact copy keeps the file out. In the
  // second the set gains the key only while confirm_retained_copy runs; that callback answers
  // false and the copy is not intact, yet the tombstone still keeps the file from being queued.
  // The third shows that the same setup queues a file nobody imported.
  const std::vector<Case> cases = {
      {"imported meanwhile, copy and memo intact", true, {}, true, false},
      {"imported while the kept copy was asked, deleted for good", false, {tombstone}, false, false},
      {"never imported", false, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rs::CandidateInput input;
    input.device_id = "dev-1";
    input.policy_in_force = true;
    input.clock = rs::ClockReading{true, *rs::parse_recorder_timestamp("2026-12-27 10:00:00"), 5'000'000};
    input.started_ms = 5'000'100;
    input.boundary_ms = 5'000'000 - 3'600'000;
    input.files = {file};
    if (!c.history.empty()) input.history = {{key, c.history}};
    bool in_set = c.in_set_from_the_start;
    // Reads in_set at the time of the call, so a change made during the selection is visible.
    // imported_this_session, the copy taken beforehand, stays empty in all three rows.
    input.imported_now = [&](const std::string& k) { return k == key && in_set; };
    input.imported_copy_intact = [&](const std::string&) -> core::Result<bool> { return c.intact; };
    input.confirm_retained_copy = [&](const tr::DeviceFile&) -> core::Result<bool> {
      // Another task's import of the same source lands while the kept copy is looked at.
      if (!c.history.empty()) in_set = true;
      return false;
    };
    auto choice = rs::select_automatic_candidates(input);
    ASSERT_TRUE(choice) << choice.error().message;
    EXPECT_EQ(choice->file_ids.size(), c.queued ? 1u : 0u);
  }

  // A second selection, meant to fail. "x" has no size and "y" has size 0, so both count as
  // lacking metadata and raise a notice each; then the third file reaches the failing check. The
  // result is an error with no choice in it, and the two notices have been given all the same. No
  // policy, clock or boundary is set, and the kept-copy check is still reached.
  rs::CandidateInput input;
  input.device_id = "dev-1";
  input.files = {tr::DeviceFile{"x", "REC", "x.wav", std::nullopt, 12.0}, tr::DeviceFile{"y", "REC", "y.wav", 0, 12.0},
                 file};
  int notices = 0;
  input.publish_incomplete_metadata = [&] { ++notices; };
  input.confirm_retained_copy = [](const tr::DeviceFile&) -> core::Result<bool> { return core::fail("disk I/O error"); };
  auto refused = rs::select_automatic_candidates(input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "disk I/O error");
  EXPECT_EQ(notices, 2);
}

// An error from a callback is handed on with its message unchanged; it is not taken for "no copy"
// or "no memo", which would queue the file a second time.
TEST(AutomaticCandidates, AFailedCheckEndsTheSelection) {
  namespace tr = external_recorder::transport;
  const tr::DeviceFile file{"a", "REC", "2026-12-27 09:30:00.wav", 1000, 12.0};
  const std::string key = *external_recorder::batches::recorder_source_key("dev-1", file);
  rs::CandidateInput input;
  input.device_id = "dev-1";
  input.files = {file};
  input.observed_hashes = {{key, "h1"}};
  input.history = {{key, {Value{{"source_copy", {{"sha256", "h1"}}}, {"playable_sha256", "p1"}}}}};
  input.confirm_retained_copy = [](const tr::DeviceFile&) -> core::Result<bool> { return core::fail("disk I/O error"); };
  auto refused = rs::select_automatic_candidates(input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "disk I/O error");
  // A null callback means the check is skipped. The selection then goes on to the history, where
  // "h1" matches the observed hash, and so reaches memo_for_source.
  input.confirm_retained_copy = nullptr;
  input.memo_for_source = [](const std::string&, std::string_view) -> core::Result<std::optional<std::string>> {
    return core::fail("database is locked");
  };
  refused = rs::select_automatic_candidates(input);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "database is locked");
}

// An entry that names a source_sha256 is bound to that content and stops applying only when a
// different hash has been observed.
TEST(AutomaticCandidates, AnExclusionMadeForOtherContentNoLongerApplies) {
  namespace tr = external_recorder::transport;
  const tr::DeviceFile file{"a", "REC", "2026-12-27 09:30:00.wav", 1000, 12.0};
  const std::string key = *external_recorder::batches::recorder_source_key("dev-1", file);
  struct Case {
    Value entry;
    std::optional<std::string> observed;
    bool queued;
  };
  // Entry "old" with observed "new" is queued; with observed "old", or with nothing observed, it
  // still holds the file back. An entry without a hash holds whatever the content is, and one that
  // is not an object is ignored.
  const std::vector<Case> cases = {
      {Value{{"source_sha256", "old"}}, "new", true},
      {Value{{"source_sha256", "old"}}, "old", false},
      {Value{{"source_sha256", "old"}}, std::nullopt, false},
      {Value{{"at", 1}}, "new", false},
      {Value("not an entry"), "new", true},
  };
  // The two maps follow the same rules, so each of the five rows runs once against either map, ten
  // selections in all.
  for (const char* map : {"excluded", "canceled"})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(map) + " " + c.entry.dump() + " " + c.observed.value_or("-"));
      rs::CandidateInput input;
      input.device_id = "dev-1";
      input.policy_in_force = true;
      input.clock = rs::ClockReading{true, *rs::parse_recorder_timestamp("2026-12-27 10:00:00"), 5'000'000};
      input.started_ms = 5'000'100;
      input.boundary_ms = 5'000'000 - 3'600'000;
      input.files = {file};
      (std::string_view(map) == "excluded" ? input.excluded : input.canceled) = Value{{key, c.entry}};
      if (c.observed) input.observed_hashes = {{key, *c.observed}};
      EXPECT_EQ(rs::select_automatic_candidates(input).value().file_ids.size(), c.queued ? 1u : 0u);
    }
}

/*
 * Runs the history reader, the recovery pass, the commit and the estimator against files in a
 * temporary directory and checks what they return, what they leave on disk and what they journal.
 * A test plants file contents directly, makes a public call, then compares the result, the sorted
 * directory listing or the captured reason codes. Files and captured events belong to one test,
 * while the memory of the last recovery reason is shared by the process and has to be reset.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>

#include "core/journal.h"
#include "runtime_journal/field_rules.h"
#include "testing/temp_dir.h"
#include "transcription_eta/estimator.h"
#include "transcription_eta/history_store.h"

namespace transcription_eta {
namespace {

using Json = nlohmann::json;

const EtaTaskIds kIds{"3b241101-e2bb-4255-8caf-4136c566a962", "6fa459ea-ee8a-4ca4-894e-db77e160355e",
                      "16fd2706-8baf-433b-82eb-8c7fada847da"};
// Has to be a well-formed UUID, because the reader answers corrupt_history for an id such as
// not-a-uuid.
const std::string kInstall = "0f8fad5b-d9cb-469f-a165-70867728950e";

class EtaTest : public ::testing::Test {
 protected:
  // A recovery reason equal to the last one is not journaled again, so a reason left by an earlier
  // test in the same process could swallow this test's first event.
  void SetUp() override { forget_recovery_reason(); }
  fs::path root() const { return dir_.path(); }
  fs::path canonical() const { return root() / kHistoryName; }
  fs::path file(std::string_view ext) const { return companion(canonical(), ext); }
  // Binary mode keeps the byte count exact, and the temporary stream closes at the end of the
  // statement, so the file is complete before the next call reads it.
  void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
  std::string history_text(const std::string& install = kInstall, std::string profiles = "{}",
                           std::string order = "[]") {
    // The format takes the order before the profiles, the reverse of the parameters; doubled
    // braces come out as single ones.
    return fmt::format(R"({{"version":1,"installation_id":"{}","profile_order":{},"profiles":{}}})", install, order,
                       profiles);
  }
  // Goes through the recovery pass and may move files, unlike read_history_file, which the tests
  // use to look at the canonical alone.
  HistoryLookup load() { return load_history(core::Result<fs::path>(root()), kIds); }
  // Returns the reasons of the recovery events captured since the sink was last cleared, oldest
  // first, and checks on the way that the journal's field rules admit each event.
  std::vector<std::string> recovery_reasons() {
    std::vector<std::string> out;
    for (auto& e : journal_.sink().events_named("transcription_eta_history_recovery")) {
      EXPECT_TRUE(runtime_journal::record_admitted(e.module, e.event, e.fields)) << e.fields.dump();
      out.push_back(e.fields["reason_code"]);
    }
    return out;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(root())) out.push_back(e.path().filename());
    // Directory iteration has no specified order, so the names are sorted to compare with fixed
    // lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string key(char c) { return std::string(64, c); }

  runtime_journal::ScopedCapture journal_;
  vtest::TempDir dir_;
};

TEST_F(EtaTest, ReadingTellsVersionsAndDamageApartAndNormalisesProfiles) {
  // The version is judged before the rest: version 2 is unsupported even though its id "x" is no
  // UUID. A version that is a string, a fraction form such as 1.0 or a negative number counts as
  // damage instead.
  const std::pair<std::string, std::string> states[] = {
      {R"({"version":2,"installation_id":"x","profile_order":[],"profiles":{}})", "unsupported_version"},
      {R"({"version":"1","installation_id":"x","profile_order":[],"profiles":{}})", "corrupt_history"},
      {R"({"version":1.0,"installation_id":"x","profile_order":[],"profiles":{}})", "corrupt_history"},
      {R"({"version":-1,"installation_id":"x","profile_order":[],"profiles":{}})", "corrupt_history"},
      {history_text("not-a-uuid"), "corrupt_history"},
      {R"({"version":1,"installation_id":")" + kInstall + R"(","profile_order":[]})", "corrupt_history"},
      {history_text(kInstall, "{\"" + key('a') + "\":[{\"audio_seconds\":1}]}"), "corrupt_history"},
      {"{\"version\":1", "corrupt_history"},
      {history_text(), "loaded"},
  };
  for (const auto& [text, state] : states) {
    put(canonical(), text);
    EXPECT_EQ(read_history_file(canonical()).state, state) << text;
  }
  put(canonical(), std::string(kFileBound + 1, ' '));
  EXPECT_EQ(read_history_file(canonical()).state, "corrupt_history");

  std::string fifteen;
  // Samples with 1 to 15 audio seconds, three more than a profile may keep.
  for (int i = 1; i <= 15; ++i) fifteen += fmt::format("{}{{\"audio_seconds\":{},\"elapsed_ms\":1000}}", i > 1 ? "," : "", i);
  const std::string profiles = fmt::format(
      R"({{"{a}":[{f}],"{b}":[{{"audio_seconds":0.05,"elapsed_ms":5}}],"{short}":[{{"audio_seconds":1,"elapsed_ms":5}}],"{g}":[{{"audio_seconds":1,"elapsed_ms":5}}],"{c}":[{{"audio_seconds":1,"elapsed_ms":5}}]}})",
      fmt::arg("a", key('a')), fmt::arg("f", fifteen), fmt::arg("b", key('b')), fmt::arg("short", std::string(63, 'c')),
      fmt::arg("g", std::string(63, 'a') + "g"), fmt::arg("c", key('c')));
  // Key a stands twice in the order and has to come out once; the order names only a and b.
  put(canonical(), history_text(kInstall, profiles, fmt::format(R"(["{a}","{a}","{b}"])", fmt::arg("a", key('a')), fmt::arg("b", key('b')))));
  auto l = read_history_file(canonical());
  ASSERT_EQ(l.state, "loaded");
  EXPECT_EQ(l.history->profile_order, (std::vector<std::string>{key('a'), key('b')}));
  ASSERT_EQ(l.history->profiles.size(), 2u);  // c is not in the order
  EXPECT_EQ(l.history->profiles[key('a')].size(), 12u);
  // The oldest samples go first: of 1 to 15 the reader keeps 4 to 15.
  EXPECT_EQ(l.history->profiles[key('a')].front().audio_seconds, 4.0);
  // The 0.05 second sample is dropped on reading, but its profile stays with an empty list.
  EXPECT_TRUE(l.history->profiles[key('b')].empty());
}

TEST_F(EtaTest, RecoveryPromotesRestoresOrReportsWhatAnInterruptedCommitLeft) {
  const std::string other = "16fd2706-8baf-433b-82eb-8c7fada847da";
  struct Case {
    const char* what;
    // Contents planted as the canonical, the backup and the candidate; nullopt leaves that file
    // out.
    std::optional<std::string> c, b, p;
    // The single reason expected in the journal, or nullopt when the load must report nothing.
    std::optional<std::string> reason;
    std::vector<std::string> after;
  };
  const std::string h = history_text();
  const std::string pn = std::string(kHistoryName) + ".pending";
  const std::string bk = "transcription-eta-history-v1.json.backup";
  const Case cases[] = {
      {"candidate only", std::nullopt, std::nullopt, h, "candidate_published", {std::string(kHistoryName)}},
      {"canonical and candidate", h, std::nullopt, h, "candidate_promoted", {std::string(kHistoryName)}},
      {"candidate of another installation", h, std::nullopt, history_text(other), "candidate_identity_mismatch",
       {std::string(kHistoryName), "transcription-eta-history-v1.json.pending"}},
      {"backup only", std::nullopt, h, std::nullopt, "backup_restored", {std::string(kHistoryName)}},
      {"canonical and backup", h, h, std::nullopt, "stale_backup_removed", {std::string(kHistoryName)}},
      {"corrupt canonical", "{", std::nullopt, std::nullopt, "canonical_unresolved", {std::string(kHistoryName)}},
      {"corrupt candidate", h, std::nullopt, "{\"ver", "candidate_quarantined",
       {std::string(kHistoryName), "transcription-eta-history-v1.json.pending.incomplete"}},
      {"canonical only", h, std::nullopt, std::nullopt, std::nullopt, {std::string(kHistoryName)}},
  };
  for (const auto& c : cases) {
    // files() returns a finished list, so removing entries here does not disturb a running
    // directory iteration.
    for (auto& f : files()) fs::remove(root() / f);
    journal_.sink().clear();
    forget_recovery_reason();
    if (c.c) put(canonical(), *c.c);
    if (c.b) put(file("json.backup"), *c.b);
    if (c.p) put(file("json.pending"), *c.p);
    // The returned lookup is ignored; the case is judged by the journal and the file set alone.
    load();
    EXPECT_EQ(recovery_reasons(), c.reason ? std::vector<std::string>{*c.reason} : std::vector<std::string>{}) << c.what;
    EXPECT_EQ(files(), c.after) << c.what;
  }
}

// Fills the three quarantine slots with readable histories, which must not be overwritten, so the
// corrupt candidate has nowhere to go and stays in place. Once one slot holds unreadable text, the
// next load reuses it.
TEST_F(EtaTest, ACorruptCandidateRecyclesOnlyAnUnreadableQuarantineSlot) {
  put(canonical(), history_text());
  put(file("json.pending.incomplete"), history_text());
  put(file("json.pending.incomplete.1"), history_text());
  put(file("json.pending.incomplete.2"), history_text());
  put(file("json.pending"), "{");
  load();
  EXPECT_EQ(recovery_reasons(), std::vector<std::string>{"candidate_unresolved"});
  // A full quarantine is no operating-system error: the report carries no codes.
  for (const auto& e : journal_.sink().events_named("transcription_eta_history_recovery")) {
    EXPECT_TRUE(e.fields.at("system_error_code").is_null()) << e.fields.dump();
    EXPECT_TRUE(e.fields.at("win32_error_code").is_null()) << e.fields.dump();
  }
  EXPECT_TRUE(fs::exists(file("json.pending")));
  // Damages the middle slot, the same file as json.pending.incomplete.1 above.
  put(fs::path(file("json.pending.incomplete").string() + ".1"), "{half");
  load();
  // The sink was not cleared, so the reason of the first load is still at the front.
  EXPECT_EQ(recovery_reasons(), (std::vector<std::string>{"candidate_unresolved", "candidate_quarantined_recycled"}));
  EXPECT_FALSE(fs::exists(file("json.pending")));
}

TEST_F(EtaTest, AWriteTempOfAnotherVersionIsJournaledOnceUntilAnotherReasonComesBetween) {
  put(canonical(), history_text());
  put(file("json.pending.tmp"), R"({"version":9})");
  // Both loads meet the same leftover temp and reach the same reason, yet only the first one adds
  // an event.
  load();
  load();
  EXPECT_EQ(recovery_reasons(), std::vector<std::string>{"candidate_temp_unsupported"});
}

// The file sets a crash leaves after each commit step, and what the next load or commit makes of
// them.
TEST_F(EtaTest, ACrashAtEachCommitStepLeavesAFileSetTheNextLoadSettles) {
  const TranscriptionEtaProfile p{"small-q5_1", "whisper", "cpu"};
  // The arguments are elapsed milliseconds and then audio seconds, while a Sample literal such as
  // {120, 20'000} below has the audio first. This call also creates the history file.
  ASSERT_TRUE(record_sample(core::Result<fs::path>(root()), p, kIds, 10'000, 60));
  const History before = *read_history_file(canonical()).history;
  // Copying keeps the installation id; a candidate with a different id would be reported as a
  // mismatch and left unpromoted.
  History after = before;
  after.profiles.begin()->second.push_back({120, 20'000});
  const std::string next = serialize(after);

  // During the write: half a temp; the next commit quarantines it and goes on.
  put(file("json.pending.tmp"), next.substr(0, next.size() / 2));
  // The half-written temp does not hide the canonical, which still loads unchanged.
  EXPECT_EQ(load().history, before);
  ASSERT_TRUE(commit_history(core::Result<fs::path>(root()), after, kIds));
  EXPECT_EQ(read_history_file(canonical()).history, after);
  EXPECT_TRUE(fs::exists(file("json.pending.tmp.incomplete")));

  // After the write: a complete temp; the next load publishes and promotes it.
  after.profiles.begin()->second.push_back({130, 21'000});
  put(file("json.pending.tmp"), serialize(after));
  EXPECT_EQ(load().history, after);
  EXPECT_FALSE(fs::exists(file("json.pending.tmp")));

  // After the publication: a candidate; the next load promotes it.
  after.profiles.begin()->second.push_back({140, 22'000});
  put(file("json.pending"), serialize(after));
  EXPECT_EQ(load().history, after);
  // The half temp quarantined in the first step is still there; the later steps leave nothing else
  // beside the canonical.
  EXPECT_EQ(files(), (std::vector<std::string>{std::string(kHistoryName), "transcription-eta-history-v1.json.pending.tmp.incomplete"}));
}

TEST_F(EtaTest, CommitsRefuseAnUnfinishedEarlierCommitOrAnOversizedHistory) {
  const core::Result<fs::path> r(root());
  History h = fresh_history();
  // The commit refuses here even though the content is unreadable; the test removes each obstacle
  // itself before trying the next.
  put(file("json.pending"), "x");
  EXPECT_EQ(commit_history(r, h, kIds).error().reason_code, "candidate_retained");
  fs::remove(file("json.pending"));
  put(file("json.backup"), "x");
  EXPECT_EQ(commit_history(r, h, kIds).error().reason_code, "backup_unresolved");
  fs::remove(file("json.backup"));
  // A complete, readable temp stops the commit, whereas the truncated one in the crash test was
  // quarantined and the commit went on.
  put(file("json.pending.tmp"), serialize(h));
  EXPECT_EQ(commit_history(r, h, kIds).error().reason_code, "candidate_temp_conflict");
  fs::remove(file("json.pending.tmp"));
  History big = h;
  // The key alone is 262144 characters, so the quotes and other JSON around it push the text over
  // the bound.
  big.profile_order.assign(1, std::string(kFileBound, 'a'));
  EXPECT_EQ(commit_history(r, big, kIds).error().reason_code, "candidate_size_rejected");
  const core::Result<fs::path> none = core::fail("Local model storage is not initialized");
  auto unavailable = commit_history(none, h, kIds);
  EXPECT_EQ(unavailable.error().reason_code, "storage_unavailable");
  EXPECT_EQ(unavailable.error().message, "Local model storage is not initialized");
  // None of the refused commits left a file behind.
  EXPECT_TRUE(files().empty());
  EXPECT_EQ(load_history(none, kIds).state, "no_history");
  EXPECT_TRUE(files().empty());
}

TEST_F(EtaTest, EstimatesFollowThePriorAndThenTheProfilesMedian) {
  const core::Result<fs::path> r(root());
  TranscriptionEtaProfile turbo{"large-v3-turbo-q5_0", "whisper", "cpu"};
  auto e = estimate(r, turbo, kIds, 600);
  ASSERT_TRUE(e);
  EXPECT_NEAR(budget(turbo, 600), 63.4, 1e-9);
  // With no recorded runs the estimate is 1.3 times the budget: 63.4 * 1.3 = 82.42.
  EXPECT_NEAR(e->eta_seconds, 82.42, 1e-9);
  // The seconds were checked with a tolerance above, so they are compared with themselves here and
  // only the counts matter.
  EXPECT_EQ(*e, (TranscriptionEtaEstimate{e->eta_seconds, 0, 1, 1}));
  auto lookups = journal_.sink().events_named("transcription_eta_lookup");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_TRUE(runtime_journal::record_admitted(lookups[0].module, lookups[0].event, lookups[0].fields))
      << lookups[0].fields.dump();
  EXPECT_EQ(lookups[0].fields["reason_code"], "budget_prior");
  EXPECT_EQ(lookups[0].fields["history_state"], "no_history");

  TranscriptionEtaProfile sherpa = turbo;
  sherpa.speaker_backend = EtaSpeakerBackend::SherpaOnnx;
  sherpa.speaker_pass = EtaSpeakerPass::Serial;
  // For 600 seconds of audio the serial speaker pass adds 128 to the budget of 63.4; the
  // overlapped helper below adds 2.
  EXPECT_NEAR(budget(sherpa, 600), 191.4, 1e-9);
  TranscriptionEtaProfile helper = turbo;
  helper.speaker_backend = EtaSpeakerBackend::DiarizeHelper;
  helper.speaker_pass = EtaSpeakerPass::Overlapped;
  EXPECT_NEAR(budget(helper, 600), 65.4, 1e-9);
  // The speaker settings are part of the key, so runs with and without them are not mixed in one
  // profile.
  EXPECT_NE(profile_key(sherpa, kInstall), profile_key(turbo, kInstall));

  for (double x : {0.05, 50'000.0, std::nan("")}) EXPECT_FALSE(estimate(r, turbo, kIds, x)) << x;

  // Runs measured at 0.5, 3.0 and 0.9 times their budget: the median is 0.9.
  for (double f : {0.5, 3.0, 0.9})
    ASSERT_TRUE(record_sample(r, turbo, kIds, static_cast<uint64_t>(std::llround(budget(turbo, 100) * f * 1000)), 100));
  e = estimate(r, turbo, kIds, 600);
  ASSERT_TRUE(e);
  // The median gives 57.06 seconds; a mean of the three ratios would give about 93. The 1.3 factor
  // no longer applies.
  EXPECT_NEAR(e->eta_seconds, 63.4 * 0.9, 1e-3);
  EXPECT_EQ(e->real_samples, 3u);
  EXPECT_EQ(e->assumed_samples, 0u);
}

TEST_F(EtaTest, RecordingKeepsTwelveRunsAndEightProfilesAndRefusesBadInput) {
  const core::Result<fs::path> r(root());
  TranscriptionEtaProfile p{"small-q5_1", "whisper", "cpu"};
  // The call returns the number of samples now kept, so the thirteenth run still gives 12.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(record_sample(r, p, kIds, 1000 + i, 10).value_or(0), std::min(i + 1, 12));
  auto h = *read_history_file(canonical()).history;
  // Runs took 1000 to 1012 ms; the thirteenth pushed out the one of 1000.
  EXPECT_EQ(h.profiles.begin()->second.front().elapsed_ms, 1001u);
  // The key depends on the installation id, so it is computed from the id stored in the file.
  const std::string first_key = profile_key(p, h.installation_id);
  // Eight new profiles beside the first make nine, one over the limit, and the oldest is dropped.
  for (int i = 0; i < 8; ++i) {
    TranscriptionEtaProfile q = p;
    q.backend_preference = fmt::format("b{}", i);
    ASSERT_TRUE(record_sample(r, q, kIds, 1000, 10));
  }
  h = *read_history_file(canonical()).history;
  EXPECT_EQ(h.profile_order.size(), 8u);
  EXPECT_FALSE(h.profiles.contains(first_key));

  const std::string file_before = serialize(h);
  TranscriptionEtaProfile unrun = p;
  // Only the backend is set; the pass keeps its default, which recording refuses for this backend.
  unrun.speaker_backend = EtaSpeakerBackend::SherpaOnnx;
  EXPECT_EQ(record_sample(r, unrun, kIds, 1000, 10).error().message, "speaker_pass_not_run");
  EXPECT_EQ(record_sample(r, p, kIds, 4'000'000, 10).error().message, "invalid_transcription_eta_sample");
  EXPECT_EQ(record_sample(r, p, kIds, 0, 10).error().message, "invalid_transcription_eta_sample");
  put(canonical(), "{");
  EXPECT_EQ(record_sample(r, p, kIds, 1000, 10).error().message, "corrupt_transcription_eta_history");
  std::ifstream in(canonical());
  // Recording must not replace a damaged history with a fresh one: the bytes are unchanged.
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{");
  auto e = estimate(r, p, kIds, 10);
  ASSERT_TRUE(e);
  // Estimating, unlike recording, tolerates the damaged file and falls back to the prior.
  EXPECT_EQ(e->assumed_samples, 1u);
  for (auto& s : journal_.sink().events_named("transcription_eta_sample"))
    EXPECT_TRUE(runtime_journal::record_admitted(s.module, s.event, s.fields)) << s.fields.dump();
  EXPECT_NE(file_before, "");
}

}  // namespace
}  // namespace transcription_eta

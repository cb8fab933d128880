/*
 * Checks the source probes started during setup, the choice of assets to probe, and the Whisper
 * model's address, folder and download status. One slot holds the probe and the name of the
 * operation that owns it; calls from the owner, from another operation and from a starting
 * download meet there. The slot fixture uses real time and a source that withholds its answer, so
 * a probe is reliably in flight when the next call arrives. The slot, storage root and download
 * status outlive a test, so tests use fresh identifiers or reset the state themselves.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ask_ai_models/catalog.h"
#include "asset_download/prepare/prepare.h"
#include "asset_download/prepare/whisper_status.h"
#include "core/journal.h"
#include "model_catalog/speech_entry.h"
#include "testing/loopback_server.h"

namespace prepare_test {

namespace ad = asset_download;
namespace prep = asset_download::prepare;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr uint64_t MiB = 1024 * 1024;

// Takes the digest of the entry's first asset, so a registry built here matches the catalogue
// without repeating a hash. The id must be in the catalogue, because EXPECT_TRUE records a failure
// but does not return.
std::string speech_digest(const char* id) {
  auto entry = model_catalog::speech_model_entry(id);
  EXPECT_TRUE(entry) << id;
  return (*entry)["assets"][0]["sha256"].get<std::string>();
}

// A registry whose one large asset (a speech model's file) is served by a loopback source that
// holds its answer back, so a probe started on it keeps running until it is stopped.
class OnboardingSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The slot outlives each test and keeps naming its last operation: fresh identifiers each time.
    kOpA = fresh_operation();
    kOpB = fresh_operation();
    // These tests sleep and poll in real time, so no manual clock may stay installed.
    ad::set_download_clock(nullptr);
    // Twenty seconds is well beyond the 5 s limit that one test puts on stopping a probe, so a
    // stop that waited for the answer would be noticed.
    server.delay("GET", "/model.bin", 20s, vtest::Reply{200, std::string(16, 'x')});
    // The declared 200 MiB is above the 50 MiB from which an asset is probed; the 16 bytes served
    // do not have to agree with it.
    registry.assets.push_back({200 * MiB, speech_digest("large-v3-turbo-q5_0"),
                               {{"probe-source", server.url("/model.bin"), std::nullopt}}});
  }
  // Runs before the members are destroyed, so the probe ends while its server and registry still
  // exist.
  void TearDown() override {
    // Stops whatever probe is left, as a starting download does.
    auto job = prep::abort_previous_preparation();
    (void)job;
  }

  // Success does not mean that a probe was started: a refused start during a download and a repeat
  // by the owner also return success. Tests therefore look at the request count and the running
  // flag.
  core::Status call(const std::string& op, std::vector<std::string> list) {
    return prep::prepare_onboarding_sources(op, list, registry);
  }
  // Probe requests that reached the source.
  size_t probes() const { return server.requests().size(); }
  // Returns as soon as n requests have arrived, and more than n also counts. The long deadline
  // matters only on failure; tests that need an exact number compare probes() themselves.
  bool wait_for_probes(size_t n) const {
    const auto deadline = std::chrono::steady_clock::now() + 2min;
    while (probes() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return probes() >= n;
  }

  // The static counter runs on across tests, so no identifier comes twice. The prefix has 24
  // characters and the padded number 12, for example 000000000001, which with the terminator takes
  // 37 of the 40 bytes. The counter is not locked, so call this from one thread.
  static std::string fresh_operation() {
    static int n = 0;
    char id[40];
    std::snprintf(id, sizeof id, "0b7f7e52-4a1c-4b8e-9d61-%012d", ++n);
    return id;
  }

  std::string kOpA, kOpB;
  vtest::LoopbackServer server;
  ad::Registry registry;
  const std::vector<std::string> models{"large-v3-turbo-q5_0"};
};


TEST_F(OnboardingSlot, TheOwnerRepeatingItselfNeitherRestartsNorAbortsItsProbe) {
  ASSERT_TRUE(call(kOpA, models));
  // Waits until the request is at the source; otherwise the later count could be taken before the
  // first probe had shown up.
  ASSERT_TRUE(wait_for_probes(1));
  EXPECT_TRUE(prep::probe_running());
  // Naming the model twice asks for the same work as before, so it must not look like a new
  // request.
  ASSERT_TRUE(call(kOpA, {"large-v3-turbo-q5_0", "large-v3-turbo-q5_0"}));
  // The absence of a second probe cannot be waited for, so a wrongly started one gets 100 ms to
  // reach the server.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(probes(), 1u);
  EXPECT_TRUE(prep::probe_running());
}

TEST_F(OnboardingSlot, AnEmptyListStopsOnlyTheOwnersProbeAndWaitsForItsEnd) {
  // Opened before the first call so that the probe's events are captured from the start.
  runtime_journal::ScopedCapture journal;
  ASSERT_TRUE(call(kOpA, models));
  ASSERT_TRUE(wait_for_probes(1));
  ASSERT_TRUE(call(kOpB, {}));  // another operation: the probe goes on
  EXPECT_TRUE(prep::probe_running());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(call(kOpA, {}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);  // the held answer did not have to end first
  // Checked without a pause: when the call returns, the probe must already have ended.
  EXPECT_FALSE(prep::probe_running());
  ASSERT_TRUE(call(kOpA, {}));  // nothing left to stop
  std::vector<std::string> outcomes;
  for (const auto& e : journal.sink().events_named("asset_source_prepared"))
    outcomes.push_back(e.fields["outcome"].get<std::string>());
  // One probe leaves both events. The empty calls from the other operation and from the owner with
  // nothing running add none.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"observed", "cancelled"}));
  // Another operation with models takes the slot over.
  ASSERT_TRUE(call(kOpB, models));
  EXPECT_TRUE(wait_for_probes(2));
}

TEST_F(OnboardingSlot, ARunningDownloadKeepsAProbeFromStartingAndTakesTheSlotOver) {
  ASSERT_TRUE(call(kOpA, models));
  ASSERT_TRUE(wait_for_probes(1));
  {
    // The returned object stands for the running download. While it lives, new probes are held
    // back, so its scope sets how long the download lasts.
    auto job = prep::abort_previous_preparation();  // a model download starts: A's probe ends
    EXPECT_FALSE(prep::probe_running());
    // Success although nothing starts: a setup call during a download is turned away quietly.
    ASSERT_TRUE(call(kOpB, models));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(prep::probe_running());
    EXPECT_EQ(probes(), 1u);
  }
  // B was refused without taking the slot over; once no download runs, the same call starts.
  ASSERT_TRUE(call(kOpB, models));
  EXPECT_TRUE(wait_for_probes(2));
  EXPECT_TRUE(prep::probe_running());
}

TEST_F(OnboardingSlot, AfterADownloadTheNamedOperationChangesNothingAndAnotherStarts) {
  ASSERT_TRUE(call(kOpA, models));
  ASSERT_TRUE(wait_for_probes(1));
  { auto job = prep::abort_previous_preparation(); }
  // The download's object is already gone, so what prevents a new probe here is the name kept in
  // the slot, not a running download.
  ASSERT_TRUE(call(kOpA, models));  // the slot still names A
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(prep::probe_running());
  EXPECT_EQ(probes(), 1u);
  // A different name is enough to take the slot and start again.
  ASSERT_TRUE(call(kOpB, models));
  EXPECT_TRUE(wait_for_probes(2));
}

TEST_F(OnboardingSlot, TheSameUuidInTwoTextFormsCountsAsTwoOperations) {
  // Both spellings pass the identifier check, but ownership goes by the text as given and not by
  // the UUID it denotes.
  const std::string braced = "{" + kOpA + "}";
  const std::string urn = "urn:uuid:" + kOpA;
  ASSERT_TRUE(call(braced, models));
  ASSERT_TRUE(wait_for_probes(1));
  ASSERT_TRUE(call(urn, models));  // takes over: the braced form's probe is replaced
  EXPECT_TRUE(wait_for_probes(2));
  ASSERT_TRUE(call(braced, {}));  // no longer the owner
  // The probe still running belongs to the second spelling, so the empty call under the first one
  // leaves it alone.
  EXPECT_TRUE(prep::probe_running());
}

TEST_F(OnboardingSlot, RacingOperationsLeaveOneProbeRegistered) {
  std::vector<std::string> ops;
  // The identifiers are made before the threads start, because the counter behind them is not
  // locked.
  for (int i = 0; i < 6; ++i) ops.push_back(fresh_operation());
  auto fresh_operation_for = [&ops](int i) { return ops[static_cast<size_t>(i)]; };
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([this, i, &fresh_operation_for] {
      // Each caller succeeds, even if another operation replaces its probe a moment later.
      EXPECT_TRUE(call(fresh_operation_for(i), models));
    });
  // Joining first makes the final state settled, and keeps the locals captured by reference alive
  // while the threads use them.
  for (auto& t : callers) t.join();
  EXPECT_TRUE(prep::probe_running());
  // One abort stops the only registered probe; nothing else runs on.
  { auto job = prep::abort_previous_preparation(); }
  EXPECT_FALSE(prep::probe_running());
}

TEST_F(OnboardingSlot, ChecksComeBeforeTheSlot) {
  // The identifier is checked even when the list is empty and there would be nothing to probe.
  EXPECT_EQ(call("abc", {}).error().message, "Invalid setup operation");
  EXPECT_TRUE(call(std::string(32, 'A'), {}));  // 32 hex digits of either case
  // Eight copies of one name pass and nine fail, so the limit counts list entries and not distinct
  // models.
  std::vector<std::string> eight(8, "large-v3-turbo-q5_0");
  EXPECT_TRUE(call(kOpA, eight));
  eight.push_back("large-v3-turbo-q5_0");
  EXPECT_EQ(call(kOpA, eight).error().message, "Too many setup models");
  // The owner repeating itself would change nothing, yet an unknown model is still refused.
  EXPECT_EQ(call(kOpA, {"no-such-model"}).error().message, "Unknown local Ask AI model");
}

TEST(OnboardingAssets, OnlyLargeAssetsOfTheChosenModelsAreProbed) {
  const std::string digest = speech_digest("large-v3-turbo-q5_0");
  ad::Registry r;
  // Shares its digest with the next asset, so size alone separates them: exactly 50 MiB is probed
  // and one byte less is not.
  r.assets.push_back({50 * MiB, digest, {}});
  r.assets.push_back({50 * MiB - 1, digest, {}});
  // A local model's weights are found by the catalogue's digest.
  const auto qwen = ask_ai_models::catalog_entry("qwen3.5-4b");
  ASSERT_TRUE(qwen) << qwen.error().message;
  r.assets.push_back({900 * MiB, std::string(qwen->sha256), {}});
  // Large enough, but its digest belongs to neither chosen model, so it must stay out of both
  // results.
  r.assets.push_back({900 * MiB, std::string(64, 'f'), {}});
  auto speech = prep::onboarding_assets({"large-v3-turbo-q5_0"}, r);
  ASSERT_TRUE(speech);
  ASSERT_EQ(speech->size(), 1u);
  EXPECT_EQ((*speech)[0].size_bytes, 50 * MiB);
  auto both = prep::onboarding_assets({"qwen3.5-4b", "large-v3-turbo-q5_0"}, r);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  // The local model was asked for first but comes second, as it does in the registry.
  EXPECT_EQ((*both)[1].sha256, qwen->sha256);
  EXPECT_EQ(prep::onboarding_assets({"gone"}, r).error().message, "Unknown local Ask AI model");
  // Choosing no models is a success with an empty result, not an error.
  EXPECT_TRUE(prep::onboarding_assets({}, r)->empty());
}

// The mirror address and the Whisper status.
class ScopedEnv {
 public:
  // A null value means unset, which lets one table cover both a missing and an empty variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  // Unsets the variable instead of restoring an earlier value, so a setting from outside does not
  // survive the first use.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Just the pointer is kept, so the name must outlive the object; a string literal does.
  const char* name_;
};

TEST(WhisperAssets, MirrorAddressTrimsTheOverrideAndTheLeadingSlashes) {
  const std::string builtin = std::string(ad::kBuiltInModelMirror);
  ASSERT_TRUE(builtin.starts_with("https://"));
  // The expected values append a slash and the path to the built-in address, which is right only
  // if it has no trailing slash.
  ASSERT_TRUE(builtin.ends_with("/local-ai-model"));
  struct Case {
    const char* env;
    const char* path;
    std::string expected;
  };
  const Case cases[] = {
      {"  http://127.0.0.1:8080/mirror//  ", "//whisper/ggml.bin", "http://127.0.0.1:8080/mirror/whisper/ggml.bin"},
      {"/", "whisper/a.bin", builtin + "/whisper/a.bin"},
      {"   ", "a.bin", builtin + "/a.bin"},
      {"", "a.bin", builtin + "/a.bin"},
      {nullptr, "///a.bin", builtin + "/a.bin"},
      {"\xff\xfe", "a.bin", builtin + "/a.bin"},  // not valid UTF-8
  };
  // In the first row the spaces and both trailing slashes go from the override, both leading
  // slashes go from the path, and one slash joins them. The override "/" trims down to nothing, so
  // the built-in address is used, as for a blank one.
  for (const auto& c : cases) {
    ScopedEnv env("VESPERLYN_LOCAL_AI_MODEL_BASE_URL", c.env);
    EXPECT_EQ(prep::local_ai_model_base_url(c.path), c.expected) << (c.env ? c.env : "(unset)");
  }
}

TEST(WhisperAssets, ResolvingTrimsTheIdAndRefusesOtherModels) {
  // Blanks and a tab around the id are dropped, and the result carries the trimmed form.
  auto a = prep::resolve_whisper_model_asset("  large-v3-turbo-q5_0 \t");
  ASSERT_TRUE(a) << a.error().message;
  EXPECT_EQ(a->model_id, "large-v3-turbo-q5_0");
  EXPECT_EQ(a->sha256, speech_digest("large-v3-turbo-q5_0"));
  EXPECT_GT(a->bytes, 0u);
  // An id that is blank after trimming counts as missing, which has its own message apart from an
  // unknown model.
  EXPECT_EQ(prep::resolve_whisper_model_asset("   ").error().message, "A transcription model is required");
  EXPECT_EQ(prep::resolve_whisper_model_asset("no-such").error().message, "Unknown speech model");
}

TEST(WhisperAssets, ModelFoldersNeedTheStorageRoot) {
  // The root is shared state, so it is cleared here for the error case and again at the end for
  // later tests.
  prep::set_model_storage_root(std::nullopt);
  EXPECT_EQ(prep::whisper_models_dir().error().message, "Local model storage is not initialized");
  EXPECT_EQ(prep::gemma_model_dir().error().message, "Local model storage is not initialized");
  prep::set_model_storage_root("/data/models-root");
  EXPECT_EQ(*prep::whisper_models_dir(), std::filesystem::path("/data/models-root/models/whisper"));
  EXPECT_EQ(*prep::gemma_model_dir(), std::filesystem::path("/data/models-root/models/gemma-4-e4b"));
  prep::set_model_storage_root(std::nullopt);
}

TEST(WhisperStatus, BeginPublishAndReady) {
  // Ends a download that an earlier test may have left marked as running, since begin would then
  // be refused.
  ad::end_whisper_download(std::nullopt);
  // Zero bytes already present gives the starting message; the later call with 40 of 100 gives the
  // resuming one and a progress of 0.4.
  ASSERT_TRUE(prep::begin_whisper_download("large-v3-turbo-q5_0", 0, 100));
  auto s = ad::whisper_download_status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.message, "Starting model download");
  // Another model is refused too: one download at a time, whatever its name.
  auto second = prep::begin_whisper_download("base", 40, 100);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "This model is already downloading in the background");
  EXPECT_EQ(ad::whisper_download_status().model, "large-v3-turbo-q5_0");  // unchanged

  std::vector<std::pair<std::string, Json>> events;
  auto emit = [&](const std::string& name, const Json& payload) { events.emplace_back(name, payload); };
  // On a thread of its own, which has no asset operation open: the source is null.
  std::thread([&] {
    ad::publish_whisper_download_progress(emit, "large-v3-turbo-q5_0", 5, 0, "Downloading speech recognition runtime");
  }).join();
  s = ad::whisper_download_status();
  // 5 received over a total taken as 1 would be 5, so the value is capped at 1.
  EXPECT_EQ(s.progress, 1.0);  // total 0 counts as 1
  EXPECT_EQ(s.phase, "runtime");
  // Full progress alone does not end the download; it stays running until the ready report below.
  EXPECT_TRUE(s.running);
  ad::publish_whisper_download_progress(emit, "large-v3-turbo-q5_0", 100, 100, "Speech recognition model ready");
  s = ad::whisper_download_status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.phase, "weights");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "whisper-model-download-progress");
  // The payload keeps the raw total of 0, although the progress beside it was worked out with 1.
  EXPECT_EQ(events[0].second, (Json{{"model", "large-v3-turbo-q5_0"}, {"receivedBytes", 5}, {"totalBytes", 0},
                                    {"progress", 1.0}, {"message", "Downloading speech recognition runtime"},
                                    {"source", nullptr}}));

  // Accepted without a call to end_whisper_download, because the ready report already cleared the
  // running flag.
  ASSERT_TRUE(prep::begin_whisper_download("base", 40, 100));
  EXPECT_EQ(ad::whisper_download_status().message, "Resuming model download");
  EXPECT_DOUBLE_EQ(ad::whisper_download_status().progress, 0.4);
  ad::end_whisper_download(std::string("disk full"));
  EXPECT_FALSE(ad::whisper_download_status().running);
}

}  // namespace

}  // namespace prepare_test

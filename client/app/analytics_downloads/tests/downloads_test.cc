/*
 * Drives the download record through the installed asset download hooks and checks the events that
 * reach the analytics library. The fixture starts analytics with consent and a manual clock,
 * publishes that instance for start_download to find, and installs the hooks. The tests then start
 * a record, hold it in a CurrentDownload scope while they call the hooks by hand, finish it
 * outside the scope and read the events back through sent. Time moves only when a test advances
 * the clock, so durations are compared exactly.
 */
#include "analytics_downloads/downloads.h"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/tests/analytics_test_support.h"
#include "asset_download/guard.h"
#include "core/clock.h"
#include "local_ai_models/file_hash.h"

namespace analytics_downloads {
namespace {

using analytics::Json;
using analytics::testing::kOn;

// Analytics switched on, its worker run on the test thread, and the hooks the asset download
// calls installed as in the program.
class Downloads : public analytics::testing::AnalyticsFixture {
 protected:
  core::ManualClock clock;
  std::optional<analytics::ScopedInstance> published;

  void SetUp() override {
    write_consent(kOn);
    start(true, &clock);
    // The instance has to exist before it can be published, and start_download returns nothing
    // until it is.
    published.emplace(state);
    install_hooks();
    // Drops whatever was sent during start-up, so that each test sees just its own events.
    lib.clear();
  }
  void TearDown() override {
    // The hooks are process-wide, so they are replaced with empty ones before the instance they
    // report to goes away.
    asset_download::set_download_analytics({});
    published.reset();
    AnalyticsFixture::TearDown();
  }
  const asset_download::DownloadAnalytics& hooks() { return asset_download::download_analytics(); }

  // The events that reached the library, parsed, by name.
  std::vector<Json> sent(std::string_view name) {
    // Events are queued, so the queue is drained before the library's list is read.
    drain();
    std::vector<Json> out;
    for (const auto& e : lib.events()) {
      // An entry is the event name, a space and the JSON properties. Only the first space
      // separates them; later ones belong to the JSON.
      const auto space = e.find(' ');
      if (e.substr(0, space) == name) out.push_back(Json::parse(e.substr(space + 1)));
    }
    return out;
  }
};

// Walks through three attempts: a first one closed by a retry at 100 bytes, a second closed by a
// switch at 300, and a third on another source that succeeds at 1000.
TEST_F(Downloads, FreshStartRetryAndSwitchAreCounted) {
  auto d = start_download("whisper-small", "transcription", 1000, false, clock);
  ASSERT_TRUE(d);
  {
    CurrentDownload current(d);
    hooks().with_download_state_c(0, 1000);
    hooks().note_attempt_source("https://huggingface.co/x", "configured");  // fresh start
    hooks().with_download_state_b(200);
    clock.advance(std::chrono::milliseconds(30));
    hooks().with_download_state(100);
    hooks().record_source_status("retrying", "https://huggingface.co/x", "request timed out");
    hooks().note_attempt_source("https://huggingface.co/x", "configured");  // a retry
    hooks().with_download_state(300);
    // The phase closes an attempt only when the URL's label differs from the attempt's, and here
    // both are huggingface.
    hooks().record_source_status("downloading", "https://huggingface.co/x", "");  // same kind: stays open
    hooks().record_source_status("switching_source", "https://huggingface.co/x", "slow");
    hooks().note_attempt_source("https://hf-mirror.com/x", "hf-mirror");  // a switch
    hooks().with_download_state(1000);
    hooks().download_result_label(std::nullopt);
  }
  finish_download(d, std::nullopt);
  finish_download(d, std::nullopt);  // once only

  const auto started = sent("model_download_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["model_id"], "whisper-small");
  EXPECT_EQ(started[0]["resume_used"], false);
  const auto attempts = sent("model_download_source_finished");
  ASSERT_EQ(attempts.size(), 3u);
  EXPECT_EQ(attempts[0]["source"], "huggingface");  // the kind of the URL, not of the id
  EXPECT_EQ(attempts[0]["outcome"], "failed");
  EXPECT_EQ(attempts[0]["error_code"], "timeout");
  EXPECT_EQ(attempts[0]["http_status"], 200);
  // The clock moved 30 ms between the start of the attempt and the first rise in position.
  EXPECT_EQ(attempts[0]["first_byte_ms"], 30);
  EXPECT_EQ(attempts[0]["transferred_bytes"], 100);
  EXPECT_EQ(attempts[1]["outcome"], "switched");
  EXPECT_EQ(attempts[1]["attempt_no"], 2);
  // The status belongs to one attempt: the 200 of the first is not carried into the second, and
  // the unset value is left out of the event.
  EXPECT_EQ(attempts[1].contains("http_status"), false);
  EXPECT_EQ(attempts[2]["source"], "hf_mirror");
  EXPECT_EQ(attempts[2]["outcome"], "success");
  const auto finished = sent("model_download_finished");
  ASSERT_EQ(finished.size(), 1u);
  // Three attempts less one first attempt and one switch leave one retry.
  EXPECT_EQ(finished[0]["retry_count"], 1);
  EXPECT_EQ(finished[0]["source_switch_count"], 1);
  // The rises are 100, 200 and 700 bytes.
  EXPECT_EQ(finished[0]["transferred_bytes"], 1000);
  EXPECT_EQ(finished[0]["cache_hit"], false);
  EXPECT_EQ(finished[0]["last_progress_bucket"], "75_100");
  EXPECT_EQ(finished[0]["transfer_ms"], 30);
  EXPECT_EQ(finished[0].contains("verify_ms"), false);
  // All 30 ms passed inside the first attempt, so nothing is left for preparation.
  EXPECT_EQ(finished[0]["prepare_ms"], 0);
}

TEST_F(Downloads, PresentFilesAreACacheHitAndResume) {
  auto d = start_download("unknown-model", "other", 500, false, clock);
  {
    CurrentDownload current(d);
    // All 500 bytes are present at the start of the pass, which alone turns resume_used on
    // although the download was started without it.
    hooks().with_download_state_c(500, 500);
    hooks().with_download_state(400);  // a lower position adds nothing
    hooks().with_download_state(500);
    auto timer = begin_verify();
    clock.advance(std::chrono::milliseconds(7));
    end_verify(std::move(timer));
  }
  // These 3 ms fall outside both transfer and verification, so of 10 ms elapsed they are what
  // prepare_ms reports.
  clock.advance(std::chrono::milliseconds(3));
  finish_download(d, std::nullopt);
  const auto finished = sent("model_download_finished");
  ASSERT_EQ(finished.size(), 1u);
  // A model id that analytics does not know is sent as "unknown", not as its own text.
  EXPECT_EQ(finished[0]["model_id"], "unknown");
  EXPECT_EQ(finished[0]["resume_used"], true);
  // The position falls from 500 to 400 and climbs back, and only the climb is counted.
  EXPECT_EQ(finished[0]["transferred_bytes"], 100);
  EXPECT_EQ(finished[0]["verify_ms"], 7);
  EXPECT_EQ(finished[0]["prepare_ms"], 3);
}

// The file hash of a download's own thread is its verification: timed, so verify_ms is reported.
TEST_F(Downloads, TheFileHashIsTheVerificationTime) {
  const auto file = dir.path() / "model.bin";
  std::ofstream(file) << "weights";
  auto d = start_download("whisper-small", "transcription", 7, false, clock);
  ASSERT_TRUE(d);
  {
    CurrentDownload current(d);
    hooks().with_download_state_c(0, 7);
    hooks().with_download_state(7);
    // The test never calls begin_verify; the hash function times itself against the thread's
    // current download, so it has to run inside the scope.
    ASSERT_TRUE(local_ai_models::sha256_file(file, {}));
  }
  finish_download(d, std::nullopt);
  const auto finished = sent("model_download_finished");
  ASSERT_EQ(finished.size(), 1u);
  ASSERT_TRUE(finished[0].contains("verify_ms")) << finished[0];
  EXPECT_EQ(finished[0]["verify_ms"], 0);  // the manual clock did not move
}

// Each row gives a final position, a total and an error, then the bucket, outcome and code
// expected. The 0 of 0 row covers the missing total, and 150 of 100 a position beyond the total.
TEST_F(Downloads, OutcomesBucketsAndFailures) {
  struct Case {
    uint64_t position, total;
    std::optional<std::string> error;
    const char* bucket;
    const char* outcome;
    const char* code;
  } cases[] = {
      {0, 0, std::nullopt, "0_25", "success", "none"},
      {99, 100, std::nullopt, "75_100", "success", "none"},
      {50, 100, std::nullopt, "50_75", "success", "none"},
      {150, 100, std::nullopt, "75_100", "success", "none"},
      {24, 100, std::string("Download request including proxy resolution/redirects timed out"), "0_25", "timeout", "timeout"},
      {30, 100, std::string("Download cancelled; Retry resumes saved bytes"), "25_50", "cancelled", "cancelled"},
      {30, 100, std::string("No space left on device"), "25_50", "failed", "disk_full"},
  };
  for (const auto& c : cases) {
    lib.clear();
    // A fresh instance per row keeps the rows apart; it must be published again before the next
    // start_download.
    state = analytics::Analytics::start(options(true, &clock));
    published.emplace(state);
    auto d = start_download("whisper-small", "transcription", c.total, false, clock);
    {
      CurrentDownload current(d);
      hooks().with_download_state_c(0, c.total);
      hooks().with_download_state(c.position);
    }
    finish_download(d, c.error);
    const auto finished = sent("model_download_finished");
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["last_progress_bucket"], c.bucket) << c.position;
    EXPECT_EQ(finished[0]["outcome"], c.outcome) << c.position;
    EXPECT_EQ(finished[0]["error_code"], c.code) << c.position;
    // Only the first row is a cache hit: the other successes moved the position, and the rest
    // failed.
    EXPECT_EQ(finished[0]["cache_hit"], !c.error && c.position == 0) << c.position;
  }
}

// Consent is on again when the hooks run, yet its generation is no longer the record's, so the
// pass, the attempt and the progress are all ignored.
TEST_F(Downloads, ConsentSwitchMidDownloadLeavesTheRecordAlone) {
  auto d = start_download("whisper-small", "transcription", 100, false, clock);
  ASSERT_TRUE(state->set_enabled(false));
  ASSERT_TRUE(state->set_enabled(true));
  {
    CurrentDownload current(d);
    hooks().with_download_state_c(10, 100);
    hooks().note_attempt_source("u", "huggingface");
    hooks().with_download_state(50);
  }
  // The fields are guarded by the record's mutex, so the test takes it to read them directly.
  std::lock_guard lock(d->mu);
  EXPECT_EQ(d->attempt_count, 0u);
  EXPECT_EQ(d->position_bytes, 0u);
  EXPECT_FALSE(d->resume_used);
}

TEST_F(Downloads, NothingWithoutConsentOrACurrentDownload) {
  hooks().with_download_state(50);  // no current download: nothing happens
  ASSERT_TRUE(state->set_enabled(false));
  EXPECT_EQ(start_download("whisper-small", "transcription", 1, false, clock), nullptr);
  // Callers pass on whatever start_download returned, so a null record must be accepted.
  finish_download(nullptr, std::nullopt);
  EXPECT_TRUE(sent("model_download_started").empty());
}

// The mixed-case rows check the lowering of letters, and the ms.example row checks that "ms"
// counts only as the whole text.
TEST(SourceLabels, Table) {
  struct Case {
    const char* text;
    const char* label;
  } cases[] = {{"https://HF-Mirror.com/x", "hf_mirror"}, {"HF", "huggingface"},        {"MS", "modelscope"},
               {"https://ms.example/x", "other"},        {"huggingface", "huggingface"}, {"GitHub", "github"},
               {"maltorin-cdn", "calbrest"},              {"", "other"}};
  for (const auto& c : cases) EXPECT_EQ(source_label(c.text), c.label) << c.text;
}

}  // namespace
}  // namespace analytics_downloads

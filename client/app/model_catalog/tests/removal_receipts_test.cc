/*
 * Checks which receipts reach the journal, how the installation table tracks one download per id,
 * and when a model may be removed. The receipt tests capture journal events and compare them with
 * what was passed in. The table belongs to no test object, so every successful begin_install is
 * matched by an end_install with the same id; one left open would affect later tests. The removal
 * tests reach remove_model through callbacks that read fixture fields, so changing a field changes
 * the answer of the next call.
 */
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/journal.h"
#include "core/uuid.h"
#include "local_ai_models/storage.h"
#include "model_catalog/install_table.h"
#include "model_catalog/receipts.h"
#include "model_catalog/removal.h"
#include "model_catalog/running_downloads.h"
#include "testing/model_storage_root.h"

namespace model_catalog {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

// A row with an empty error must succeed and write exactly one event; the others must fail with
// that message and write nothing.
TEST(Receipts, TranscriptionChoicesAreValidatedThenJournalled) {
  const std::string op = core::new_uuid_v4();
  struct Case {
    std::string phase, op, model, language, error;
  };
  // Each failing row changes one value of the first row, so the message can be put down to that
  // value. A wrong phase and a malformed operation id share one message, while model and language
  // have their own.
  const Case cases[] = {
      {"opened", op, "small-q5_1", "ja", ""},
      {"open", op, "small-q5_1", "ja", "Invalid transcription choice receipt"},
      {"opened", "not-a-uuid", "small-q5_1", "ja", "Invalid transcription choice receipt"},
      {"opened", op, "small", "ja", "Unknown speech model"},
      {"opened", op, "small-q5_1", "xx", "Invalid language"},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps the events of earlier rows out of the counts.
    runtime_journal::ScopedCapture capture;
    auto r = record_transcription_choice(c.phase, c.op, c.model, c.language);
    auto events = capture.sink().events_named("transcription_choice");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].module, "pipeline");
      // The whole object is compared, so an added, missing or renamed field fails the test. Key
      // order does not matter.
      EXPECT_EQ(events[0].fields, (nlohmann::json{{"operation_id", op}, {"model_id", "small-q5_1"},
                                                  {"language", "ja"}, {"phase", "opened"}}));
    } else {
      ASSERT_FALSE(r) << c.phase << c.language;
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_TRUE(events.empty());
    }
  }
}

TEST(Receipts, BatchSelectionReceipts) {
  const std::string op = core::new_uuid_v4();
  runtime_journal::ScopedCapture capture;
  ASSERT_TRUE(record_batch_selection_receipt("small-q5_1", op, "success", 12, std::nullopt));
  auto events = capture.sink().events_named("batch_model_selection");
  ASSERT_EQ(events.size(), 1u);
  // The absent reason passed as nullopt reads back as JSON null.
  EXPECT_TRUE(events[0].fields["reason_code"].is_null());
  EXPECT_EQ(events[0].fields["elapsed_ms"], 12);
  // The same model and operation id were accepted above, so the refusal comes from the remaining
  // values: here "failed" with the reason "error", next the outcome "done" without a reason.
  EXPECT_EQ(record_batch_selection_receipt("small-q5_1", op, "failed", 1, "error").error().message,
            "Invalid model selection receipt");
  EXPECT_EQ(record_batch_selection_receipt("small-q5_1", op, "done", 1, std::nullopt).error().message,
            "Invalid model selection receipt");
  EXPECT_EQ(record_batch_selection_receipt("nope", op, "started", 1, "timeout").error().message,
            "Unknown speech model");
}

TEST(InstallTable, OneInstallationPerIdAndCancelOnlyWhileItRuns) {
  EXPECT_EQ(cancel_download("qwen3.5-2b").error().message, kNoLongerRunning);
  EXPECT_FALSE(is_cancel_requested("qwen3.5-2b"));
  // The table and the caller share this flag: cancel_download is given only the id, yet the flag
  // returned here turns cancelled.
  auto flag = begin_install("qwen3.5-2b");
  ASSERT_TRUE(flag);
  EXPECT_EQ(begin_install("qwen3.5-2b").error().message, kAlreadyDownloading);
  ASSERT_TRUE(cancel_download("qwen3.5-2b"));
  EXPECT_TRUE((*flag)->cancelled());
  EXPECT_TRUE(is_cancel_requested("qwen3.5-2b"));
  // Ending the installation drops the cancel request as well and frees the id, so the next
  // begin_install for it succeeds.
  end_install("qwen3.5-2b");
  EXPECT_FALSE(is_cancel_requested("qwen3.5-2b"));
  EXPECT_TRUE(begin_install("qwen3.5-2b"));
  end_install("qwen3.5-2b");

  set_install_status("small-q5_1", Value{{"running", true}, {"phase", "Preparing"}, {"received_bytes", 0}});
  // Merging works key by key: running and phase are replaced, error is added, and received_bytes
  // keeps its 0 because the second value does not name it.
  merge_install_status("small-q5_1", Value{{"running", false}, {"phase", "Paused"}, {"error", "x"}});
  EXPECT_EQ(*install_status("small-q5_1"),
            (Value{{"running", false}, {"phase", "Paused"}, {"received_bytes", 0}, {"error", "x"}}));
}

// Supplies guards that by default allow removal: no inference, no processing and no recording
// session. The callbacks capture this and read the fields when called, so tests can change a field
// between calls without rebuilding the guards.
class Removal : public ::testing::Test {
 protected:
  static const fs::path& root() { return vtest::model_storage_root(); }
  Removal() {
    (void)root();
    // An empty optional means that inference is busy. Otherwise the claim is an opaque handle, and
    // a shared int is enough to stand for it.
    guards.claim_inference = [this]() -> std::optional<std::shared_ptr<void>> {
      if (inference_busy) return std::nullopt;
      return std::make_shared<int>(0);
    };
    guards.processing_active = [this] { return processing; };
    guards.with_preferences = [this](const std::function<core::Status(const Value&)>& body) { return body(prefs); };
    guards.locale = [] { return std::string("en"); };
    guards.recorder_status = [this]() -> core::Result<Value> { return Value{{"session", session}}; };
  }
  // Writes a few bytes under the given name. They match no real model, which is enough here
  // because removal is judged only by whether the file exists.
  fs::path speech_file(const char* name) {
    const fs::path p = root() / "models" / "whisper" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "partial";
    return p;
  }
  bool inference_busy = false;
  bool processing = false;
  Value session = nullptr;
  // A fixed batch model: no speech file is verified to find the one in effect.
  Value prefs = Value{{"batch_model_override", "small-q5_1"}};
  RemovalGuards guards;
};

// Blocks are lifted one after another. At the first call an installation and inference are both
// active and the installation's message wins; once it ends, the same call reports inference.
TEST_F(Removal, RefusesInOrderWhileAnythingMayUseTheModel) {
  const fs::path file = speech_file("ggml-large-v3-q5_0.bin");
  ASSERT_TRUE(begin_install("large-v3-q5_0"));
  inference_busy = true;
  EXPECT_EQ(remove_model("large-v3-q5_0", guards).error().message, kCancelBeforeRemoving);
  end_install("large-v3-q5_0");
  EXPECT_EQ(remove_model("large-v3-q5_0", guards).error().message, kWaitForLocalAi);
  inference_busy = false;
  processing = true;
  EXPECT_EQ(remove_model("large-v3-q5_0", guards).error().message, kWaitForProcessing);
  processing = false;
  // Refused because the fixture's preferences name this model as the batch override.
  EXPECT_EQ(remove_model("small-q5_1", guards).error().message, kSelectionUsesModel);
  EXPECT_EQ(remove_model("qwen3.5-4b", guards).error().message, kSelectionUsesModel);  // the default answer model
  session = Value{{"id", "s"}};
  EXPECT_EQ(remove_model("large-v3-q5_0", guards).error().message, kStopRecording);
  // The refusals so far must have left the file untouched; only the call after the session is
  // cleared deletes it.
  EXPECT_TRUE(fs::exists(file));
  session = nullptr;
  ASSERT_TRUE(remove_model("large-v3-q5_0", guards));
  EXPECT_FALSE(fs::exists(file));
  // Already gone: nothing to delete, still a success.
  EXPECT_TRUE(remove_model("large-v3-q5_0", guards));
}

// Unlike a speech model, whose missing file still counts as a successful removal, an answer model
// that is not installed is an error. The message carries its display name, not the id.
TEST_F(Removal, AnAskAiModelMustResolveAsInstalled) {
  auto r = remove_model("qwen3.5-2b", guards);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Qwen3.5 2B · Q4_K_M is not installed");
}

}  // namespace
}  // namespace model_catalog

/*
 * Drives install, removal and the catalogue view through hand-made InstallPorts, with no
 * application behind them. Ports are lambdas that count or log their calls, or are left empty, so
 * a test sees which port is asked, in which order, and what an absent one leads to. The last test
 * covers the progress reports, which take an emitter of the same optional kind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ask_ai_models/download_progress.h"
#include "model_catalog/install.h"
#include "model_catalog/model_catalog.h"
#include "model_catalog/removal.h"
#include "testing/model_storage_root.h"

namespace model_catalog {
namespace {

using core::json::Value;

TEST(InstallPorts, TheFollowUpStartsOneModelCheckWhateverTheOutcome) {
  std::atomic<int> checks{0};
  InstallPorts ports;
  ports.begin_model_check = [&checks] { ++checks; };
  // An unknown id fails at the look-up, which keeps the test off the network and lets it compare
  // the follow-up flag alone: the count stays 0 with false and becomes 1 with true, though both
  // installs fail.
  auto r = install_model(ports, "xyz", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Unknown speech model");
  EXPECT_EQ(checks.load(), 0);
  r = install_model(ports, "xyz", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(checks.load(), 1);
  // Without the port the follow-up only skips the check.
  ports.begin_model_check = nullptr;
  EXPECT_FALSE(install_model(ports, "xyz", true));
}

TEST(InstallPorts, RemovalAsksTheProcessingPortsInOrderBeforeTheWorkspace) {
  std::vector<std::string> asked;
  InstallPorts ports;
  // The result has two levels: an empty optional refuses the claim, while an optional holding a
  // null pointer grants it with nothing to keep.
  ports.claim_inference = [&asked]() -> std::optional<std::shared_ptr<void>> {
    asked.push_back("claim");
    return std::nullopt;
  };
  ports.processing_active = [&asked] {
    asked.push_back("processing");
    return true;
  };
  auto r = remove_model(ports, "large-v3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kWaitForLocalAi);
  // A refused claim ends the removal, so the processing port is not reached even though it would
  // answer true.
  EXPECT_EQ(asked, std::vector<std::string>{"claim"});

  // A granted claim with nothing to hold (no processing service) goes on to the next check.
  ports.claim_inference = [&asked]() -> std::optional<std::shared_ptr<void>> {
    asked.push_back("claim");
    return std::shared_ptr<void>();
  };
  asked.clear();
  r = remove_model(ports, "large-v3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kWaitForProcessing);
  EXPECT_EQ(asked, (std::vector<std::string>{"claim", "processing"}));

  // No processing service at all, and no workspace: the preferences cannot be read.
  ports.claim_inference = nullptr;
  ports.processing_active = nullptr;
  r = remove_model(ports, "large-v3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, ask_ai_models::kNoWorkspaceAccess);
}

TEST(InstallPorts, TheCatalogueNeedsTheWorkspacePortAndAsksTheSpeakerPortOnce) {
  (void)vtest::model_storage_root();
  int speaker_asks = 0;
  InstallPorts ports;
  ports.speaker_backend = [&speaker_asks]() -> core::Result<Value> {
    ++speaker_asks;
    return core::fail("speaker models unreadable");
  };
  auto view = catalog_view(ports);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, ask_ai_models::kNoWorkspaceAccess);
  // The speaker port is asked before the missing workspace ends the view, and its own error does
  // not become the view's error.
  EXPECT_EQ(speaker_asks, 1);
  // A port that is present but fails passes its own message on, unlike an absent port, which gives
  // the general text.
  ports.workspace = []() -> core::Result<std::shared_ptr<workspace::WorkspaceState>> {
    return core::fail("The workspace is not open");
  };
  view = catalog_view(ports);
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().message, "The workspace is not open");
}

TEST(InstallPorts, DownloadProgressReachesTheEmitterAndIsKeptWithoutOne) {
  std::vector<std::pair<std::string, Value>> emitted;
  const asset_download::EventEmitter emit = [&emitted](const std::string& event, const Value& payload) {
    emitted.emplace_back(event, payload);
  };
  ask_ai_models::emit_download_progress(emit, "qwen3.5-2b", 5, 10, "Downloading local model", true, std::nullopt);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].first, ask_ai_models::kDownloadProgressEvent);
  EXPECT_EQ(emitted[0].second["received_bytes"], 5);
  EXPECT_EQ(emitted[0].second["phase"], "weights");

  // With an empty emitter the event count stays at 1, yet the kept progress moves from 5 to 7
  // bytes.
  ask_ai_models::emit_download_progress({}, "qwen3.5-2b", 7, 10, "Downloading local model", true, std::nullopt);
  EXPECT_EQ(emitted.size(), 1u);
  auto last = ask_ai_models::last_download_progress("qwen3.5-2b");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["received_bytes"], 7);
}

}  // namespace
}  // namespace model_catalog

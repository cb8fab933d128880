#pragma once
// Every request that sends recording text to a cloud embeddings service is a run: a row of
// cloud_index_runs whose payload records what was submitted, to which destination, how far the
// transmission got and how it ended. Nothing is retried silently: a dispatched request may
// already have been delivered and charged, and a failure never touches the last complete index.
//
// The owner of a run ends it with finish_embedding_run on every path, outside any writer hold;
// the run handle itself never takes the writer lock when it is dropped.
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_ai/app_ports.h"
#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"
#include "workspace_database/writer.h"

namespace cloud_index {

inline constexpr std::string_view kRunReused =
    "This embedding run ID has already been used; inspect its result before retrying";
inline constexpr std::string_view kRunRemoved = "The embedding run was removed or cancelled";
inline constexpr std::string_view kRunCancelled = "Embedding request cancelled; a dispatched request may incur cost";
inline constexpr std::string_view kRunTimedOut = "The bounded embedding operation timed out; prior index retained";
inline constexpr std::string_view kBuildReplaced = "The cloud index build was cancelled, disabled or replaced";
inline constexpr std::string_view kAutomaticRevoked = "Automatic embeddings permission was revoked or changed";
inline constexpr std::string_view kIncompleteRunError =
    "Embedding operation did not complete; inspect transmission before retrying. Prior complete index was preserved.";
inline constexpr std::chrono::seconds kRunTimeLimit{600};
inline constexpr size_t kMaxVectorDimensions = 8192;
inline constexpr size_t kMaxEmbeddingBody = 16'777'216;

struct EmbeddingRun {
  workspace_database::WorkspaceWriter* writer = nullptr;
  std::string run_id;
  std::string memo_id;
  core::Clock::MonoTime started{};
  core::json::Value payload;
  core::json::Value submission;
  core::SharedCancelFlag cancel;
  // The caller's own cancel (a question's turn), asked alongside `cancel`.
  std::function<bool()> caller_cancelled;
  bool completed = false;
  bool index_build = false;
  const core::Clock* clock = &core::real_clock();
};

// The caller holds the writer lock on `conn`.
core::Result<EmbeddingRun> create_embedding_run(workspace_database::WorkspaceWriter& writer, storage::Connection& conn,
                                                std::string_view run_id, std::string_view memo_id,
                                                const core::json::Value& submission, std::string_view purpose,
                                                std::string_view answer_run_id, core::SharedCancelFlag cancel,
                                                const core::Clock& clock = core::real_clock());
// Either cancel of the run is raised.
bool embedding_run_cancelled(const EmbeddingRun& run);
// Takes the writer lock itself.
core::Status save_run_payload(EmbeddingRun& run);
// The caller holds the writer lock on `conn`.
core::Status check_run_current(const EmbeddingRun& run, storage::Connection& conn);
core::Status mark_redaction_blocked(EmbeddingRun& run);
core::Status mark_run_dispatching(EmbeddingRun& run, size_t texts);
core::Status mark_run_sent(EmbeddingRun& run);
// Records an incomplete end and, for a build, clears its building mark and staging rows. Called
// by the owner without the writer held; errors are dropped.
void finish_embedding_run(EmbeddingRun& run);

struct ProtectedTexts {
  std::map<std::string, std::string> texts;
  core::json::Value record;
};
core::Result<ProtectedTexts> protect_texts_for_send(const cloud_ai::CloudApp& app, const core::json::Value& memo,
                                                    const std::vector<core::json::Value>& items,
                                                    const core::json::Value& protection, bool redaction_enabled);

// One request for all texts; one unit-length vector per text, in text order. A request once sent
// runs to its answer: a cancel is seen by the run's next check, which discards the answer.
core::Result<std::vector<std::vector<double>>> request_embeddings(const core::json::Value& target, std::string_view key,
                                                                  const std::vector<std::string>& texts);

}  // namespace cloud_index

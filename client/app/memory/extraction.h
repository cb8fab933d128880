#pragma once
// Fact extraction, the body of the memory job: every chosen recording either served from the
// cache (its source digest unchanged) or sent passage by passage to the local model for at most
// 8 cited facts; duplicates and forgotten facts dropped; at most 60 kept; contradictions reviewed
// once; and facts, cache and status saved in one final step, after checking that neither the
// document nor any source changed meanwhile. Until that step the previous facts stay as they were.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "memory/model_calls.h"
#include "memory/sources.h"
#include "workspace_database/writer.h"

namespace memory {

inline constexpr std::string_view kMemoryCancelled = "Memory processing cancelled";
inline constexpr std::string_view kYieldingToLive = "Yielding incomplete memory stage to live recording";
inline constexpr std::string_view kConfigurationChanged = "Memory configuration changed. Extract again.";
inline constexpr std::string_view kSourceChanged =
    "A source changed during extraction. Extract again to use the latest transcript.";
inline constexpr std::string_view kNoMemoryList = "The model returned no memory list. Try again.";
inline constexpr std::string_view kTooManyFactsInReply = "The model returned too many facts. Try again.";
inline constexpr std::string_view kMissingEvidence = "A generated memory is missing its evidence";
inline constexpr std::string_view kInvalidFact =
    "The model returned an invalid fact or citation. No partial extraction was saved.";
inline constexpr std::string_view kTooManyFacts =
    "More than 60 facts were extracted. Choose a smaller set of related recordings for this workspace.";
inline constexpr std::string_view kReviewUnfinished = "The model did not finish checking facts";
inline constexpr std::string_view kTooManyConflicts = "Too many fact conflicts. Choose fewer recordings.";
inline constexpr std::string_view kBadComparison = "Invalid fact comparison";
inline constexpr std::string_view kBadComparisonExtract = "Invalid fact comparison. Extract again.";
inline constexpr size_t kMaxFactsPerReply = 8;
inline constexpr size_t kMaxFacts = 60;
inline constexpr size_t kMaxFactText = 600;
inline constexpr size_t kMaxConflictPairs = 20;
inline constexpr size_t kMaxConflictReason = 400;

extern const std::string_view kExtractionPrompt;
extern const std::string_view kReviewPrompt;

// "Memory processing cancelled" when cancelled; else the live-recording yield while a live
// session runs.
core::Status check_memory_interrupt(bool cancelled, uint64_t live_sessions);

struct ExtractionRequest {
  workspace_database::WorkspaceWriter* writer = nullptr;
  MergeEvidence evidence;
  std::string workspace_id;
  std::string job_version;
  std::string model_id;
  core::SharedCancelFlag cancel;
  core::json::Value snapshot;
  std::function<uint64_t()> live_session_count;
  // Starts (or reuses) the local model server for the run.
  std::function<core::Result<MemoryServerHandle>()> start_server;
  const core::Clock* clock = &core::real_clock();
};

// Success: the document was saved "ready".
core::Status extract_memories(const ExtractionRequest& request);

// The facts of one reply for one passage of a recording (`memo` carries its attributed segments).
core::Result<std::vector<core::json::Value>> facts_from_reply(const core::json::Value& reply,
                                                              const std::vector<core::json::Value>& passage,
                                                              const core::json::Value& entry,
                                                              const core::json::Value& memo,
                                                              const MergeEvidence& evidence,
                                                              std::string_view extracted_at);
// Keeps the first fact of each id, none whose id is forgotten.
std::vector<core::json::Value> remove_duplicate_facts(std::vector<core::json::Value> facts,
                                                      const core::json::Value& forgotten);
// {"facts":[{id: position, recording_date, text}]} as compact JSON.
std::string review_input(const std::vector<core::json::Value>& facts);
// Records each reported pair on both facts; the first invalid pair fails the whole reply.
core::Status apply_conflict_reply(const core::json::Value& reply, std::vector<core::json::Value>& facts);

}  // namespace memory

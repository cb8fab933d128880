#pragma once
// Where a long pause splits a recorder's fragments into conversations: every pause of at least
// 600 s asks the local language model, with the fragments around it, whether the same episode
// goes on; a split is applied only when the model names two different substantive following
// fragments as evidence. Synchronous; runs on the reconstruction run's thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "external_recorder/reconstruction/job_records.h"

namespace external_recorder::reconstruction {

inline constexpr double kBoundaryGapSeconds = 600.0;
inline constexpr std::string_view kMissingLocalModelText = "Missing local model";
inline constexpr std::string_view kOutputBudgetText =
    "The local model did not finish the boundary decision within its output budget";
inline constexpr std::string_view kRejectedReason = "boundary response rejected";

enum class BoundaryErrorKind { Unavailable, RuntimeFailed, Rejected, Cancelled, RuntimeStartFailed };

struct BoundaryError {
  BoundaryErrorKind kind;
  std::string message;  // empty for Cancelled
};

struct BoundaryDecision {
  std::string decision;  // "continue", "split" or "insufficient_evidence"
  std::vector<std::string> references;
  std::string reason;  // at most 400 characters
};

struct BoundaryResult {
  std::vector<std::vector<size_t>> groups;
  std::vector<core::json::Value> decisions;
};

template <class T>
using BoundaryOutcome = std::expected<T, BoundaryError>;

// One question to the model: system message, user message, allowed reference ids.
using AskBoundary = std::function<BoundaryOutcome<BoundaryDecision>(
    const std::string& system, const std::string& user, const std::vector<std::string>& allowed)>;

// True when some neighbouring pair with capture starts lies 600 s or more apart, end to start.
bool has_long_gap(const std::vector<ConversationFragment>& fragments);

// `ask` unset: no model runtime was started (a candidate gap then is Unavailable). Errors leave
// with Unavailable, RuntimeFailed or Cancelled only.
BoundaryOutcome<BoundaryResult> decide_boundary(const std::vector<ConversationFragment>& fragments,
                                                const AskBoundary& ask, const std::atomic<int32_t>& cancel);

// Rejected with the first broken rule otherwise.
BoundaryOutcome<BoundaryDecision> parse_boundary_answer(std::string_view answer,
                                                        const std::vector<std::string>& allowed);

const std::string& boundary_system_message();
std::string boundary_user_message(const std::vector<const ConversationFragment*>& preceding,
                                  const std::vector<const ConversationFragment*>& following,
                                  const std::vector<std::string>& eligible);

struct BoundaryServer {
  std::string base_url;    // the server address followed by "/v1"
  std::string access_key;  // may be empty
  std::string model;
  // Checked right before sending; unset: taken as alive.
  std::function<core::Status()> ensure_alive;
};

// The request body as sent (members in byte order).
std::string boundary_request_body(const std::string& model, const std::string& system, const std::string& user);

// One streamed, schema-bound chat completion against the local model server.
BoundaryOutcome<BoundaryDecision> post_boundary_request(const BoundaryServer& server, const std::string& system,
                                                        const std::string& user,
                                                        const std::vector<std::string>& allowed,
                                                        const std::atomic<int32_t>& cancel);

}  // namespace external_recorder::reconstruction

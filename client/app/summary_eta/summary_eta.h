#pragma once
// How long the summary stage will take: a built-in budget for the transcript's length, corrected
// by what this installation needed for earlier summaries of the same kind, and moved towards what
// the running stage projects. The samples live in "summary-eta-history-v1.json" in the local model
// storage folder, grouped into profiles of comparable summaries.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "summary_eta/history_document.h"

namespace summary_eta {

inline constexpr std::string_view kHistoryName = "summary-eta-history-v1.json";
inline constexpr uint64_t kHistoryBound = 262'144;
inline constexpr size_t kMaxProfiles = 16;
inline constexpr size_t kMaxSamples = 12;

struct SummaryEtaIdentity {
  std::string route;  // "cloud" or "local"
  std::string model_identity;
  std::string runtime;
  std::string runtime_version;
  std::string template_id;
  std::string template_version;
};

struct SummaryEtaContext {
  std::string task_id, memo_id, attempt_id;
};

struct SummaryEtaEstimate {
  double eta_seconds = 0;
  double budget_seconds = 0;
  double calibration_factor = 0;
  uint64_t real_sample_count = 0;
  bool assumed = false;
  uint64_t calculation_sample_count = 1;
};

enum class HistoryState { Loaded, NoHistory, UnsupportedVersion, CorruptHistory };
std::string_view history_state_text(HistoryState state);

struct LoadedHistory {
  History history;  // empty with a new installation id unless loaded
  HistoryState state = HistoryState::NoHistory;
};

// Serialises every load and every read-modify-write of the history file.
std::mutex& history_lock();

// Called with history_lock() held.
LoadedHistory load_history();
// The file the history lives in, from the local model storage folder.
core::Result<std::filesystem::path> history_path();
std::string profile_fingerprint(const SummaryEtaIdentity& identity, std::string_view installation_id);
double budget_seconds(uint64_t source_chars);
bool valid_sample(const Sample& sample);

std::optional<SummaryEtaEstimate> estimate_summary_duration(const SummaryEtaIdentity& identity,
                                                            const SummaryEtaContext& context, uint64_t source_chars);
// The profile's sample count after the commit, or the rejection's text.
core::Result<uint64_t> record_summary_sample(const SummaryEtaIdentity& identity, const SummaryEtaContext& context,
                                             uint64_t source_chars, uint64_t elapsed_ms);

struct RevisionState {
  double estimate_seconds = 0;
  double last_fraction = 0;
};
struct Revision {
  bool changed = false;
  double before = 0;
};
Revision revise_estimate(RevisionState& state, double elapsed_seconds, double fraction);

}  // namespace summary_eta

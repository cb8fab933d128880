#pragma once
// The transcription time-estimate history on disk: "transcription-eta-history-v1.json" in the
// local model storage folder and the companions an interrupted commit can leave beside it.
//
// File set states: canonical only (normal); + write temp (a commit is writing); + candidate (a
// complete new version waiting to be promoted); + backup (an older canonical). Every load first
// runs the recovery pass, which promotes or reports a candidate and restores or removes a backup,
// so nothing reads the history before the set is settled. Content moves only by rename.
//
// Callers hold history_lock() around a load and everything they do with it (one thread at a time
// changes the file set).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "transcription_eta/history_document.h"

namespace transcription_eta {

namespace fs = std::filesystem;

inline constexpr std::string_view kHistoryName = "transcription-eta-history-v1.json";
inline constexpr uint64_t kFileBound = 262144;
inline constexpr size_t kMaxProfiles = 8;
inline constexpr size_t kMaxSamples = 12;

struct EtaTaskIds {
  std::string task_id, memo_id, attempt_id;
};

struct HistoryLookup {
  std::string state;  // "loaded", "no_history", "unsupported_version", "corrupt_history"
  std::optional<History> history;
};

struct RecoveryReport {
  std::string reason_code;
  std::string outcome;  // "blocked" or "applied"
  bool backup_restored = false, candidate_preserved = false, candidate_published = false;
  std::optional<uint32_t> system_error_code;  // win32_error_code is its low 16 bits
};

// An I/O failure: its text and, when the operating system gave one, its code.
struct IoError {
  std::string message;
  std::optional<int> code;
};

std::mutex& history_lock();

fs::path companion(const fs::path& canonical, std::string_view extension);  // "json.pending", ...
History fresh_history();
bool storable(const Sample& s);
// Compact, keys in the written order.
std::string serialize(const History& h);

HistoryLookup read_history_file(const fs::path& path);
// "loaded" and equal to `expected`.
bool published_matches(const fs::path& path, const History& expected);
// Exists, absent (std::nullopt error-free false), or the status error.
std::expected<bool, IoError> path_exists(const fs::path& path);

// When the pass changed nothing and found the canonical alone, `seen` (if given) receives what the
// reader gave for it, which saves a caller holding the history lock a second read.
std::optional<RecoveryReport> recover_history(const fs::path& canonical, std::optional<HistoryLookup>* seen = nullptr);
// Moves `source` into the first free slot, or recycles a slot holding an unreadable history.
// Returns whether a slot was recycled.
std::expected<bool, IoError> quarantine_file(const fs::path& source, const fs::path& slot_base,
                                             std::string_view full_message);

// `root` is the local model storage root, or its error when it is not set up.
HistoryLookup load_history(const core::Result<fs::path>& root, const EtaTaskIds& ids);

void record_event(std::string_view event, const EtaTaskIds& ids, nlohmann::json fields);
void record_recovery(const RecoveryReport& report, const EtaTaskIds& ids);
// For tests: forgets the reason of the last recovery event.
void forget_recovery_reason();

}  // namespace transcription_eta

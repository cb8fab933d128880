#pragma once
// The asset operation record: where the calling thread's download stands. One slot per thread,
// filled by a begin (or a source status report) and never emptied; every operation here acts on
// the calling thread's slot only, so no lock is taken.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "asset_download/source_registry.h"
#include "core/clock.h"
#include "processing_progress/log_event.h"

namespace asset_download {

using MonoTime = core::Clock::MonoTime;

struct AssetSourceSpeed {
  std::string source;
  std::string state;
  std::optional<uint64_t> bytes_per_second;
  bool operator==(const AssetSourceSpeed&) const = default;
};

struct AssetDownloadAttempt {
  std::optional<std::string> operation_id;
  std::string phase;
  std::string source;
  std::string final_host;
  std::string reason;
  std::string route;
  std::optional<std::string> asset;
  std::optional<std::string> stage;
  std::optional<uint32_t> attempt;
  std::optional<uint32_t> pass;
  std::optional<uint64_t> elapsed_ms;
  std::optional<uint64_t> attempt_elapsed_ms;
  std::optional<uint64_t> retained_bytes;
  std::optional<uint64_t> network_bytes;
  std::optional<uint64_t> network_elapsed_ms;
  std::optional<uint64_t> retry_after_seconds;
  std::optional<uint16_t> http_status;
  std::vector<AssetSourceSpeed> speeds;
  std::optional<std::string> selected_source;
  std::optional<std::string> selection;
  bool operator==(const AssetDownloadAttempt&) const = default;
};

// The digest that labels an operation "bilingual_punctuation": the punctuation model's catalogue
// entry carries it. No built-in catalogue lists that model yet, so no digest matches.
inline constexpr std::string_view kBilingualPunctuationSha256 = "";

// "bilingual_punctuation", or "sha256:" and the first 12 characters.
std::string asset_label(std::string_view sha256);

// The clock every operation of the subsystem reads; the real one unless a test installs another.
const core::Clock& download_clock();
void set_download_clock(const core::Clock* clock);  // nullptr: the real clock

void begin_asset_operation(std::string_view expected_sha256);
void begin_runtime_manifest_operation();
void fail_asset_operation(std::string_view error, uint64_t elapsed_ms, MonoTime attempt_start, uint64_t saved_bytes);
void update_asset_operation(std::string_view stage, MonoTime operation_start, MonoTime attempt_start, uint32_t attempt,
                            uint32_t pass, uint64_t saved_bytes, std::optional<std::chrono::nanoseconds> retry_after,
                            std::optional<uint16_t> http_status);
std::optional<AssetDownloadAttempt> snapshot_asset_operation();
void set_operation_source_speed(std::string_view source, std::string_view state, std::optional<double> bytes_per_second);
void set_operation_selection(std::string_view source, std::string_view selection);
void annotate_event_with_operation(nlohmann::json& fields, std::string_view event);
void report_source_status(std::string_view phase, const Source& source, std::string_view final_host,
                          std::string_view reason, std::string_view route);
bool same_source_status(std::string_view phase, std::string_view source, std::string_view final_host,
                        std::string_view reason, std::string_view route);
void store_asset_operation(AssetDownloadAttempt record);
// The network byte count of the record (0 without one).
uint64_t current_network_bytes();
// Adds received network bytes to the record.
void add_network_bytes(uint64_t n, MonoTime operation_start);

// The JSON form: as a value (members sorted by name), in declared order, and as text (declared
// order, compact).
nlohmann::json download_attempt_json(const AssetDownloadAttempt& record);
nlohmann::ordered_json download_attempt_ordered(const AssetDownloadAttempt& record);
std::string download_attempt_text(const AssetDownloadAttempt& record);
// The calling thread's summary {source, state, bytes_per_second}, or null.
nlohmann::json operation_source_summary();

// Rounds to the nearest whole number, halves away from zero, clamped to [0, u64 max]; NaN gives 0.
uint64_t round_rate(double bytes_per_second);

// Download events go out through the one levelled log event of the processing side.
using processing_progress::emit_log_event;

}  // namespace asset_download

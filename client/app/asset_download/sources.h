#pragma once
// Where an asset comes from and how each attempt goes: the built-in source registry, the order of
// a download's sources, the process-wide source speed cache, transfer statistics, Retry-After.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asset_download/operation.h"
#include "asset_download/source_registry.h"

namespace speaker_models {
struct ModelSet;
}

namespace asset_download {

inline constexpr uint64_t kLargeFileBytes = 52'428'800;  // 50 MiB

// The registry compiled into the program (stops the program with "checked source registry" if it
// could not be read, which would be a defect of the build).
const Registry& builtin_registry();
// The registry's JSON text.
const std::string& builtin_registry_text();
// The registry's text with the speaker models of `speakers`, each listed only when its digest is
// known; builtin_registry_text is this for the built-in set.
std::string registry_text_for(const speaker_models::ModelSet& speakers);

// The sources of the registry asset with this size, digest and one source URL equal to
// `configured_url`; otherwise the single source "configured".
std::vector<Source> source_registry_for(const Registry& registry, std::string_view configured_url,
                                        uint64_t expected_size, std::string_view expected_sha256);
std::vector<Source> source_registry_for(std::string_view configured_url, uint64_t expected_size,
                                        std::string_view expected_sha256);

using SpeedMap = std::map<std::string, double>;

// Ordered sources and the fresh cached speeds by source id.
std::pair<std::vector<Source>, SpeedMap> select_sources(const std::vector<Source>& sources,
                                                        std::string_view proxy_mode, bool use_cache);

// "{proxy}|{id}|{url}".
std::string speed_key(std::string_view proxy_mode, std::string_view id, std::string_view url);
std::optional<double> cached_source_speed(const std::string& key);
void remember_source_speed(const std::string& key, double bytes_per_second);
void clear_source_speed_cache();  // tests
size_t source_speed_cache_size();

// The speed field of a known source id ("huggingface_bps", ...), or none.
std::optional<std::string_view> speed_field(std::string_view source_id);

struct TransferStats {
  std::string attempt_id;
  MonoTime attempt_started{};
  MonoTime last_emitted{};
  MonoTime operation_started{};
  uint64_t start_network_bytes = 0;
  uint64_t sample_count = 0;
  uint64_t count = 0;
  bool large = false;
};

TransferStats new_transfer_stats(MonoTime operation_start, bool large);
void emit_transfer_stats(TransferStats& stats, const Source& source, std::string_view proxy_mode,
                         std::string_view final_host, std::string_view phase, bool forced);
void record_operation_phase(std::string_view stage, MonoTime operation_start, MonoTime attempt_start,
                            uint32_t attempt, uint32_t pass, uint64_t saved,
                            std::optional<std::chrono::nanoseconds> retry_after, std::optional<uint16_t> http_status);
// A Retry-After header value as a duration (zero: none).
std::chrono::nanoseconds parse_retry_after(std::optional<std::string_view> value);

}  // namespace asset_download

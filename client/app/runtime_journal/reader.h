#pragma once
// Reads the journal back: every retained segment and the start-up attempts log, each line
// validated strictly and its fields filtered again, selected by time window and, when asked, by
// one task's lineage. Never fails: what it skips it counts in the summary.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace runtime_journal {

inline constexpr size_t kScopeIdLimit = 4000;

struct JournalLineageScope {
  std::set<std::string> task_ids;
  std::set<std::string> recording_ids;
  bool selected_owned_recording = false;
};

struct JournalReadout {
  std::vector<nlohmann::json> events;
  std::optional<std::string> first_at;
  std::optional<std::string> last_at;
  nlohmann::json summary;
  uint64_t source_count = 0;
  uint64_t unreadable = 0;
  uint64_t malformed = 0;
  uint64_t truncated_sources = 0;
  uint64_t limited_sources = 0;
  uint64_t rejected_fields = 0;
  uint64_t sequence_gaps = 0;
  uint64_t retained_sequence_duplicates = 0;
  uint64_t scoped_clock_regressions = 0;
  uint64_t filtered_events = 0;
  uint64_t validated_events = 0;
};

JournalReadout read_scoped_events(const std::filesystem::path& app_data_dir, const std::optional<std::string>& task_id,
                                  const JournalLineageScope& scope, int64_t since, int64_t now);

void collect_recording_id(JournalLineageScope& scope, std::string_view id);
void collect_task_id(JournalLineageScope& scope, std::string_view id);
bool scope_has_recording_id(const JournalLineageScope& scope, std::string_view id);
bool scope_has_task_id(const JournalLineageScope& scope, std::string_view id);

nlohmann::json refilter_record_fields(const nlohmann::json& fields, std::string_view module, std::string_view event);
// The strict record test: exactly the eleven keys, each of its form.
bool valid_record(const nlohmann::json& record);

inline constexpr const char* kRetentionPolicyText =
    "20 data files / 24 MiB plus at most 20 empty leases and one gate; 2 MiB segments, 4 inactive segments per run; "
    "locked writers protected, pressure rejects writes";

}  // namespace runtime_journal

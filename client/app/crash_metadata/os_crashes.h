#pragma once
// Crash reports of an earlier run of this program (written by core::crash's handler) reduced to a
// small summary: counters, fixed words, UUIDs, times and the faulting thread's validated frames.
// A report is matched to the previous session by pid, session interval, launch time and build.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time.h"

namespace crash_metadata {

// The crash-report spool, and its "raw" folder, which the crash handler writes to and the spool's
// reconcile files into reports/<id>/. The spool is the one set by use_crash_spool (the backend
// runtime's, set once at start), else "crashes" in the application data directory.
void use_crash_spool(const std::filesystem::path& spool);
std::filesystem::path crash_spool_dir(const std::filesystem::path& app_data_dir);
std::filesystem::path crash_report_dir(const std::filesystem::path& app_data_dir);
// The report files of the spool's verified diagnostic reports, read through the spool's reader.
std::vector<std::filesystem::path> spooled_report_files(const std::filesystem::path& spool);

// Scans the raw folder and the spooled reports against the journal's previous-session identity.
nlohmann::json observe_os_crashes(const std::filesystem::path& app_data_dir, int64_t from, int64_t to);
nlohmann::json scan_reports(const nlohmann::json& identity, const std::vector<std::filesystem::path>& dirs,
                            int64_t from, int64_t to);
nlohmann::json scan_reports(const nlohmann::json& identity, const std::vector<std::filesystem::path>& dirs,
                            const std::vector<std::filesystem::path>& spooled, int64_t from, int64_t to);
std::optional<nlohmann::json> parse_ips_report(const nlohmann::json& identity, std::string_view text);
nlohmann::json extract_native_stack(const nlohmann::json& body, const nlohmann::json& used_images);

std::optional<core::SysNanos> parse_report_time(std::string_view text);
std::optional<std::string> normalize_uuid(std::string_view text);
std::optional<std::string> parse_image_uuid(std::string_view text);
bool is_own_process_name(std::string_view name);
// (module, category)
std::pair<std::string, std::string> classify_module(std::string_view name);
std::string normalize_image_arch(const nlohmann::json& arch);

}  // namespace crash_metadata

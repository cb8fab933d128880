#pragma once
// Shared pieces of the journal tests: the probe program, journal lines read back as JSON.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace journal_test {

std::filesystem::path probe();
// Every line of every file in `runtime-journal` whose name starts with "journal-" (not leases).
std::vector<nlohmann::json> journal_lines(const std::filesystem::path& data_dir);
std::string all_journal_text(const std::filesystem::path& data_dir);
std::vector<std::filesystem::path> segments(const std::filesystem::path& data_dir);

}  // namespace journal_test

#pragma once
// The runtime journal behind `runtime_journal::record` (core/journal.h): one writer thread per
// process appends each record as a synced JSON line to its own segment files in
// `runtime-journal`, beside other processes' segments. The record path never blocks its caller;
// what cannot be journalled is counted and shown by status().
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/journal.h"

namespace runtime_journal {

inline constexpr size_t kQueueCapacity = 512;
inline constexpr size_t kMaxRecordBytes = 8192;
inline constexpr uint64_t kSegmentBytes = 2'097'152;
inline constexpr size_t kMaxFieldEntries = 456;  // objects this large are dropped whole
inline constexpr const char* kJournalDirName = "runtime-journal";

// Starts the journal once per process ("normal", "evaluation", "evaluation_install"). Later calls
// only record `journal_reinitialize_ignored`.
void initialize(const std::filesystem::path& app_data_dir, std::string_view launch_kind);

// True when the writer confirmed within `timeout` that every earlier record was handled and the
// segment synced. Never blocks longer than the timeout plus one 5 ms pause.
bool flush_within(std::chrono::nanoseconds timeout);

// The journal's health as one object (never waits for the writer).
nlohmann::json status();

// (sanitised object, rejected entries).
std::pair<nlohmann::json, uint64_t> sanitize_fields(nlohmann::json fields, std::string_view module,
                                                    std::string_view event);
// The entries of an object that the value rule accepts, without counting the others.
nlohmann::json object_to_fields(const nlohmann::json& value);

// The SHA-256 of the executable at `path` as 64 lower-case hex characters, or "unavailable" when
// there is no path or the file cannot be opened or read.
std::string hash_executable(const std::optional<std::filesystem::path>& path);

// The previous run's identity found at start, or null (never waits).
nlohmann::json shared_context_snapshot();
// {run_id, pid, process_launch_at, app_binary_uuid} of this process's journal, or null.
nlohmann::json startup_identity();

void record_launch_initialized(std::string_view kind);
// The exit path's `main_exit_observed`, which the next start reads as a normal quit.
void record_main_exit(std::string_view reason_code);
// The fields of an `exit_cleanup` record: the clean-up was asked for, its completion is not observed.
nlohmann::json exit_cleanup_fields(std::string_view stage, std::string_view gap);

// Installs the fault hook once per process: a fault records `panic_observed` with the source file
// name, line and thread name (never the message), then runs the hook installed before.
void install_panic_hook();

// The launch outcomes that end before the journal exists, in `startup-attempts.jsonl`.
bool record_startup_attempt(const std::filesystem::path& app_data_dir, std::string_view event,
                            nlohmann::json fields);

std::string now_rfc3339();

// Test support: the fields the journal adds to every record, and its writer's raw counters.
inline constexpr const char* kInitializationStage = "post_shell_setup";
inline constexpr const char* kCoverage = "pre_shell_bootstrap_not_captured";

}  // namespace runtime_journal

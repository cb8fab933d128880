#pragma once
// The recorder diagnostics journal "recorder.jsonl": one JSON line per step of the recorder
// subsystems, without content (every line passes the allow-list), written by one
// "recorder-diagnostics" thread behind a bounded lock-free queue so that no caller ever waits for
// the disk, nor for the writer.
// What cannot be queued or written is counted in `dropped_events`, and the sequence numbers show
// the gaps. Files rotate at 2 MiB into recorder.1.jsonl … recorder.4.jsonl.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace external_recorder::diagnostics {

inline constexpr size_t kJournalQueueCapacity = 256;
inline constexpr uint64_t kJournalRotateBytes = 2'097'152;
inline constexpr int kJournalRotatedFiles = 4;
inline constexpr auto kJournalWriteBackoff = std::chrono::seconds(30);
inline constexpr auto kJournalFlushWait = std::chrono::seconds(2);
inline constexpr size_t kJournalDedupKeys = 2048;
inline constexpr std::string_view kJournalFileName = "recorder.jsonl";
inline constexpr std::string_view kJournalFolder = "recorder-diagnostics/journal";

struct JournalSettings {
  std::optional<std::filesystem::path> directory;  // none: every write fails with "unavailable"
  std::string app_id;
  std::string app_version = "0.2.1";
  std::filesystem::path executable = "/proc/self/exe";
  const core::Clock* clock = &core::real_clock();
  // The install's pseudonym salt, created there on first use; none: identifiers unsalted.
  std::optional<std::filesystem::path> salt_file;
  // Starts the writer thread; false when it could not (every line is then counted as dropped).
  std::function<bool(std::string name, std::function<void()> body)> start_thread;
};

struct JournalShared;

class RecorderJournal {
 public:
  explicit RecorderJournal(JournalSettings settings);
  ~RecorderJournal();  // closes the queue; the writer ends once it has drained it
  RecorderJournal(const RecorderJournal&) = delete;
  RecorderJournal& operator=(const RecorderJournal&) = delete;

  // Never blocks on the disk and never fails towards the caller. The fields are cleaned and written
  // out on the writer's thread; handing them over by move spares the caller their copy.
  void append(std::string_view event, const core::json::Value& fields);
  void append(std::string_view event, core::json::Value&& fields);
  // Writes a line only when the allow-listed fields under `key` changed (or, throttled, when the
  // last line under it is 5 s old).
  void append_deduplicated(std::string_view event, const std::string& key, const core::json::Value& fields,
                           bool throttled);
  core::json::Value status() const;
  // Waits (at most 2 s on the journal's clock) until every earlier line was handled; false when
  // the queue was full or the writer did not answer in time.
  bool flush();
  bool flush(const core::Clock& wait_clock);  // the wait measured on another clock

  const std::string& run_id() const;

 private:
  std::shared_ptr<JournalShared> shared_;
};

// One line into the journal directory, rotating first when it would pass 2 MiB. Errors:
// "unavailable" (no directory), "symlink" (the folder or a journal file is a link), system errors.
core::Status write_journal_line(const std::optional<std::filesystem::path>& directory, const core::json::Value& line);
// The same for a line already in its text, line feed included.
core::Status write_journal_text(const std::optional<std::filesystem::path>& directory, std::string_view text);

// A stored line as the diagnostics export may show it (USB firmware and trusted-reconnect events
// only), or nothing.
std::optional<core::json::Value> project_linked_line(const core::json::Value& line);

// The process's journal, created once by the recorder service's start.
void init_journal(JournalSettings settings);
RecorderJournal* process_journal();
void append_event(std::string_view event, const core::json::Value& fields);
void append_event(std::string_view event, core::json::Value&& fields);
core::json::Value journal_status();
bool flush_journal();

}  // namespace external_recorder::diagnostics

#pragma once
// A journal in a temporary folder, with a writer thread the test may hold back, and its lines.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/json.h"
#include "external_recorder/diagnostics/journal.h"
#include "testing/temp_dir.h"

namespace external_recorder::diagnostics::test {

inline std::vector<core::json::Value> journal_lines(const std::filesystem::path& file) {
  std::vector<core::json::Value> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) out.push_back(core::json::Value::parse(line));
  return out;
}

// The process's own recorder journal, started once in a folder that outlives every test of the
// executable (a later start keeps the first).
inline void start_process_journal() {
  static const vtest::TempDir* const folder = new vtest::TempDir();
  JournalSettings settings;
  settings.directory = folder->path();
  init_journal(std::move(settings));
}

// The lines of `event` in the process's recorder journal once it is flushed; nothing when the
// journal has no folder.
inline std::optional<size_t> process_journal_event_count(std::string_view event) {
  (void)flush_journal();
  const core::json::Value status = journal_status();
  if (!status["directory"].is_string()) return std::nullopt;
  std::ifstream in(std::filesystem::path(status["directory"].get<std::string>()) / kJournalFileName);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    const auto parsed = core::json::Value::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("event", std::string()) == event) ++n;
  }
  return n;
}

inline std::string file_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class JournalRig {
 public:
  // `hold`: the writer starts only at release_writer(), so lines pile up in the queue first.
  explicit JournalRig(bool hold = false, std::optional<std::filesystem::path> directory = std::nullopt) {
    exe_ = dir_.file("program");
    std::ofstream(exe_) << "the program";
    JournalSettings s;
    s.directory = directory ? directory : std::optional(dir_.file("journal"));
    s.app_id = "com.example.recorder-tests";
    s.executable = exe_;
    s.clock = &clock_;
    s.start_thread = [this, hold](std::string, std::function<void()> body) {
      if (hold) {
        held_ = std::move(body);
      } else {
        std::thread(std::move(body)).detach();
      }
      return true;
    };
    journal_ = std::make_unique<RecorderJournal>(std::move(s));
  }
  void release_writer() { std::thread(std::move(held_)).detach(); }

  RecorderJournal& journal() { return *journal_; }
  core::ManualClock& clock() { return clock_; }
  std::filesystem::path folder() const { return dir_.file("journal"); }
  std::filesystem::path current() const { return folder() / "recorder.jsonl"; }
  std::vector<core::json::Value> lines() {
    EXPECT_TRUE(journal_->flush(core::real_clock()));
    return journal_lines(current());
  }
  const std::filesystem::path& executable() const { return exe_; }

 private:
  vtest::TempDir dir_;
  std::filesystem::path exe_;
  core::ManualClock clock_;
  std::function<void()> held_;
  std::unique_ptr<RecorderJournal> journal_;
};

}  // namespace external_recorder::diagnostics::test

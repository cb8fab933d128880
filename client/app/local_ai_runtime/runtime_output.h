#pragma once
// What the local model servers print, kept as counts only: the port-conflict test of a server's
// output line, the bounded metadata log ("local-ai-meta-<pid>-<date>.log") and the output reader
// threads of a server child. No output text is ever written anywhere.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/oneshot.h"

namespace local_ai_runtime {

// Whether a line of server output says that the server could not bind its address: the error
// names (EADDRINUSE, "errno 98"), or one of the servers' own phrases, ignoring case.
bool is_address_in_use(std::string_view text);

inline constexpr uint64_t kMetadataRotateBytes = 1u << 20;
inline constexpr uint64_t kMetadataDirectoryBytes = 8u << 20;

// Appends one record {"bytes","correlation","lines","metadata_only","truncated"} to this process's
// log of today in `log_dir`, rotating it to ".previous" at 1 MiB and keeping this process's logs
// within 8 MiB of the folder. Journals the outcome ("runtime_output_bounded" or
// "runtime_log_write_failed"); never fails towards the caller. Returns the write's own result
// for tests.
core::Status write_runtime_metadata(const std::filesystem::path& log_dir, uint64_t lines, uint64_t bytes,
                                    uint64_t truncated, const nlohmann::json& correlation);

// The file name of this process's log for a local date ("2026-12-19").
std::string metadata_log_name(std::string_view date);

struct OutputReaderSetup {
  int pipe = -1;  // owned: closed by the reader
  std::string stream;  // "stdout" or "stderr"
  nlohmann::json fields = nlohmann::json::object();
  std::filesystem::path metadata_dir;
  // The standard-error reader's one answer: did the server report a port conflict.
  std::optional<core::OneShotSender<bool>> port_conflict_notifier;
};

// The reader body: drains the pipe to its end, counting lines, bytes and overlong lines into the
// metadata log, and answers the notifier exactly once.
void read_child_output(OutputReaderSetup setup);

// Starts the reader on a detached thread. False when no thread could be started (the pipe is then
// closed and the notifier dropped, which closes its channel).
bool start_output_reader(OutputReaderSetup setup);

// Readers started and not yet returned (tests wait for zero).
uint64_t running_output_readers();

}  // namespace local_ai_runtime

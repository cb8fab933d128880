#pragma once
// The file road to the cloud speech service: the guarded body reader (the send-permission gate
// before every 16 KiB chunk), the HTTP POST of a whole WAV file and the reading of its answer into
// a parsed result with its coverage proof.
//
// The POST ignores every proxy, follows no redirect, verifies certificate and host for https,
// connects within 15 s and ends within 900 s, pins "localhost" to the loopback addresses, streams
// the body from the file (never loaded whole) and caps the answer at 16 MiB. The key goes into the
// Authorization header only: never into a run, an error or the journal. Nothing is retried.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "workspace_database/writer.h"

namespace cloud_asr {

using core::json::Value;

inline constexpr uint64_t kMaxRequestBytes = 268'435'456;
inline constexpr size_t kMaxAnswerBytes = 16'777'216;
inline constexpr size_t kUploadChunkBytes = 16'384;
inline constexpr std::string_view kRequestFailed =
    "The audio request failed; transmission and billing may already have occurred";
inline constexpr std::string_view kReaderRefused = "Audio permission or lifecycle changed";

// Certificate authorities trusted beside the system's, for the loopback TLS peers of tests.
void set_extra_ca_file(std::string path);
std::string extra_ca_file();

// The byte source of an upload body: before every read the gate runs under the writer lock, and
// the chunk is read while the lock is still held, so a Trash move or a revoked permission
// committed by another task is seen before the next chunk.
class GuardedAudioReader {
 public:
  GuardedAudioReader(workspace_database::WorkspaceWriter& writer, std::string memo_id, const Value& target,
                     std::function<bool()> cancelled, std::FILE* file);
  // Bytes read (0 at the end), or the refusal's or the read error's text.
  core::Result<size_t> read(char* buffer, size_t size);

 private:
  workspace_database::WorkspaceWriter* writer_;
  std::string memo_id_;
  Value target_;
  std::function<bool()> cancelled_;
  std::FILE* file_;
};

// The parsed result: `segments`, `complete`, `coverage`, `provider_request_id`.
core::Result<Value> parse_file_response(const Value& response, double submitted_seconds);

struct FilePostInput {
  workspace_database::WorkspaceWriter* writer = nullptr;
  std::string memo_id;
  Value destination;  // the authorised destination record
  std::string key;
  std::filesystem::path path;
  double submitted_seconds = 0;
  const std::atomic<int32_t>* cancel = nullptr;  // non-zero: cancelled
  std::chrono::milliseconds request_timeout{900'000};  // the whole exchange, answer included
};

core::Result<Value> post_audio_file(const FilePostInput& in);

}  // namespace cloud_asr

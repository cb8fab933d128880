#pragma once
// One transcription request to the local speech server, as a model call of the task chain: it
// runs inside its own "request" stage span and records the request and its terminal outcome.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error.h"

namespace pipeline {

// The managed speech server as the request needs it.
class SpeechRuntime {
 public:
  virtual ~SpeechRuntime() = default;
  // True only for the managed server's current endpoint while it still owns its listener.
  virtual bool is_current_endpoint(std::string_view endpoint) const = 0;
};

inline constexpr std::string_view kRuntimeCouldNotStart = "The local AI runtime could not start. Try again.";

// POSTs the audio file as a multipart form (file, model, response_format, max_context, then
// language unless it is "auto") to `endpoint` + "/audio/transcriptions" and returns the server's
// JSON unchanged. `call` is completed in place: `call_id`, `max_text_context_tokens`,
// `parent_span_id` and, at the end, `reason_code`. No error text holds the address. Once `cancel`
// (the job's flag, may be null) is raised the request ends within about a second with
// "Processing cancelled", also while the server sends nothing.
core::Result<nlohmann::json> call_whisper_server(const SpeechRuntime& runtime, std::string_view endpoint,
                                                 std::string_view language, const std::filesystem::path& audio,
                                                 nlohmann::json& call, const core::Clock& clock = core::real_clock(),
                                                 const std::atomic<int32_t>* cancel = nullptr);

// A speech server's reply as libcurl delivers it: refused (the transfer aborted) once it would pass
// `limit` bytes. `append_capped_body` is the write callback; its user pointer is the body.
struct CappedBody {
  size_t limit = 0;
  std::string bytes;
  bool too_large = false;
};
size_t append_capped_body(char* data, size_t size, size_t n, void* user);

}  // namespace pipeline

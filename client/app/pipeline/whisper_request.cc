/*
 * Sends one audio file to a speech server with libcurl and books the attempt as a model call. The
 * public entry completes the caller's `call` object and opens a stage span, then runs the checks
 * and the transfer inside a lambda, so a failure at any step comes back as one result and still
 * reaches the closing records. The reply is gathered by a size-capped write callback and parsed
 * once the transfer and the HTTP status are both good.
 */
#include "pipeline/whisper_request.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/curl_cancel.h"
#include "core/json.h"
#include "core/uuid.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/stage_span.h"
#include "pipeline/task_memo_update.h"

namespace pipeline {
namespace {

using nlohmann::json;

// Five minutes for the whole transfer, upload and answer together. It is a long because
// curl_easy_setopt reads this option as one from its variable arguments.
constexpr long kTotalTimeoutMs = 300'000;
// A verbose answer for one audio window is far below this; more is a broken server.
constexpr size_t kMaxAnswerBytes = 64u << 20;


std::string status_text(long status) {
  const char* kind = status >= 500 ? "server error" : status >= 400 ? "client error" : "unexpected status";
  return fmt::format("HTTP status {} ({})", kind, status);
}

// Opened before anything else so that an unreadable file fails with the file system's own message,
// also when the endpoint is stale.
core::Status check_readable(const std::filesystem::path& audio) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a named pipe. The
  // descriptor is only a probe; curl gets the path, not this descriptor.
  const int fd = ::open(audio.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::fail(std::strerror(errno));
  ::close(fd);
  return {};
}

core::Result<json> send(std::string_view endpoint, std::string_view language, const std::filesystem::path& audio,
                        const std::atomic<int32_t>* cancel) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return core::fail("Whisper request failed: could not create the HTTP client");
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(curl.get()), curl_mime_free);
  auto add_text = [&](const char* name, std::string_view value) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, name);
    // curl copies the bytes by the given size, so the view needs no closing zero and may end
    // before the transfer starts.
    curl_mime_data(part, value.data(), value.size());
  };
  curl_mimepart* file = curl_mime_addpart(form.get());
  curl_mime_name(file, "file");
  if (curl_mime_filedata(file, audio.c_str()) != CURLE_OK) return core::fail(std::strerror(ENOENT));
  curl_mime_filename(file, "audio.wav");
  curl_mime_type(file, "audio/wav");
  add_text("model", "whisper-1");
  add_text("response_format", "verbose_json");
  add_text("max_context", "0");
  if (language != "auto") add_text("language", language);

  const std::string url = std::string(endpoint) + "/audio/transcriptions";
  CappedBody body{kMaxAnswerBytes};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  // An empty proxy name overrides the proxy variables of the environment, so the audio goes
  // straight to the endpoint.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect is not followed; its 3xx status then fails the range check below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_capped_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  core::curl_cancel::abort_on_cancel(c, cancel);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return core::fail(std::string(kProcessingCancelled));
  // Tested before the general error: a refused chunk makes curl end with a write error, whose text
  // would hide the real cause.
  if (body.too_large) return core::fail("Whisper request failed: the answer is too large");
  // curl_easy_strerror never names the address, unlike the error buffer.
  if (rc != CURLE_OK) return core::fail(fmt::format("Whisper request failed: {}", curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return core::fail(status_text(status));
  auto parsed = core::json::parse(body.bytes);
  if (!parsed) return core::fail("Invalid Whisper result: " + parsed.error().message);
  return *parsed;
}

}  // namespace

core::Result<json> call_whisper_server(const SpeechRuntime& runtime, std::string_view endpoint,
                                       std::string_view language, const std::filesystem::path& audio, json& call,
                                       const core::Clock& clock, const std::atomic<int32_t>* cancel) {
  if (!call.is_object()) call = json::object();
  // A call_id that is already a text is kept; a missing one or one of another type is replaced.
  if (!call.contains("call_id") || !call["call_id"].is_string()) call["call_id"] = core::new_uuid_v4();
  call["max_text_context_tokens"] = 0;
  auto span = StageSpan::begin("request", call, clock);
  // Has to follow the start of the span, which supplies the id, and precede the request record,
  // which is handed `call`.
  call["parent_span_id"] = span.span_id();
  StageSpan::record_model_request(call);

  // The order of the checks decides the message: an unreadable file is reported as such even when
  // the job is already cancelled.
  core::Result<json> result = [&]() -> core::Result<json> {
    TRY(check_readable(audio));
    if (!runtime.is_current_endpoint(endpoint)) return core::fail(std::string(kRuntimeCouldNotStart));
    if (cancel && cancel->load() != 0) return core::fail(std::string(kProcessingCancelled));
    return send(endpoint, language, audio, cancel);
  }();
  std::string outcome = "success";
  std::string reason = "complete";
  if (!result) std::tie(outcome, reason) = recording::classify_failure_reason(result.error().message);
  call["reason_code"] = reason;
  StageSpan::record_model_call_terminal("request", outcome, call);
  std::move(span).end_with_result(result);
  return result;
}

size_t append_capped_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<CappedBody*>(user);
  const size_t len = size * n;
  // The limit itself still fits: with limit 10 and 8 bytes held, 2 more are taken and 3 are
  // refused. A refused chunk is dropped whole, and returning 0 instead of its length makes libcurl
  // stop the transfer.
  if (body->bytes.size() + len > body->limit) {
    body->too_large = true;
    return 0;
  }
  body->bytes.append(data, len);
  return len;
}

}  // namespace pipeline

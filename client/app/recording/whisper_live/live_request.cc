/*
 * Turns a window's audio and recent texts into a multipart request and the server's answer into
 * JSON. encode_wav and context_prompt are pure helpers whose results the caller passes to
 * transcribe. The client keeps one curl handle for its lifetime, while the form, the options and
 * the reply buffer are set up anew for every request.
 */
#include "recording/whisper_live/live_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/json.h"
#include "core/unicode.h"
#include "pipeline/whisper_request.h"

namespace recording::whisper_live {
namespace {

constexpr size_t kPromptCharacters = 200;
// A verbose reply for one live window is far below this; more is a broken server.
constexpr size_t kMaxReplyBytes = 16u << 20;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}


}  // namespace

int16_t to_pcm16(float sample) {
  // NaN is replaced first because clamp would let it through, and converting it to an integer is
  // undefined.
  double v = std::isnan(sample) ? 0.0 : std::clamp(static_cast<double>(sample), -1.0, 1.0);
  // 0.5 gives 16383.5 and so 16383; -1 gives -32767, so -32768 is never produced.
  v = std::trunc(v * 32767.0);
  return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0));
}

core::Result<std::string> encode_wav(std::span<const std::span<const float>> pieces) {
  uint64_t count = 0;
  for (const auto& p : pieces) count += p.size();
  const uint64_t data_bytes = count * 2;
  // The RIFF and data lengths are 32-bit fields; a larger total would wrap in the casts below.
  if (data_bytes + 36 > UINT32_MAX) return core::fail(std::string(kCannotEncodeAudio));
  std::string out;
  out.reserve(static_cast<size_t>(44 + data_bytes));
  out += "RIFF";
  put32(out, static_cast<uint32_t>(36 + data_bytes));
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);          // PCM
  put16(out, 1);          // mono
  put32(out, 16000);      // rate
  put32(out, 16000 * 2);  // bytes per second
  put16(out, 2);          // block align
  put16(out, 16);         // bits
  out += "data";
  put32(out, static_cast<uint32_t>(data_bytes));
  for (const auto& p : pieces)
    for (float s : p) put16(out, static_cast<uint16_t>(to_pcm16(s)));
  return out;
}

std::string context_prompt(std::span<const std::string> texts) {
  std::string joined;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += texts[i];
  }
  // Counted and cut in code points, not bytes, so the cut cannot split a multi-byte character.
  // With 250 characters the first 50 go.
  const std::u32string chars = core::unicode::decode_utf8(joined);
  if (chars.size() <= kPromptCharacters) return joined;
  return core::unicode::encode_utf8(std::u32string_view(chars).substr(chars.size() - kPromptCharacters));
}

// Held through a shared pointer, so copies of a client use the same curl handle and must not run
// requests at the same time.
struct LiveWhisperClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

core::Result<LiveWhisperClient> LiveWhisperClient::create(std::chrono::milliseconds timeout) {
  auto handle = std::make_shared<Handle>();
  handle->curl = curl_easy_init();
  if (handle->curl == nullptr) return core::fail(std::string(kCannotCreateClient));
  return LiveWhisperClient(std::move(handle), timeout);
}

core::Result<nlohmann::json> LiveWhisperClient::transcribe(std::string_view endpoint, const std::string& wav,
                                                           std::string_view language, std::string_view prompt) {
  CURL* c = handle_->curl;
  // Clears the options of the previous request, including its pointers to a form and reply buffer
  // that no longer exist; open connections are kept for reuse.
  curl_easy_reset(c);
  // Freed on every return path. The form must outlive the transfer, since curl keeps only a
  // pointer to it.
  std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(curl_mime_init(c), curl_mime_free);
  if (!form) return core::fail(std::string(kCannotEncodeRequest));
  bool ok = true;
  auto add_text = [&](const char* name, std::string_view value) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    // One failure makes ok stay false and the later parts are skipped, so a single test after the
    // last part is enough.
    ok = ok && part != nullptr && curl_mime_name(part, name) == CURLE_OK &&
         curl_mime_data(part, value.data(), value.size()) == CURLE_OK;
  };
  curl_mimepart* file = curl_mime_addpart(form.get());
  ok = file != nullptr && curl_mime_name(file, "file") == CURLE_OK &&
       curl_mime_data(file, wav.data(), wav.size()) == CURLE_OK &&
       curl_mime_filename(file, "audio.wav") == CURLE_OK && curl_mime_type(file, "audio/wav") == CURLE_OK;
  add_text("model", "whisper-1");
  add_text("response_format", "verbose_json");
  add_text("language", language);
  add_text("prompt", prompt);
  if (!ok) return core::fail(std::string(kCannotEncodeRequest));

  const std::string url = std::string(endpoint) + "/audio/transcriptions";
  pipeline::CappedBody body{kMaxReplyBytes};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, form.get());
  // An empty string, unlike an unset option, also turns off proxies named in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect is not followed; its status is below 400, so its body goes on to the JSON parser
  // like any other reply.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps curl from using signals for time-outs, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, pipeline::append_capped_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OPERATION_TIMEDOUT) return core::fail(std::string(kRequestTimedOut));
  if (rc != CURLE_OK) return core::fail(std::string(kRequestFailed));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // curl reports success for an HTTP error status unless told otherwise, so the status needs its
  // own test.
  if (status >= 400) return core::fail(std::string(kRequestFailed));
  auto parsed = core::json::parse(body.bytes);
  if (!parsed) return core::fail(std::string(kInvalidResponse));
  return *parsed;
}

}  // namespace recording::whisper_live

/*
 * Uploads one prepared audio file in a single HTTP POST and turns the JSON answer into transcript
 * segments with a coverage record. libcurl pulls the body through a guarded reader, which checks
 * the send permission again before each piece, so a run can be stopped in the middle of an upload.
 * The callbacks leave their outcome in a shared exchange object, because libcurl's own code cannot
 * tell a refused read from other aborts. After the transfer those flags, the HTTP status and the
 * libcurl code are examined in a fixed order to choose the error message.
 */
#include "cloud_speech/file_send.h"

#include <curl/curl.h>
#include <fcntl.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <optional>

#include "cloud_ai/config.h"
#include "cloud_ai/send.h"
#include "cloud_speech/listen.h"
#include "cloud_speech/runs.h"
#include "core/owned_file.h"
#include "core/curl_url.h"
#include "core/clock.h"
#include "core/unicode.h"

namespace cloud_asr {

using core::json::member;

namespace {

std::mutex file_send_ca_mu;
std::string file_send_ca;  // guarded by file_send_ca_mu

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};

// What the libcurl callbacks share with the request.
struct UploadExchange {
  GuardedAudioReader* reader = nullptr;
  // Set only by the read callback, when the reader refuses or fails.
  bool reader_stopped = false;
  std::string answer;
  bool answer_too_large = false;
};

// Passing on 0 bytes tells libcurl that the body has ended, so a failed read must return the abort
// code instead. A count below the buffer's capacity is fine; libcurl asks again.
size_t upload_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto* ex = static_cast<UploadExchange*>(user);
  auto n = ex->reader->read(buffer, size * count);
  if (!n) {
    ex->reader_stopped = true;
    return CURL_READFUNC_ABORT;
  }
  return *n;
}

size_t upload_write_answer(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<UploadExchange*>(user);
  const size_t n = size * count;
  // Tested before appending, so `answer` never grows beyond kMaxAnswerBytes. An answer of exactly
  // that size is still accepted.
  if (ex->answer.size() + n > kMaxAnswerBytes) {
    ex->answer_too_large = true;
    return 0;  // ends the transfer: the rest is never read
  }
  ex->answer.append(data, n);
  return n;
}

}  // namespace

void set_extra_ca_file(std::string path) {
  std::lock_guard lock(file_send_ca_mu);
  file_send_ca = std::move(path);
}

// Returns a copy, so a transfer keeps its path even if another thread sets a new one meanwhile.
std::string extra_ca_file() {
  std::lock_guard lock(file_send_ca_mu);
  return file_send_ca;
}

// The writer and the file are borrowed and must outlive the reader; the memo id and the target are
// kept as its own values.
GuardedAudioReader::GuardedAudioReader(workspace_database::WorkspaceWriter& writer, std::string memo_id,
                                       const Value& target, std::function<bool()> cancelled, std::FILE* file)
    : writer_(&writer),
      memo_id_(std::move(memo_id)),
      target_(cloud_ai::clone_resolved_model(target)),
      cancelled_(std::move(cancelled)),
      file_(file) {}

// Builds a new probe and takes the writer lock on every call, so no earlier permission is reused.
// The lock stays held while the file is read and is released on return, before libcurl sends the
// piece.
core::Result<size_t> GuardedAudioReader::read(char* buffer, size_t size) {
  Value payload = Value{{"memo_id", memo_id_}, {"target", target_}};
  CloudAudioRunContext probe(*writer_, std::move(payload), cancelled_, core::real_clock());
  probe.result_recorded = true;  // released without a write
  // Declared after `probe`, so the lock is released before the probe is destroyed.
  auto guard = workspace_database::lock_writer_checked(*writer_);
  if (!guard) return core::fail("Audio lifecycle unavailable");
  if (!check_send_permission(probe, guard->connection())) return core::fail(std::string(kReaderRefused));
  const size_t want = size < kUploadChunkBytes ? size : kUploadChunkBytes;
  const size_t n = std::fread(buffer, 1, want, file_);
  // A short count is an error only if the stream reports one. At the end of the file it is normal,
  // and the following call returns 0.
  if (n < want && std::ferror(file_)) return core::fail("The prepared audio could not be read");
  return n;
}

core::Result<Value> parse_file_response(const Value& response, double submitted_seconds) {
  const Value& metadata = member(response, "metadata");
  const double duration = TRY(read_seconds(metadata, "duration"));
  // For 60.00 submitted seconds, a reported 59.96 is complete and 59.90 is not. A mismatch is no
  // error: the result is still returned with `complete` false, so callers must look at that field.
  const bool complete = std::fabs(duration - submitted_seconds) <= 0.05 && submitted_seconds > 0 &&
                        submitted_seconds <= 7200.0;
  const Value& channels = member(member(response, "results"), "channels");
  if (!channels.is_array() || channels.size() != 1) return core::fail("Expected one complete mono audio channel");
  const Value& alternatives = member(channels[0], "alternatives");
  // A missing or empty list gives null, which has no transcript text and so cannot pass as silence
  // below.
  const Value alternative = alternatives.is_array() && !alternatives.empty() ? alternatives[0] : Value(nullptr);
  std::vector<Value> segments = TRY(parse_response_words(member(alternative, "words"), 0, submitted_seconds));
  // No words is a valid result only for silence, which needs a transcript string that is blank. A
  // missing transcript, or text without word data, fails.
  if (segments.empty()) {
    const Value& transcript = member(alternative, "transcript");
    if (!transcript.is_string() || !core::unicode::is_blank(transcript.get_ref<const std::string&>()))
      return core::fail("The transcript did not include required word timing/speaker data");
  }
  // Must run before the loop below, which moves the segments out.
  TRY(check_text_word_correspondence(alternative, segments));
  const Value& request_id = member(metadata, "request_id");
  Value result = Value::object();
  Value rows = Value::array();
  for (auto& s : segments) rows.push_back(std::move(s));
  result["segments"] = std::move(rows);
  result["complete"] = complete;
  result["coverage"] = Value{{"submitted_seconds", submitted_seconds},
                             {"processed_seconds", duration},
                             {"tolerance_seconds", 0.05},
                             {"proof", "provider-duration"},
                             {"semantic_accuracy", "unverified"}};
  // An id that is not a string or exceeds 256 bytes becomes null; the transcript is kept.
  result["provider_request_id"] =
      request_id.is_string() && request_id.get_ref<const std::string&>().size() <= 256 ? request_id : Value(nullptr);
  return result;
}

core::Result<Value> post_audio_file(const FilePostInput& in) {
  // Only the audio the program prepared is sent: never a file a link or a second name leads to, never
  // a FIFO that would hold the send.
  std::unique_ptr<std::FILE, FileCloser> file;
  if (auto fd = core::fs::open_owned_file(in.path, O_RDONLY, core::fs::kOwnedReadableByOthers)) {
    file.reset(::fdopen(fd->get(), "rb"));
    // Once fdopen succeeds the FILE owns the descriptor, so it is released here to avoid closing
    // it twice. If fdopen fails, `fd` still closes it.
    if (file) (void)fd->release();
  }
  if (!file) return core::fail("The prepared audio could not be opened");
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(in.path, ec);
  if (ec) return core::fail("The prepared audio is unavailable");
  if (size > kMaxRequestBytes) return core::fail("Cloud audio exceeds the 256 MiB request limit");
  const std::string url = TRY(build_listen_url(in.destination, false, 16000));

  core::curl_url::Url parsed;
  if (!parsed.url || curl_url_set(parsed.url.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK)
    return core::fail("Invalid audio destination");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return core::fail("Audio network client unavailable");
  core::curl_url::Slist resolve = core::curl_url::empty_list();
  // Only plain http to "localhost" gets a pinned address. The port lookup fills in the scheme's
  // default, so a URL without a port is pinned for 80.
  if (parsed.get(CURLUPART_SCHEME).value_or("") == "http" && parsed.get(CURLUPART_HOST).value_or("") == "localhost") {
    resolve = core::curl_url::pin_localhost(parsed.get(CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("80"));
    if (!resolve) return core::fail("Audio network client unavailable");
  }
  core::curl_url::Slist headers = core::curl_url::empty_list();
  // The empty "Expect:" removes the header libcurl may add by itself, which would make it wait for
  // a go-ahead before sending the body.
  for (const std::string& line : {"Authorization: Token " + in.key, std::string("Content-Type: audio/wav"),
                                  "Content-Length: " + std::to_string(size), std::string("Expect:")})
    if (!core::curl_url::append(headers, line)) return core::fail("Audio network client unavailable");

  const std::atomic<int32_t>* cancel = in.cancel;
  // A null cancel flag means the upload cannot be cancelled this way. Otherwise the flag is loaded
  // anew whenever the reader's permission check calls the function.
  GuardedAudioReader reader(*in.writer, in.memo_id, in.destination,
                            [cancel] { return cancel != nullptr && cancel->load(std::memory_order_acquire) != 0; },
                            file.get());
  UploadExchange ex;
  ex.reader = &reader;
  CURL* h = curl.get();
  const std::string ca = extra_ca_file();
  // The chain stops at the first option that fails, and nothing is sent then. Proxies from the
  // environment are switched off, and redirects are not followed, so a 302 ends as an HTTP error
  // below. The header list, `ex` and the resolve list are passed as pointers and must live until
  // the transfer ends.
  bool set_ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_PROXY, "") == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_NOPROXY, "*") == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15'000L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(in.request_timeout.count())) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size)) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_READFUNCTION, upload_read_body) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_READDATA, &ex) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, upload_write_answer) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex) == CURLE_OK;
  if (resolve) set_ok = set_ok && curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get()) == CURLE_OK;
  if (!ca.empty()) set_ok = set_ok && curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()) == CURLE_OK;
  if (!set_ok) return core::fail("Audio network client unavailable");

  const CURLcode code = curl_easy_perform(h);
  // Stays 0 when no response arrived, which the checks below rely on.
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Comes first because the refusal is the program's own, whatever status or code the aborted
  // transfer left behind.
  if (ex.reader_stopped) return core::fail(std::string(kRequestFailed));
  // An error status outranks the libcurl code: if the service answers 401 and drops the connection
  // during the upload, the 401 is reported.
  if (status > 0 && (status < 200 || status > 299))
    return core::fail("The audio service returned HTTP " + std::to_string(status));
  // Must precede the test of `code`: stopping in the write callback also makes libcurl fail, and
  // the message would then be that of an interrupted answer.
  if (ex.answer_too_large) return core::fail("The audio response exceeded its supported size");
  if (code != CURLE_OK) {
    // A success status followed by a cut-off or stalled answer: the upload itself went through.
    if (status >= 200) return core::fail("The audio response was interrupted");
    // No connection was made: nothing was sent, so nothing can have been billed. The text is the one
    // the chat models give for the same case.
    if (status == 0 && (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST))
      return core::fail(cloud_ai::network_error_message({false, true}));
    return core::fail(std::string(kRequestFailed));
  }
  auto body = core::json::parse(ex.answer);
  if (!body) return core::fail("Invalid audio service response");
  return parse_file_response(*body, in.submitted_seconds);
}

}  // namespace cloud_asr

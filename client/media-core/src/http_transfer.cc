// Transfers with the media analysis service: resumable chunked upload, analysis job start and
// manifest download.
//
// Upload states: no state file -> started (upload id stored, received 0) -> chunks acknowledged
// (received bytes rewritten after every chunk) -> completed (state file deleted). The service
// decides the next offset; a service that keeps answering an offset that does not advance is
// given a bounded number of resends before the upload fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal.h"
#include "operations.h"
#include "state_files.h"

namespace maltorin {

using nlohmann::json;

namespace internal {

// Removes a doubled slash but does not add a missing one: "a/" and "/b" give "a/b", while "a" and
// "b" give "ab". The callers here therefore write their paths with a leading slash.
std::string join_url(const std::string& base, const std::string& path) {
  if (base.empty()) return path;
  if (path.empty()) return base;
  if (base.back() == '/' && path.front() == '/') return base + path.substr(1);
  return base + path;
}

}  // namespace internal

namespace http_curl {

void ensure_global_init() {
  // Global setup must happen once and before the first handle is made; call_once also makes a
  // second thread wait until it is finished. Each operation calls this ahead of its CurlHandle.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

void configure(CURL* h, const std::string& url) {
  // Without this, libcurl may use signals for its timeouts, which does not go together with a
  // program of several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  // Together with the next line: a transfer slower than 1 byte per second for 30 seconds is given
  // up. No limit is set on the total time, so a large file on a slow line can still finish.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  // Never from https down to plain http.
  bool https = url.rfind("https://", 0) == 0;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  // Keeps the other schemes libcurl may support, such as file or ftp, out of the first request,
  // whatever the server URL says.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
}

std::string perform_error(CURLcode code) {
  const char* text = curl_easy_strerror(code);
  if (text == nullptr || *text == '\0') return "curl perform failed";
  return std::string("curl: ") + text;
}

}  // namespace http_curl

namespace {

// Limits replies that are held in memory. The manifest goes to a file through file_write_cb and is
// not subject to it.
constexpr size_t kMaxReplyBytes = 16 * 1024 * 1024;
// Resends of one range when the service's acknowledged offset does not move past it.
constexpr int kMaxStalledChunks = 3;

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  size_t bytes = size * n;
  // Returning less than was offered makes libcurl stop with a write error, which perform() reports
  // as a failed transfer. A reply of exactly the limit still passes.
  if (out->size() + bytes > kMaxReplyBytes) return 0;
  out->append(data, bytes);
  return bytes;
}

size_t file_write_cb(char* data, size_t size, size_t n, void* user) {
  // fwrite counts items, libcurl expects bytes, hence the multiplication. A short write, as on a
  // full disk, gives a smaller number and ends the transfer.
  return std::fwrite(data, size, n, static_cast<std::FILE*>(user)) * size;
}

// A view of one chunk and how far it has been sent. It owns nothing: the data and this struct must
// both outlive the transfer.
struct Body {
  const char* data;
  size_t size;
  size_t offset = 0;
};

size_t read_cb(char* buf, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  // For a chunk of 100000 bytes and a buffer of 65536, the calls return 65536, then 34464, then 0,
  // which tells libcurl that the body is finished.
  size_t want = std::min(size * n, b->size - b->offset);
  std::memcpy(buf, b->data + b->offset, want);
  b->offset += want;
  return want;
}

// libcurl keeps only the pointer to the list, so this object must live until the request has been
// performed. Hand it on by reference: a copy would free the list a second time.
struct Headers {
  curl_slist* list = nullptr;
  ~Headers() { curl_slist_free_all(list); }
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
};

void append_auth_header(Headers& headers, const std::string& token) { headers.add("Authorization: Bearer " + token); }

struct Reply {
  long status = 0;
  std::string body;
};

// Performs the prepared request; 0 when the transfer completed (any status), else -1 with `error`.
int perform(CURL* h, Reply& reply, std::string& error) {
  // write_cb appends, and callers use one Reply for many requests; without this the new body would
  // follow the old one.
  reply.body.clear();
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    error = http_curl::perform_error(rc);
    return -1;
  }
  // Reached only after a completed transfer. After a -1 the status is still that of an earlier
  // request and must not be read.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return 0;
}

// Starts each request from a clean set of options while the handle keeps its open connections.
// Otherwise the upload mode of a chunk would carry over to the completing POST, along with
// pointers to headers and a body that no longer exist. Set request options after this call, since
// it clears them.
void prepare(CURL* h, const std::string& url) {
  curl_easy_reset(h);
  http_curl::configure(h, url);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
}

// POSTs `text` with the bearer token: JSON with its content type, or an empty body with none (the
// HTTP library would otherwise name a form).
int post_text(CURL* h, const std::string& url, const std::string& text, const std::string& token, Reply& reply,
              std::string& error) {
  prepare(h, url);
  Headers headers;
  if (!token.empty()) append_auth_header(headers, token);
  // A header name with nothing after the colon tells libcurl to leave that header out.
  headers.add(text.empty() ? "Content-Type:" : "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes; `text` has to stay alive until perform() returns, which
  // holds because it belongs to the caller.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, text.c_str());
  // The explicit length makes an empty text a POST with a body of 0 bytes.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size()));
  return perform(h, reply, error);
}

// Compact, keys in byte order (nlohmann::json keeps them sorted).
int post_json(CURL* h, const std::string& url, const json& body, const std::string& token, Reply& reply,
              std::string& error) {
  // The temporary from dump() lives until post_text returns. dump() throws when a string is not
  // valid UTF-8, for example a file name in another encoding.
  return post_text(h, url, body.dump(), token, reply, error);
}

bool ok_status(long s) { return s >= 200 && s <= 299; }

// A key of the reply, or `fallback` when missing; a key of the wrong type throws.
template <class T>
T member(const json& j, const char* key, T fallback) {
  if (!j.is_object()) throw json::type_error::create(302, "reply is not a JSON object", &j);
  auto it = j.find(key);
  if (it == j.end()) return fallback;
  // A key that is present with the value null counts as a wrong type and throws; it does not give
  // the fallback.
  return it->get<T>();
}

struct CurlHandle {
  CURL* h = curl_easy_init();
  ~CurlHandle() {
    if (h != nullptr) curl_easy_cleanup(h);
  }
};

}  // namespace

// Finds or creates the upload on the service, sends chunks from the offset the service names, then
// completes it. `result` receives the file name on success and the failure text for transport and
// service errors. A reply that cannot be parsed throws out of this function; the handle, headers
// and file are released by their destructors.
int32_t upload_file(const char* server_url, const char* file_path, uint64_t chunk_size, const char* state_dir,
                    const char* access_token, const char* strategy_arg, MediaProgressFn progress, void* user,
                    std::string& result) {
  constexpr const char* op = "upload";
  http_curl::ensure_global_init();
  if (server_url == nullptr || file_path == nullptr)
    return internal::fail_native(-1, op, "missing server_url or file_path");
  if (access_token == nullptr || *access_token == '\0') return internal::fail_native(-1, op, "missing access_token");
  if (chunk_size == 0) chunk_size = 4194304;
  std::string folder = (state_dir == nullptr || *state_dir == '\0') ? "." : state_dir;
  std::string strategy = (strategy_arg == nullptr || *strategy_arg == '\0') ? "auto" : strategy_arg;
  internal::log_native_event(op, fmt::format("enter file={} chunk={} strategy={}", file_path, chunk_size, strategy));

  if (!internal::create_directories_utf8(folder.c_str())) return internal::fail_native(-2, op, "create state dir failed");
  if (!internal::path_exists_utf8(file_path)) return internal::fail_native(-2, op, "file not found");
  int64_t size = internal::path_file_size_utf8(file_path);
  if (size < 0) return internal::fail_native(-2, op, "file size failed");

  const std::string server(server_url);
  const std::string token(access_token);
  // Server, account and strategy go into the state key with the path and size, so that an upload
  // begun under one of them is not continued under another. The token takes part only as its hash.
  // A renewed token changes the identity too.
  std::string identity = server + "|" + internal::sha256_hex(token) + "|" + strategy;
  std::string state_path = upload_state_path(folder, make_upload_state_key(file_path, identity, size));
  UploadState state;
  // A failed read may have filled some fields, so the state is set back to empty, which leads to a
  // new upload.
  if (!read_upload_state(state_path, state)) state = UploadState{};

  CurlHandle curl;
  if (curl.h == nullptr) return internal::fail_native(-3, op, "curl init failed");
  Reply reply;
  std::string error;

  if (!state.upload_id.empty()) {
    // The stored total may be the service's own figure from an earlier reply. If it differs from
    // the file's size now, the offset says nothing about this file and the upload starts anew.
    if (state.total_size != size) {
      state = UploadState{};
    } else {
      internal::log_native_event(op, "resume existing upload_id");
      prepare(curl.h, internal::join_url(server, "/api/uploads/" + state.upload_id));
      Headers headers;
      append_auth_header(headers, token);
      curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, headers.list);
      // A failed query, or a status other than 404 and 2xx, does not stop the upload: it goes on
      // from the stored offset, and the chunk replies correct it.
      if (perform(curl.h, reply, error) == 0) {
        // The service no longer knows this id. Emptying the state leads into the branch below that
        // asks for a new one.
        if (reply.status == 404) {
          state = UploadState{};
        } else if (ok_status(reply.status)) {
          json j = json::parse(reply.body);
          // The service's count wins over the stored one: the last chunk may have arrived although
          // its answer was lost.
          state.received_bytes = member<int64_t>(j, "received_bytes", state.received_bytes);
          state.total_size = member<int64_t>(j, "total_size", state.total_size);
          write_upload_state_atomic(state_path, state);
        }
      }
    }
  }

  // An empty id is the one sign for "start anew", whether there was no state, the size differed or
  // the service had forgotten the upload.
  if (state.upload_id.empty()) {
    internal::log_native_event(op, "init upload");
    json body = {{"candidateStrategy", strategy},
                 {"filename", internal::path_from_utf8(file_path).filename().string()},
                 {"total_size", size}};
    if (post_json(curl.h, internal::join_url(server, "/api/uploads"), body, token, reply, error) != 0) {
      // Filling `result` lets mt_upload hand the text to its caller. The argument, folder and file
      // failures above leave it empty and are told by code and last error only.
      result = error;
      return internal::fail_native(-4, op, error);
    }
    if (!ok_status(reply.status)) {
      result = fmt::format("HTTP {}: {}", reply.status, reply.body);
      return internal::fail_native(-4, op, result);
    }
    json j = json::parse(reply.body);
    std::string id = member<std::string>(j, "upload_id", "");
    if (id.empty()) {
      result = "server did not return upload_id: " + reply.body;
      return internal::fail_native(-4, op, result);
    }
    state.upload_id = id;
    state.received_bytes = member<int64_t>(j, "received_bytes", 0);
    state.total_size = member<int64_t>(j, "total_size", size);
    state.complete = false;
    // Stored before the first chunk is sent, so that a call that breaks off during it can be
    // resumed under the same id.
    write_upload_state_atomic(state_path, state);
  }

  std::ifstream file(internal::path_from_utf8(file_path), std::ios::binary);
  if (!file) return internal::fail_native(-5, op, "open file for read failed");
  // The service's offset is taken as it stands: one beyond the end sends no chunk, one before
  // the start reads nothing, and the service decides at completion.
  int64_t offset = state.received_bytes;
  std::vector<char> chunk;
  int stalled = 0;
  const std::string chunk_url = internal::join_url(server, "/api/uploads/" + state.upload_id);
  // An empty file has no chunk to send and goes straight to completion.
  while (offset < size) {
    if (offset < 0) break;  // nothing to read there
    // A file of 10000000 bytes with the default chunk size of 4194304 goes out as 4194304, 4194304
    // and 1611392 bytes.
    auto want = static_cast<size_t>(std::min<uint64_t>(chunk_size, static_cast<uint64_t>(size - offset)));
    chunk.resize(want);
    // A short read leaves the stream in a failed state, in which the next seek would do nothing.
    file.clear();
    // The position is set on every turn because the next offset comes from the service and need
    // not be where the last read ended.
    file.seekg(offset);
    file.read(chunk.data(), static_cast<std::streamsize>(want));
    auto got = static_cast<size_t>(file.gcount());
    // The file has become shorter than it was when measured, or cannot be read at this offset.
    if (got == 0) break;
    prepare(curl.h, chunk_url);
    Headers headers;
    append_auth_header(headers, token);
    // The end of the range is inclusive, hence the - 1: offset 4194304 with 4194304 bytes of
    // 10000000 gives "bytes 4194304-8388607/10000000". It uses the bytes really read, not those
    // wanted.
    headers.add(fmt::format("Content-Range: bytes {}-{}/{}", offset, offset + static_cast<int64_t>(got) - 1, size));
    // No "Expect: 100-continue" round trip: the library sends no Expect header at all.
    headers.add("Expect:");
    Body body{chunk.data(), got};
    curl_easy_setopt(curl.h, CURLOPT_HTTPHEADER, headers.list);
    // Upload mode makes this a PUT whose body comes from read_cb. With the size given below,
    // libcurl can announce the length instead of using chunked encoding.
    curl_easy_setopt(curl.h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl.h, CURLOPT_READFUNCTION, read_cb);
    curl_easy_setopt(curl.h, CURLOPT_READDATA, &body);
    curl_easy_setopt(curl.h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(got));
    // The state file still holds the last acknowledged offset, so a later call continues from
    // there.
    if (perform(curl.h, reply, error) != 0) {
      result = error;
      return internal::fail_native(-6, op, error);
    }
    if (!ok_status(reply.status)) {
      result = fmt::format("chunk upload HTTP {}: {}", reply.status, reply.body);
      return internal::fail_native(-6, op, result);
    }
    json j = json::parse(reply.body);
    // A reply without received_bytes counts as acceptance of the whole chunk.
    int64_t received = member<int64_t>(j, "received_bytes", offset + static_cast<int64_t>(got));
    state.received_bytes = received;
    state.total_size = member<int64_t>(j, "total_size", size);
    // Only stored: the loop is steered by the offset, and the upload is finished by the request
    // after it.
    state.complete = member<bool>(j, "complete", false);
    write_upload_state_atomic(state_path, state);
    if (received <= offset) {
      // Three replies in a row that do not advance are followed by a resend, the fourth fails the
      // upload. A reply that advances sets the count back to 0.
      if (++stalled > kMaxStalledChunks) {
        result = fmt::format("chunk upload made no progress at offset {}", offset);
        return internal::fail_native(-6, op, result);
      }
    } else {
      stalled = 0;
    }
    offset = received;
    internal::report_progress(progress, user, size > 0 ? static_cast<double>(offset) / static_cast<double>(size) : 1.0,
                              "uploading");
  }

  internal::log_native_event(op, "complete upload");
  // Reuses the handle that sent the chunks; the empty text gives a POST without a content type.
  if (post_text(curl.h, chunk_url + "/complete", "", token, reply, error) != 0) {
    result = error;
    return internal::fail_native(-7, op, error);
  }
  // A refused completion keeps the state file. The next call asks for the offset again, sends what
  // is missing and repeats the completion.
  if (!ok_status(reply.status)) {
    result = fmt::format("HTTP {}", reply.status);
    if (!reply.body.empty()) result += ": " + reply.body;
    return internal::fail_native(-8, op, result);
  }
  json j = json::parse(reply.body);
  std::string file_name = member<std::string>(j, "fileName", "");
  if (file_name.empty()) return internal::fail_native(-9, op, "complete response missing fileName");
  // Removed only once the file name is in hand; the failures above leave the state for another
  // try.
  std::remove(state_path.c_str());
  internal::report_progress(progress, user, 1.0, "upload complete");
  internal::log_native_event(op, "exit ok");
  result = file_name;
  return 0;
}

// One POST without stored state, so a repeated call sends a new request. `result` is the job id on
// success and the failure text on transport or status errors.
int32_t start_analysis_job(const char* server_url, const char* access_token, const char* file_name,
                           const char* strategy_arg, std::string& result) {
  constexpr const char* op = "start_analysis";
  if (server_url == nullptr || access_token == nullptr || file_name == nullptr)
    return internal::fail_native(-1, op, "missing args");
  std::string strategy = (strategy_arg == nullptr || *strategy_arg == '\0') ? "auto" : strategy_arg;
  // Can only follow the null check above, as it reads the first character of both strings.
  if (*access_token == '\0' || *file_name == '\0') return internal::fail_native(-1, op, "empty token or fileName");
  internal::log_native_event(op, fmt::format("enter file={} strategy={}", file_name, strategy));
  http_curl::ensure_global_init();
  CurlHandle curl;
  if (curl.h == nullptr) return internal::fail_native(-2, op, "curl init failed");
  Reply reply;
  std::string error;
  json body = {{"candidateStrategy", strategy}, {"fileName", file_name}};
  if (post_json(curl.h, internal::join_url(server_url, "/v1/maltorin/StartHighlightAnalysisJob"), body, access_token,
                reply, error) != 0) {
    result = error;
    return internal::fail_native(-3, op, error);
  }
  if (!ok_status(reply.status)) {
    result = fmt::format("HTTP {}", reply.status);
    if (!reply.body.empty()) result += ": " + reply.body;
    return internal::fail_native(-4, op, result);
  }
  json j = json::parse(reply.body);
  result = member<std::string>(j, "jobid", "");
  // `result` is empty here, so mt_start_analysis returns the code without handing out a text.
  if (result.empty()) return internal::fail_native(-5, op, "response missing jobid");
  internal::log_native_event(op, "exit ok");
  return 0;
}

int32_t download_manifest(const char* server_url, const char* job_id, const char* output_path,
                          MediaProgressFn progress, void* user) {
  constexpr const char* op = "download_manifest";
  if (server_url == nullptr || job_id == nullptr || output_path == nullptr)
    return internal::fail_native(-1, op, "missing args");
  internal::log_native_event(op, fmt::format("enter job={} out={}", job_id, output_path));
  http_curl::ensure_global_init();
  std::filesystem::path out = internal::path_from_utf8(output_path);
  if (out.has_parent_path() && !internal::create_directories_utf8(out.parent_path().c_str()))
    return internal::fail_native(-2, op, "create output dir failed");
  // The size of what is already there decides three things that must agree: append or truncate,
  // the stream mode, and the offset asked of the service.
  int64_t existing = 0;
  if (internal::path_exists_utf8(output_path)) {
    existing = internal::path_file_size_utf8(output_path);
    if (existing < 0) return internal::fail_native(-2, op, "stat existing file failed");
  }
  if (existing > 0) internal::log_native_event(op, fmt::format("resume from {}", existing));
  // The partial file is written only as the program's own: never through a link or a second name,
  // never waiting on a FIFO put in its place.
  std::FILE* f = nullptr;
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. O_NONBLOCK
  // makes it fail at once on a FIFO that nobody reads. A newly created file is readable and
  // writable by its owner only.
  const int fd = ::open(output_path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (existing > 0 ? O_APPEND : O_TRUNC), 0600);
  struct stat st {};
  // The checks use the open descriptor, not the path, so they describe the very file that will be
  // written even if the name is changed meanwhile. Non-blocking mode has done its work by then and
  // is switched off before writing.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0)
    f = ::fdopen(fd, existing > 0 ? "ab" : "wb");
  if (f == nullptr) {
    // Reached when the open, one of the checks or fdopen failed; the descriptor exists in all but
    // the first case. After a successful fdopen the stream owns it, and fclose closes both.
    if (fd >= 0) ::close(fd);
    return internal::fail_native(-2, op, "open output failed");
  }
  CurlHandle curl;
  if (curl.h == nullptr) {
    // The stream has no owner object, so each way out after this point has to close it by hand.
    std::fclose(f);
    return internal::fail_native(-3, op, "curl init failed");
  }
  std::string url = internal::join_url(server_url, std::string("/api/jobs/") + job_id + "/manifest");
  prepare(curl.h, url);
  // Set here instead of using perform(), which would collect the body in a string under the reply
  // limit.
  curl_easy_setopt(curl.h, CURLOPT_WRITEFUNCTION, file_write_cb);
  curl_easy_setopt(curl.h, CURLOPT_WRITEDATA, f);
  // Asks for the rest only: with 500 bytes present, the range starts at byte 500, which is where
  // append mode continues.
  if (existing > 0) curl_easy_setopt(curl.h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(existing));
  CURLcode rc = curl_easy_perform(curl.h);
  long status = 0;
  curl_easy_getinfo(curl.h, CURLINFO_RESPONSE_CODE, &status);
  // Closed before the result is judged, so that all ways out share it and the buffered bytes are
  // written. After a broken transfer the partial file stays, and the next call resumes from its
  // size.
  std::fclose(f);
  if (rc != CURLE_OK) return internal::fail_native(-4, op, http_curl::perform_error(rc));
  if (status == 200 || status == 206) {
    // The only progress report of a download; nothing is reported while the bytes arrive.
    internal::report_progress(progress, user, 1.0, "manifest downloaded");
    internal::log_native_event(op, "exit ok");
    return 0;
  }
  return internal::fail_native(-5, op, fmt::format("HTTP {}", status));
}

}  // namespace maltorin

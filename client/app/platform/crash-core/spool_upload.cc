/*
 * Sends one spooled report to the address in an upload ticket and keeps its upload state in step.
 * upload_report checks ids, URLs, policy, retry time and file before it records the attempt, lets
 * perform_upload talk to the server, then records success or failure. perform_upload sends the
 * file with PUT and, if the ticket asks for it, the manifest with POST over the same curl handle.
 * The state file is the memory between attempts: the delay before a retry is worked out from the
 * count stored there.
 */
#include "spool_upload.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <memory>
#include <vector>

#include "core/saturating.h"
#include "core/unicode.h"
#include "core/url_text.h"
#include "spool_import.h"
#include "spool_listing.h"

namespace calbrest_crash_core {
namespace fs = std::filesystem;

namespace {

constexpr const char* kUserAgent = "Calbrest-Desktop-Crash/0.1.0";
// One minute for the first retry delay, six hours for the cap.
constexpr uint64_t kFirstDelayMs = 60'000;
constexpr uint64_t kLongestDelayMs = 21'600'000;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view kind_content_type(CrashKind kind) {
  switch (kind) {
    case CrashKind::Minidump: return "application/octet-stream";
    case CrashKind::PanicLog: return "text/plain; charset=utf-8";
    case CrashKind::AppleDiagnostic: return "application/json";
  }
  return "application/octet-stream";
}

// curl takes a count other than the full size as a write error and aborts the transfer, so the
// whole body is reported as consumed.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// The manifest names the report file inside its own folder: one plain name, not a link. Anything
// else (a slash, "..", an absolute path, a link) would send another file of the machine.
core::Result<fs::path> report_file_of(const fs::path& folder, std::string_view name) {
  // The length 2 keeps the NUL byte in the searched set; a name with one inside would be cut short
  // by c_str() below.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != name.npos)
    return core::fail("invalid crash report file name");
  fs::path file = folder / std::string(name);
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return core::fail("crash report file must not be a symbolic link");
  return file;
}

// localhost, 127.0.0.1 or ::1, however the address is written (the standard reads "127.1" and
// "[0:0::1]" as those addresses).
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr v6 {};
    // curl gives an IPv6 host with its brackets, which inet_pton does not accept.
    return ::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
  }
  in_addr v4 {};
  return ::inet_aton(host.c_str(), &v4) != 0 && ntohl(v4.s_addr) == INADDR_LOOPBACK;
}

size_t read_file(char* buffer, size_t size, size_t count, void* file) {
  return std::fread(buffer, size, count, static_cast<std::FILE*>(file));
}

std::unique_ptr<CURL, CurlDeleter> new_client() {
  std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
  if (!c) return c;
  CURL* h = c.get();
  curl_easy_setopt(h, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 15'000L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 300'000L);
  // A redirect would lead to an address that validate_upload_url has not seen; unfollowed, a 3xx
  // comes back as a status and counts as failure.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard_body);
  return c;
}

core::Result<std::unique_ptr<curl_slist, SlistDeleter>> header_list(std::vector<std::string> fixed,
                                                                     const std::map<std::string, std::string>& extra) {
  for (auto& line : TRY(header_lines(extra))) fixed.push_back(std::move(line));
  fixed.emplace_back("Expect:");  // no 100-continue round trip before the body
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& line : fixed) {
    // On failure curl_slist_append returns null and leaves the old list alone, still owned here.
    // On success the head may be the same pointer, so it is released before the reset, which would
    // otherwise free the list just grown.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return core::fail("failed to initialize crash upload client");
    (void)list.release();
    list.reset(grown);
  }
  return list;
}

// The status of a sent request, or nothing when no response came.
std::optional<long> send(CURL* h) {
  if (curl_easy_perform(h) != CURLE_OK) return std::nullopt;
  long status = 0;
  // A 404 or 500 is still a completed transfer to curl, so callers judge the status themselves.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

core::Status validate_upload_url(std::string_view url) {
  // Read as the URL standard reads it: what that tidies (surrounding spaces, tabs and newlines,
  // spaces and the like to percent-encode) is tidied first, as curl refuses it.
  const std::string tidied = core::url_text::as_parsed(url);
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // Schemes curl does not know are let through the parser so that they end in the HTTPS message
  // below, not in the one for an invalid URL.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, tidied.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return core::fail("crash upload URL is invalid");
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme ? core::unicode::to_lower(scheme) : "";
  const std::string hst = host ? core::unicode::to_lower(host) : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return {};
  // Unencrypted HTTP is accepted only where the traffic stays on this machine.
  if (s == "http" && is_loopback_host(hst)) return {};
  return core::fail("crash upload URL must use HTTPS");
}

uint64_t retry_delay_ms(uint32_t attempts) {
  // Doubles per attempt: 1 gives 60,000 ms, 2 gives 120,000, 9 gives 15,360,000; from 10 on,
  // 30,720,000 is cut to 21,600,000. The shift stops at 9, so a large count cannot overflow it.
  const uint32_t shift = attempts == 0 ? 0 : std::min<uint32_t>(attempts - 1, 9);
  return std::min(kFirstDelayMs << shift, kLongestDelayMs);
}

core::Result<std::vector<std::string>> header_lines(const std::map<std::string, std::string>& headers) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : headers) {
    if (name.empty()) return core::fail("upload ticket contains an invalid header name");
    for (unsigned char c : name)
      if (!is_token_char(c)) return core::fail("upload ticket contains an invalid header name");
    // Carriage return and line feed are among those refused, so a value cannot start another
    // header. Bytes above 127 pass.
    for (unsigned char c : value)
      if ((c < 32 && c != '\t') || c == 127) return core::fail("upload ticket contains an invalid header value");
    std::string line;
    for (unsigned char c : name) line.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    // libcurl reads "name:" as "drop this header"; "name;" sends it empty.
    line += value.empty() ? ";" : ": " + value;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Needs URLs that validate_upload_url has accepted, as it does not check them again, and a file
// already verified against the manifest. A status outside 200 to 299 is a failure, for either
// request.
core::Status perform_upload(const fs::path& report_file, const CrashManifest& manifest, const UploadTicket& ticket,
                            const std::optional<fs::path>& ca_file) {
  auto client = new_client();
  if (!client) return core::fail("failed to initialize crash upload client");
  CURL* h = client.get();
  if (ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file->c_str());
  // Not through a link that appeared since the file was verified.
  const int fd = ::open(report_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return core::fail(core::os_error_text(errno));
  std::unique_ptr<std::FILE, FileCloser> file(::fdopen(fd, "rb"));
  if (!file) {
    // Saved first, since close may overwrite errno. fdopen failed, so the descriptor is still ours
    // to close.
    const int err = errno;
    ::close(fd);
    return core::fail(core::os_error_text(err));
  }

  // curl keeps a pointer to the list and does not copy it, so it must live until send returns.
  auto put_headers = TRY(header_list({"Content-Type: " + std::string(kind_content_type(manifest.kind))},
                                     ticket.upload_headers));

  // Sent as read: the tidied address is the one curl can send.
  const std::string upload_url = core::url_text::as_parsed(ticket.upload_url);
  curl_easy_setopt(h, CURLOPT_URL, upload_url.c_str());
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, read_file);
  curl_easy_setopt(h, CURLOPT_READDATA, file.get());
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(manifest.size_bytes));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, put_headers.get());
  const auto put = send(h);
  if (!put) return core::fail("crash dump upload request failed");
  if (*put < 200 || *put > 299) return core::fail("crash dump upload returned HTTP " + std::to_string(*put));
  if (!ticket.complete_url) return {};
  const auto post_headers = TRY(header_list({"Content-Type: application/json"}, ticket.complete_headers));
  const std::string body = core::json::to_text(manifest);

  // The handle keeps its options from the PUT, so upload mode is turned off and the URL and
  // headers are replaced before the POST.
  curl_easy_setopt(h, CURLOPT_UPLOAD, 0L);
  const std::string complete_url = core::url_text::as_parsed(*ticket.complete_url);
  curl_easy_setopt(h, CURLOPT_URL, complete_url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // Not copied by curl either: body has to outlive the send.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, post_headers.get());
  const auto post = send(h);
  if (!post) return core::fail("crash upload completion request failed");
  // The file has arrived by now, but the attempt still counts as failed, so a retry sends it again
  // before this POST.
  if (*post < 200 || *post > 299) return core::fail("crash upload completion returned HTTP " + std::to_string(*post));
  return {};
}

core::Result<UploadResult> upload_report(const fs::path& spool, std::string_view report_id, UploadTicket ticket,
                                         bool consent_granted, const core::Clock& clock,
                                         const std::optional<fs::path>& ca_file) {
  TRY(validate_report_id(report_id));
  TRY(validate_upload_url(ticket.upload_url));
  if (ticket.complete_url) TRY(validate_upload_url(*ticket.complete_url));
  const fs::path folder = report_folder(spool, report_id);
  PendingReport report = TRY(read_report(folder));
  switch (report.manifest.upload_policy) {
    case UploadPolicy::Never: return core::fail("crash upload is disabled by policy");
    case UploadPolicy::Ask:
      if (!consent_granted) return core::fail("explicit crash upload consent is required");
      break;
    case UploadPolicy::Always: break;
  }
  const uint64_t now = TRY(now_epoch_ms(clock));
  // A report is due from the exact stored millisecond on; consent does not shorten the wait.
  if (report.upload.next_attempt_epoch_ms && now < *report.upload.next_attempt_epoch_ms)
    return core::fail("crash upload retry is not due yet");
  const fs::path file = TRY(report_file_of(folder, report.manifest.file_name));
  TRY(verify_report_file(file, report.manifest));

  CrashUploadState& state = report.upload;
  state.status = UploadStatus::Uploading;
  // Stops at the maximum, as a wrap to 0 would bring back the shortest delay.
  if (state.attempts != UINT32_MAX) ++state.attempts;
  state.last_attempt_epoch_ms = now;
  state.next_attempt_epoch_ms.reset();
  state.last_error.reset();
  const fs::path state_file = folder / "upload-state.json";
  // Written before sending, so a process that dies midway leaves the attempt counted and the
  // status uploading. With nextAttemptEpochMs cleared, the next run need not wait.
  TRY(write_json(state_file, state));

  auto sent = perform_upload(file, report.manifest, ticket, ca_file);
  // Read again, as the transfer may have taken minutes; the delay counts from its end.
  const uint64_t ended = TRY(now_epoch_ms(clock));
  if (sent) {
    state.status = UploadStatus::Uploaded;
    state.uploaded_at_epoch_ms = ended;
    TRY(write_json(state_file, state));
    return UploadResult{std::string(report_id), ended, state.attempts};
  }
  state.status = UploadStatus::Failed;
  // After the third attempt this is 240,000 ms past the end.
  state.next_attempt_epoch_ms = core::sat_add(ended, retry_delay_ms(state.attempts));
  state.last_error = sent.error().message;
  TRY(write_json(state_file, state));
  return std::unexpected(sent.error());
}

}  // namespace calbrest_crash_core

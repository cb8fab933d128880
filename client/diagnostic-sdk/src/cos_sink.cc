/*
 * Delivers a finished report to Tencent Cloud COS with signed HTTPS PUT requests, and strips the
 * credentials it uses out of text. Credentials come from the environment or a private JSON file
 * and pass one shared validation either way. deliver sends the audio first, then events,
 * attachments and finally the manifest, stopping at the first error; each object goes through
 * put_object, which signs, sends and maps the outcome. Errors carry a word and a flag that is true
 * for failures that may pass, such as a network fault, and false for ones like refused
 * credentials.
 */
#include "diagnostic_sdk/cos_sink.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/fs.h"
#include "core/owned_file.h"
#include "core/unicode.h"
#include "diagnostic_sdk/model.h"
#include "diagnostic_sdk/store.h"

namespace diagnostic_sdk {
namespace {

// True for empty input, so credentials_from_parts has to reject empty parts itself.
bool bytes_allowed(std::string_view s, bool (*ok)(char)) {
  for (char c : s)
    if (!ok(c)) return false;
  return true;
}
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::optional<CosCredentials> credentials_from_object(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  std::string parts[4];
  const char* names[4] = {"secret_id", "secret_key", "bucket", "region"};
  for (int i = 0; i < 4; ++i) {
    const auto text = core::json::as_string(core::json::member(v, names[i]));
    if (!text) return std::nullopt;
    parts[i] = std::string(*text);
  }
  return credentials_from_parts(parts[0], parts[1], parts[2], parts[3]);
}

// In the same order as the name array in credentials(), which pairs the two by index.
constexpr const char* kEnvNames[4] = {"VESPERLYN_DIAGNOSTIC_COS_SECRET_ID", "VESPERLYN_DIAGNOSTIC_COS_SECRET_KEY",
                                      "VESPERLYN_DIAGNOSTIC_COS_BUCKET", "VESPERLYN_DIAGNOSTIC_COS_REGION"};
// A variable that is set but empty counts too.
bool any_env() {
  for (const char* n : kEnvNames)
    if (std::getenv(n) != nullptr) return true;
  return false;
}

std::string sha1_hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha1(), nullptr);
  return core::hex_lower(std::span<const uint8_t>(out, len));
}

// Encodes byte by byte in uppercase hex, so a two-byte UTF-8 letter such as é becomes %C3%A9. A
// slash would be encoded as well, which is why object_url passes in one segment at a time.
std::string percent_encode_piece(std::string_view piece) {
  std::string out;
  for (unsigned char c : piece) {
    if (alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~')
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Returns a view into the argument; deliver copies it into a string at once.
std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Expects a lowercase extension without the dot, the form copy_audio_attachment gives its files.
std::string_view audio_content_type(std::string_view ext) {
  if (ext == "flac") return "audio/flac";
  if (ext == "opus" || ext == "ogg") return "audio/ogg";
  if (ext == "mp3") return "audio/mpeg";
  if (ext == "wav") return "audio/wav";
  if (ext == "m4a" || ext == "aac" || ext == "mp4") return "audio/mp4";
  return "application/octet-stream";
}

// Order matters: 408 and 429 must be caught before the general 4xx case, or they would lose their
// true flag. So 503 gives "network" with true, 404 "upload_unavailable" with false, and 302
// "other" with false.
DeliveryError status_error(long status) {
  if (status == 401 || status == 403) return {"authentication", false};
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return {"network", true};
  if (status >= 400 && status <= 499) return {"upload_unavailable", false};
  return {"other", status >= 600};
}

// Must report the whole size as consumed, because libcurl aborts the transfer on a smaller number;
// without a callback it would write the response to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }
// The view passed as user data shrinks with each call. Once it is empty the function returns 0,
// which libcurl takes as the end of the body.
size_t read_string(char* out, size_t size, size_t n, void* user) {
  auto* view = static_cast<std::string_view*>(user);
  const size_t take = std::min(size * n, view->size());
  std::memcpy(out, view->data(), take);
  view->remove_prefix(take);
  return take;
}
size_t read_file(char* out, size_t size, size_t n, void* user) {
  return std::fread(out, 1, size * n, static_cast<std::FILE*>(user));
}

}  // namespace

// Trims first, then requires 1 to 256 bytes per part. Bucket and region are held to lowercase
// letters, digits and dashes because host() puts them into the server name, where a dot or slash
// would lead to a different host.
std::optional<CosCredentials> credentials_from_parts(std::string_view secret_id, std::string_view secret_key,
                                                     std::string_view bucket, std::string_view region) {
  const std::string_view id = core::unicode::trim(secret_id), key = core::unicode::trim(secret_key),
                         b = core::unicode::trim(bucket), r = core::unicode::trim(region);
  for (auto part : {id, key, b, r})
    if (part.empty() || part.size() > 256) return std::nullopt;
  if (!bytes_allowed(id, alnum)) return std::nullopt;
  if (!bytes_allowed(key, [](char c) { return alnum(c) || c == '+' || c == '/' || c == '=' || c == '_' || c == '-'; }))
    return std::nullopt;
  auto lower_dash = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  if (!bytes_allowed(b, lower_dash) || !bytes_allowed(r, lower_dash)) return std::nullopt;
  return CosCredentials{std::string(id), std::string(key), std::string(b), std::string(r)};
}

std::optional<CosCredentials> EnvFileCredentialProvider::credentials() const {
  // One set variable is enough to make the environment the only source. With just the bucket set,
  // the other parts become null and the result is empty; the file is never used to fill them in.
  if (any_env()) {
    Json v = Json::object();
    const char* names[4] = {"secret_id", "secret_key", "bucket", "region"};
    for (int i = 0; i < 4; ++i) {
      const char* value = std::getenv(kEnvNames[i]);
      v[names[i]] = value && core::unicode::is_valid_utf8(value) ? Json(value) : Json(nullptr);
    }
    return credentials_from_object(v);
  }
  struct stat st {};
  // Accepts only a regular file with no permission bits for group or others: 0600 passes, while
  // 0640 fails because 0640 & 077 is 040.
  if (::lstat(file_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) return std::nullopt;
  std::FILE* f = std::fopen(file_.c_str(), "rb");
  if (!f) return std::nullopt;
  // At most 16384 bytes are read; whatever follows is ignored before parsing.
  std::string bytes(16384, '\0');
  const size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  bytes.resize(n);
  core::json::ParseOptions options;
  options.refuse_duplicates = false;
  auto parsed = core::json::parse(bytes, options);
  if (!parsed) return std::nullopt;
  return credentials_from_object(*parsed);
}

// Runs the full lookup first and only afterwards works out why it failed. The environment is
// tested before the file because credentials() gives it the same precedence.
SinkAvailability EnvFileCredentialProvider::state() const {
  if (credentials()) return SinkAvailable{};
  if (any_env()) return SinkBlocked{"credentials_incomplete"};
  struct stat st {};
  if (::stat(file_.c_str(), &st) != 0) return SinkBlocked{"credentials_missing"};
  return SinkBlocked{"credentials_invalid"};
}

core::Result<std::shared_ptr<CosSink>> CosSink::create(std::shared_ptr<CredentialProvider> provider,
                                                       CosSinkOptions options) {
  // The probe only shows that libcurl can supply a handle; put_object makes its own for every
  // request.
  CURL* probe = curl_easy_init();
  if (!probe) return core::fail("cos_client_failed: curl_easy_init failed", "cos_client_failed");
  curl_easy_cleanup(probe);
  return std::make_shared<CosSink>(std::move(provider), std::move(options));
}

// Replaces exact matches only: with the secret "abc", "x abc, abc" becomes "x [redacted],
// [redacted]". The provider is asked on every call, so redact_value triggers a credential lookup
// for each string and key.
std::string CosSink::redact_credentials(std::string text) const {
  const auto c = provider_->credentials();
  if (!c) return text;
  for (const std::string* secret : {&c->secret_id, &c->secret_key}) {
    // An empty secret would match at every position without moving forward, and the loop below
    // would never end.
    if (secret->empty()) continue;
    std::string out;
    size_t pos = 0;
    for (size_t hit; (hit = text.find(*secret, pos)) != std::string::npos; pos = hit + secret->size())
      out.append(text, pos, hit - pos).append("[redacted]");
    out.append(text, pos);
    text = std::move(out);
  }
  return text;
}

std::string CosSink::host(const CosCredentials& c) const {
  if (options_.endpoint_override) return *options_.endpoint_override;
  return fmt::format("{}.cos.{}.myqcloud.com", c.bucket, c.region);
}

// Encodes the key piece by piece so that its slashes stay path separators: "a b/c" gives a path of
// /a%20b/c.
std::string CosSink::object_url(const CosCredentials& c, std::string_view key) const {
  std::string url = "https://" + host(c);
  size_t pos = 0;
  for (;;) {
    const size_t slash = key.find('/', pos);
    url.push_back('/');
    url += percent_encode_piece(key.substr(pos, slash == std::string_view::npos ? key.npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return url;
}

// The signature is valid from 60 seconds before now, which tolerates a slow local clock on neither
// side of that margin, to 600 after: 1700000000 gives "1699999940;1700000600". The same range is
// the input for the derived key, so both time fields must carry it. Host is a signed header, so it
// has to equal the host in object_url; both take it from host().
std::string CosSink::sign_put(const CosCredentials& c, std::string_view key, int64_t now) const {
  const std::string time = fmt::format("{};{}", now - 60, now + 600);
  const std::string request = fmt::format("put\n/{}\n\nhost={}\n", key, host(c));
  const std::string to_sign = fmt::format("sha1\n{}\n{}\n", time, sha1_hex(request));
  const std::string sign_key = core::hmac_sha1_hex(c.secret_key, time);
  const std::string signature = core::hmac_sha1_hex(sign_key, to_sign);
  return fmt::format("q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list=host&q-url-param-list=&q-signature={}",
                     c.secret_id, time, time, signature);
}

// Sends one object, from either body or file; bytes matters only for a file. An empty result means
// success.
std::optional<DeliveryError> CosSink::put_object(const CosCredentials& c, std::string_view key, const std::string* body,
                                                 const std::filesystem::path* file, uint64_t bytes,
                                                 std::string_view content_type) const {
  const int64_t now = model::unix_now();
  CURL* curl = curl_easy_init();
  if (!curl) return DeliveryError{"upload_unavailable", true};
  std::FILE* f = nullptr;
  std::string_view remaining = body ? std::string_view(*body) : std::string_view();
  if (file) {
    // The recording's own audio only: never a file a link or a second name leads to, never a FIFO.
    if (auto fd = core::fs::open_owned_file(*file, O_RDONLY, core::fs::kOwnedReadableByOthers)) {
      f = ::fdopen(fd->get(), "rb");
      // After a successful fdopen the FILE owns the descriptor and fd must let go of it, or it
      // would be closed twice. If fdopen fails, fd still closes it.
      if (f) (void)fd->release();
    }
    if (!f) {
      curl_easy_cleanup(curl);
      return DeliveryError{"audio_unreadable", true};
    }
  }
  const std::string url = object_url(c, key);
  curl_slist* headers = nullptr;
  // curl_slist_append copies the text, so the temporary strings may go. The list itself must live
  // until the transfer is over and is freed only after that.
  headers = curl_slist_append(headers, ("Authorization: " + sign_put(c, key, now)).c_str());
  headers = curl_slist_append(headers, fmt::format("Content-Type: {}", content_type).c_str());
  // An empty value removes libcurl's own Expect header, so an upload does not wait for a 100
  // Continue reply.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(file ? bytes : remaining.size()));
  if (file) {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(curl, CURLOPT_READDATA, f);
  } else {
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_string);
    curl_easy_setopt(curl, CURLOPT_READDATA, &remaining);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
  // A redirect is not followed: the signature covers this host and path only, and the 3xx status
  // ends up as an error.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Covers the whole transfer, including a large audio file, not just the connection.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for timeouts, which is needed in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // An empty string switches proxies off even when the environment names one.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options_.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file->c_str());
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (f) std::fclose(f);
  // Without a completed transfer the status says nothing, so this test has to come before the ones
  // on the status.
  if (rc != CURLE_OK) return DeliveryError{"upload_unavailable", true};
  if (status >= 200 && status <= 299) return std::nullopt;
  return status_error(status);
}

std::variant<DeliveryReceipt, DeliveryError> CosSink::deliver(const VerifiedReport& report) {
  const auto c = provider_->credentials();
  if (!c) return DeliveryError{"credentials_missing", false};
  const std::string prefix(trim_slashes(report.object_prefix));
  std::optional<std::string> uploaded_audio;
  // Audio that is already stored is not sent again, and uploaded_audio then stays empty in the
  // receipt.
  if (report.audio && !report.audio_already_stored) {
    const auto& a = *report.audio;
    std::string ext = a.path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    if (auto e = put_object(*c, a.content_key, nullptr, &a.path, a.bytes, audio_content_type(ext))) return *e;
    uploaded_audio = a.content_key;
  }
  // Only the report's own files are sent: never what a link or a second name put there reaches.
  auto events = core::fs::read_owned_file(report.events_path, store::kJsonFileLimit, core::fs::kOwnedReadableByOthers);
  if (!events) return DeliveryError{"events_unreadable", true};
  if (auto e = put_object(*c, prefix + "/events.jsonl", &*events, nullptr, 0, "application/x-ndjson")) return *e;
  auto attachments = core::fs::read_owned_file(report.attachments_path, store::kJsonFileLimit, core::fs::kOwnedReadableByOthers);
  if (!attachments) return DeliveryError{"attachments_unreadable", true};
  if (auto e = put_object(*c, prefix + "/attachments.json", &*attachments, nullptr, 0, "application/json")) return *e;
  // Taken once, so that manifest and receipt carry the same time.
  const std::string uploaded_at = model::now_rfc3339();
  // Works on a copy; the caller's manifest is not changed.
  Json manifest = report.manifest ? *report.manifest : Json::object();
  manifest["uploaded_at"] = uploaded_at;
  // Also applies when the audio was stored earlier, since "uploaded" describes the object and not
  // this call.
  if (report.audio) {
    if (!manifest["audio"].is_object()) manifest["audio"] = Json::object();
    manifest["audio"]["content_key"] = report.audio->content_key;
    manifest["audio"]["uploaded"] = true;
  }
  std::string text;
  // Serialising JSON can throw, for instance on invalid UTF-8; the exception becomes an error
  // result here instead of leaving deliver.
  try {
    text = store::json_file_text(manifest);
  } catch (...) {
    return DeliveryError{"manifest_invalid", false};
  }
  // Goes last, so a manifest sent by this call implies that its events and attachments arrived
  // first. A failure on the way leaves the objects already sent in the bucket.
  if (auto e = put_object(*c, prefix + "/manifest.json", &text, nullptr, 0, "application/json")) return *e;
  return DeliveryReceipt{prefix, uploaded_audio, uploaded_at};
}

}  // namespace diagnostic_sdk

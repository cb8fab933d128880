/*
 * Fetches a manifest into memory and hands it over only if its digest is in the accepted set. The
 * blocking entry checks the URL, calls the download, then hashes the bytes it got. The download
 * makes up to three attempts; each pumps one exchange from inside a step function that it passes
 * to the download guard, and leaves its result in the attempt's own body and failure variables.
 * Progress goes to the calling thread's operation record, so the begin call must come before the
 * first status report. The loopback switch is shared by the whole process.
 */
#include "asset_download/manifest.h"

#include <atomic>
#include <cstdlib>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "asset_download/guard.h"
#include "asset_download/sources.h"
#include "core/digest.h"
#include "download_http/download_http.h"

namespace asset_download {

namespace {

std::atomic<bool> loopback_http{false};

struct AttemptFailure {
  std::string message;
  bool retryable = false;
  std::chrono::nanoseconds delay{std::chrono::seconds(1)};
};

// The first header whose value is all printable ASCII or tabs ends the search, even when the value
// is then withheld. Only values of up to 128 letters, digits and + - / = _ are shown: abc-123
// gives "; request ID abc-123", while a.b gives an empty text.
std::string request_id_suffix(const download_http::ResponseHead& head) {
  for (const char* name : {"x-amz-cf-id", "x-amz-request-id", "x-request-id"}) {
    auto v = head.header(name);
    if (!v) continue;
    bool visible = true;
    for (char c : *v)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) visible = false;
    if (!visible) continue;
    bool shown = v->size() <= 128;
    for (char c : *v) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '/' || c == '=' || c == '_';
      if (!ok) shown = false;
    }
    return shown ? "; request ID " + std::string(*v) : std::string();
  }
  return {};
}

// Looks at the text only and resolves nothing. The digits-and-dots test refuses a name such as
// 127.example.com, which the prefix alone would let through.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (!host.starts_with("127.")) return false;
  return host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace

std::string status_with_reason(long s) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(static_cast<unsigned>(s));
  if (known == http::status::unknown) return fmt::format("{}", s);
  const auto reason = http::obsolete_reason(known);
  return fmt::format("{} {}", s, std::string_view(reason.data(), reason.size()));
}

// Reads the environment at each call and caches nothing. Entries lose their outer spaces, and
// those not 64 characters long are dropped; with none left the set is empty and the blocking
// download refuses every manifest.
std::set<std::string> trusted_runtime_manifest_digests() {
  std::set<std::string> out;
  if (const char* env = std::getenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256")) {
    std::string_view all(env);
    while (!all.empty()) {
      const auto comma = all.find(',');
      std::string_view one = all.substr(0, comma);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (one.size() == 64) out.emplace(one);
      if (comma == std::string_view::npos) break;
      all.remove_prefix(comma + 1);
    }
  }
  return out;
}

void allow_loopback_http_manifest(bool on) { loopback_http.store(on); }

core::Result<std::string> download_runtime_manifest(std::string_view url, std::string_view proxy_mode,
                                                    uint64_t max_size, std::string_view cancel_key) {
  const auto& clock = download_clock();
  begin_runtime_manifest_operation();
  const download_http::DownloadClientSet clients{std::string(proxy_mode)};
  const Source source{"runtime manifest", std::string(url), std::nullopt};
  const std::string host = download_http::url_host(url).value_or("");
  // One start for all attempts: the guard and the backoff wait both get it, so a retry does not
  // restart the operation's time.
  const MonoTime start = clock.mono_now();
  const Cancellation cancel = Cancellation::for_kind(AssetKind::LocalModelRuntime, std::string(cancel_key));
  const std::string route(proxy_mode);
  std::string last_error;
  const std::function<bool()> never;
  for (uint32_t counter = 0; counter < 3;) {
    const uint32_t index = counter++;
    const MonoTime attempt_start = clock.mono_now();
    report_source_status(index == 0 ? "metadata" : "retrying_metadata", source, host, last_error, route);
    update_asset_operation("request_headers", start, attempt_start, index + 1, 1, 0, std::nullopt, std::nullopt);
    download_http::Pump pump(clock);
    auto ex = pump.start(clients, std::string(url), std::nullopt, false);
    std::string body;
    bool head_handled = false;
    std::optional<AttemptFailure> failure;
    // Returns nothing to be called again and true once the attempt is over, also when it failed;
    // the failure variable tells the two apart. Each call first handles what has arrived, runs the
    // pump at most once, then looks again.
    auto step = [&](std::chrono::nanoseconds tick) -> std::optional<bool> {
      for (;;) {
        if (!head_handled && ex->head()) {
          head_handled = true;
          const auto& head = *ex->head();
          report_source_status("metadata", source, head.host, "", head.route);
          const auto status = static_cast<uint16_t>(head.status);
          if (const auto& b = download_analytics().with_download_state_b) b(status);
          update_asset_operation("request_headers", start, attempt_start, index + 1, 1, 0, std::nullopt, status);
          if (head.status < 200 || head.status > 299) {
            // The wait is at least one second: a parsed 0 becomes 1 s, a parsed 5 s stays.
            auto delay = parse_retry_after(head.header("retry-after"));
            if (delay <= std::chrono::seconds(1)) delay = std::chrono::seconds(1);
            failure = AttemptFailure{fmt::format("Runtime manifest HTTP {} from {} via {}{}", status_with_reason(head.status),
                                                 head.host, head.route, request_id_suffix(head)),
                                     is_retryable_status(status), delay};
            return true;
          }
          // Refuses by the declared length before any body is taken; the running check below
          // covers answers that declare no length.
          if (head.content_length && *head.content_length > max_size) {
            failure = AttemptFailure{"Runtime manifest is too large", false};
            return true;
          }
          update_asset_operation("body_read", start, attempt_start, index + 1, 1, 0, std::nullopt, status);
        }
        if (!head_handled) {
          if (ex->failure()) {
            failure = AttemptFailure{*ex->failure(), download_http::is_transient_error(*ex->failure())};
            return true;
          }
        } else {
          // Taken before the failure and completion checks, so bytes that arrive together with the
          // end are still counted and kept.
          std::string chunk = ex->take_body();
          // Tested before appending, so body never exceeds max_size. With a limit of 524288,
          // 524000 bytes plus a chunk of 288 pass, and a chunk of 289 fails.
          if (body.size() + chunk.size() > max_size) {
            failure = AttemptFailure{"Runtime manifest is too large", false};
            return true;
          }
          body += chunk;
          if (ex->failure()) {
            failure = AttemptFailure{*ex->failure(), true};
            return true;
          }
          if (ex->complete()) {
            report_source_status("metadata_complete", source, ex->head()->host, "", ex->head()->route);
            return true;
          }
        }
        if (tick.count() < 0) return std::nullopt;
        pump.run(tick);
        tick = std::chrono::nanoseconds(-1);
      }
    };
    auto outcome = await_with_download_guard<bool>(start, cancel, never, step);
    // Rewrites the times while passing the recorded HTTP status back in, which
    // update_asset_operation would otherwise clear; an empty override keeps the current stage too.
    auto refresh = [&](std::string_view stage_override, std::optional<std::chrono::nanoseconds> retry) {
      auto snap = snapshot_asset_operation();
      std::optional<uint16_t> s = snap ? snap->http_status : std::nullopt;
      if (s)
        if (const auto& b = download_analytics().with_download_state_b) b(*s);
      const std::string stage = !stage_override.empty() ? std::string(stage_override)
                                : snap && snap->stage ? *snap->stage
                                                      : std::string();
      update_asset_operation(stage, start, attempt_start, index + 1, 1, 0, retry, s);
    };
    refresh("", std::nullopt);
    // An error here comes from the guard, not from the server's answer, and ends the download
    // without another attempt.
    if (!outcome) {
      report_source_status("metadata_failed", source, host, outcome.error(), route);
      return core::fail(outcome.error());
    }
    if (!failure) return body;
    last_error = failure->message;
    if (!failure->retryable || index == 2) {
      report_source_status("metadata_failed", source, host, last_error, route);
      return core::fail(last_error);
    }
    refresh("backoff", failure->delay);
    if (auto w = guarded_backoff_wait(failure->delay, start, cancel); !w) {
      report_source_status("metadata_failed", source, host, w.error(), route);
      refresh("backoff", failure->delay);
      return core::fail(w.error());
    }
  }
  return core::fail(last_error);
}

core::Result<std::string> download_runtime_manifest_blocking(std::string_view url, std::string_view proxy_mode,
                                                             uint64_t max_size, std::string_view cancel_key) {
  const bool https = url.size() > 8 && (url.substr(0, 8) == "https://" || url.substr(0, 8) == "HTTPS://");
  const bool loopback = loopback_http.load() && url.starts_with("http://") &&
                        is_loopback_host(download_http::url_host(url).value_or(""));
  if (!https && !loopback) return core::fail(std::string(kManifestNotHttps));
  auto bytes = TRY(download_runtime_manifest(url, proxy_mode, max_size, cancel_key));
  // Hashes the bytes as received and before they are returned, so no caller of this entry sees an
  // unlisted manifest.
  if (!trusted_runtime_manifest_digests().contains(core::sha256_hex(bytes)))
    return core::fail(std::string(kManifestNotPinned));
  return bytes;
}

}  // namespace asset_download

/*
 * Sends spooled crash reports to the backend one after another. upload_pending checks the
 * configuration, lists the spool and makes the HTTP client; a report that its policy and the
 * consent let out then goes through upload_one, which asks for a ticket, checks it and hands it to
 * the spool's upload. A report that fails is counted and the loop goes on, so one bad report does
 * not hold back the rest.
 */
#include "crash_upload.h"

#include "backend_request.h"
#include "core/json.h"
#include "core/record.h"
#include "spool_listing.h"
#include "spool_upload.h"

namespace calbrest_desktop_runtime {

namespace fs = std::filesystem;
using calbrest_crash_core::UploadPolicy;
using calbrest_crash_core::UploadStatus;

namespace {

bool https_url(const std::string& url) {
  return url.starts_with("https://") && calbrest_crash_core::validate_upload_url(url).has_value();
}

// An empty name is refused as well; an empty value passes.
bool headers_safe(const std::map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers)
    if (name.empty() || unsafe_header_text(name) || unsafe_header_text(value)) return false;
  return true;
}

// One report: its ticket, then the spool's upload (or its removal when the backend has it).
core::Status upload_one(BackendClient& client, const RuntimeConfig& config, const fs::path& spool,
                        const calbrest_crash_core::PendingReport& r, bool consent, const RequestOptions& options) {
  auto endpoint = platform_endpoint(config, "crashes");
  if (!endpoint) return core::fail("platform endpoint is invalid");
  BackendRequest request{.method = "POST",
                         .url = *endpoint,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = core::json::to_text(r.manifest),
                         .user_agent = std::string(kRuntimeUserAgent),
                         .ca_file = options.ca_file};
  auto reply = send_backend_request(client, request);
  if (!reply) return core::fail("crash upload ticket request failed");
  // Redirects are not followed, so a 302 ends here as a failure too.
  if (reply->status < 200 || reply->status > 299)
    return core::fail("crash upload ticket request returned HTTP " + std::to_string(reply->status));
  auto value = core::json::parse(reply->body);
  if (!value) return core::fail("crash upload ticket response is invalid");
  // Looked for before the ticket is read: this answer may carry no upload address, and reading it
  // as a ticket would then fail. The report leaves the spool and counts as handled once it is
  // deleted.
  if (value->is_object() && core::json::text_is(core::json::member(*value, "status"), "already_uploaded"))
    return calbrest_crash_core::delete_report(spool, r.manifest.report_id);
  auto ticket = core::json::from_text<calbrest_crash_core::UploadTicket>(reply->body);
  if (!ticket) return core::fail("crash upload ticket response is incomplete");
  // Must stay ahead of upload_report, which sends the report to the ticket's address.
  TRY(check_upload_ticket(*ticket));
  auto uploaded = calbrest_crash_core::upload_report(spool, r.manifest.report_id, std::move(*ticket), consent,
                                                     *options.clock, options.ca_file);
  if (!uploaded) return std::unexpected(uploaded.error());
  return {};
}

}  // namespace

core::Status check_upload_ticket(const calbrest_crash_core::UploadTicket& t) {
  // A ticket without a completion address passes; one that has it must meet the same rule as the
  // upload address.
  if (!https_url(t.upload_url) || (t.complete_url && !https_url(*t.complete_url)))
    return core::fail("crash upload URL must use HTTPS");
  if (!headers_safe(t.upload_headers) || !headers_safe(t.complete_headers))
    return core::fail("upload ticket contains an invalid header");
  return {};
}

core::Result<uint64_t> upload_pending(const RuntimeConfig& config, bool consent, const RequestOptions& options) {
  TRY(validate_runtime_config(config));
  // The same folder install_runtime gives the crash capture as its spool; the two must agree or
  // reports are never found.
  const fs::path spool = config.data_dir / "crashes";
  auto reports = TRY(calbrest_crash_core::list_reports(spool));
  // One client for the whole batch; without one nothing is sent.
  auto client = BackendClient::make();
  if (!client) return core::fail(std::string(kNoPlatformClient));
  uint64_t handled = 0, failed = 0;
  for (const auto& r : reports) {
    // Always goes even without consent, Ask needs it, Never stays whatever the consent. A skipped
    // report counts neither as handled nor as failed.
    if (r.upload.status == UploadStatus::Uploaded || r.manifest.upload_policy == UploadPolicy::Never ||
        (r.manifest.upload_policy == UploadPolicy::Ask && !consent))
      continue;
    if (upload_one(*client, config, spool, r, consent, options)) ++handled;
    else ++failed;
  }
  // One failure makes the whole answer an error: with three handled and one failed the caller gets
  // "1 crash report(s) failed to upload" and no count of the three, which stay handled.
  if (failed > 0) return core::fail(std::to_string(failed) + " crash report(s) failed to upload");
  return handled;
}

core::Result<uint64_t> pending_report_count(const RuntimeConfig& config) {
  TRY(validate_runtime_config(config));
  auto reports = TRY(calbrest_crash_core::list_reports(config.data_dir / "crashes"));
  uint64_t n = 0;
  // Reports with the policy Never count here too, so the number can stay above zero after a full
  // upload.
  for (const auto& r : reports)
    if (r.upload.status != UploadStatus::Uploaded) ++n;
  return n;
}

}  // namespace calbrest_desktop_runtime

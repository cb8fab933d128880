/*
 * Starts the runtime for one run of the program. install_runtime validates the configuration,
 * makes the data folder, loads or creates the install id, starts crash capture with it and then
 * leaves the network work to a detached thread, so the caller does not wait for the backend. That
 * thread runs run_background_tasks, which registers the session and uploads pending reports as the
 * configuration allows and drops their results.
 */
#include "runtime_install.h"

#include <unistd.h>

#include <fstream>
#include <system_error>
#include <thread>

#include "backend_request.h"
#include "core/fault.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/panic.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "crash_upload.h"
#include "install_capture.h"

namespace calbrest_desktop_runtime {

namespace fs = std::filesystem;

// A missing file, invalid UTF-8 and text that is no UUID all lead to a new identity. A good file
// is left as it is, with its white space; only the returned text is trimmed.
core::Result<std::string> load_install_id(const fs::path& data_dir) {
  const fs::path path = data_dir / "install-id";
  {
    std::ifstream in(path, std::ios::binary);
    if (in) {
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (core::unicode::is_valid_utf8(text)) {
        const std::string trimmed(core::unicode::trim(text));
        // Used as a test only: the id goes back in the spelling the file has, braces or capitals
        // included, so it stays the same text from start to start.
        if (core::canonical_uuid(trimmed)) return trimmed;
      }
    }
  }
  const std::string fresh = core::new_uuid_v4();
  // The process id keeps two processes starting together from writing the same temporary file. A
  // leftover under that name is removed first; finding none is no error.
  const fs::path tmp = data_dir / ("install-id.tmp-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::remove(tmp, ec);
  if (auto w = core::fs::write_new_file(tmp, fresh, 0644); !w) return std::unexpected(w.error());
  // Syncing the folder afterwards is best effort: its failure is ignored because the new identity
  // is already in place.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return core::fail(core::os_error_text(errno));
  (void)core::fs::fsync_dir(data_dir);
  return fresh;
}

core::Status register_runtime_session(BackendClient& client, const RuntimeConfig& config, const std::string& session_id,
                                      const std::string& install_id, const RequestOptions& options) {
  auto endpoint = platform_endpoint(config, "runtime/sessions");
  if (!endpoint) return core::fail("platform endpoint is invalid");
  const auto since = options.clock->wall_now().time_since_epoch();
  // Checked before the cast to unsigned, where a time one millisecond before 1970 would turn into
  // 18446744073709551615.
  if (since.count() < 0) return core::fail("system clock is before Unix epoch");
  const uint64_t ms = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
  core::json::Ordered body = core::json::Ordered::object();
  body["session_id"] = session_id;
  body["install_id"] = install_id;
  body["app_version"] = config.app_version;
  body["environment"] = config.environment;
  body["platform"] = config.platform;
  body["architecture"] = config.architecture;
  body["started_at_epoch_ms"] = ms;
  BackendRequest request{.method = "POST",
                         .url = *endpoint,
                         .headers = {{"Content-Type", "application/json"}},
                         .body = core::json::write_compact(body),
                         .user_agent = std::string(kRuntimeUserAgent),
                         .ca_file = options.ca_file};
  auto reply = send_backend_request(client, request);
  // Kept apart from other failures so that a missing client reads the same here as in
  // upload_pending.
  if (!reply && reply.error() == BackendFailure::NoClient) return core::fail(std::string(kNoPlatformClient));
  if (!reply) return core::fail("runtime session request failed");
  if (reply->status < 200 || reply->status > 299)
    return core::fail("runtime session request returned HTTP " + std::to_string(reply->status));
  return {};
}

// The client made here serves the registration and decides whether anything is sent at all;
// upload_pending makes another for its batch. A failed registration does not stop the upload.
void run_background_tasks(const RuntimeConfig& config, const std::string& session_id, const std::string& install_id,
                          const RequestOptions& options) {
  auto client = BackendClient::make();
  if (!client) return;
  if (config.telemetry_enabled) (void)register_runtime_session(*client, config, session_id, install_id, options);
  if (config.crash_upload_policy == calbrest_crash_core::UploadPolicy::Always) (void)upload_pending(config, true, options);
}

// The order matters: validation comes before anything is written, the folder must exist before
// load_install_id can write into it, and the capture context needs the id.
core::Result<RuntimeInstall> install_runtime(RuntimeConfig config, const RequestOptions& options) {
  TRY(validate_runtime_config(config));
  std::error_code ec;
  fs::create_directories(config.data_dir, ec);
  if (ec) return core::fail(ec.message());
  const std::string install_id = TRY(load_install_id(config.data_dir));
  calbrest_crash_core::CaptureContext context;
  context.app_id = config.app_id;
  context.app_version = config.app_version;
  context.environment = config.environment;
  context.platform = config.platform;
  context.architecture = config.architecture;
  context.spool_directory = config.data_dir / "crashes";
  context.installation_id = install_id;
  context.macos_bundle_ids = config.macos_bundle_ids;
  context.upload_policy = config.crash_upload_policy;
  auto session = calbrest_crash_core::install_capture(context, {.clock = options.clock});
  if (!session) return std::unexpected(session.error());
  RuntimeInstall result{.session_id = session->session_name, .install_id = install_id,
                        .reconciled_reports = session->pending_reports.size()};
  // A thread that cannot be started is a fault of ours: the program stops with its own text
  // rather than the runtime's uncaught exception.
  try {
    // Throws what std::thread itself throws when it cannot start, so a test takes the same way
    // out.
    if (auto err = core::fault::hit("desktop_runtime.session_thread")) throw std::system_error(*err, std::generic_category());
    // The thread is detached and can outlive this call, so it captures copies. options.clock is
    // copied as a pointer: the clock it points to must live as long as the thread.
    std::thread([config, options, session_id = result.session_id, install_id] {
      run_background_tasks(config, session_id, install_id, options);
    }).detach();
  } catch (const std::system_error&) {
    core::panic("failed to spawn thread");
  }
  return result;
}

}  // namespace calbrest_desktop_runtime

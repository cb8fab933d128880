/*
 * Runs one whisper-server child on a loopback port and hands out its endpoint, a URL that ends in
 * a random token. A start reserves a port, spawns the program, lets reader threads drain its
 * output, and polls until the child both owns the listener and serves a page naming that token.
 * The runtime's child, endpoint, backend and preference are guarded by `mu_`, which the private
 * helpers expect to be held already. Journal fields of running children live in a separate table
 * keyed by pid, with its own lock, from spawn until the exit is recorded.
 */
#include "local_ai_runtime/speech_runtime.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/journal.h"
#include "core/oneshot.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "local_ai_runtime/loopback_owner.h"
#include "local_ai_runtime/orphan_records.h"
#include "local_ai_runtime/runtime_output.h"
#include "local_runtime_orphans/reaper.h"
#include "processing_progress/error_class.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/stage_span.h"
#include "record_orderings/service_orderings.h"
#include "transcript_timing/media_hash.h"
#include "transcript_timing/shares.h"

namespace local_ai_runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The process-wide correlation table of running children. Never destroyed: a runtime that is
// itself destroyed at exit still stops its child through it.
struct ChildTable {
  std::mutex mu;
  std::map<pid_t, json> entries;  // guarded by mu
};
ChildTable& child_table() {
  static ChildTable* const t = new ChildTable;
  return *t;
}

// A full table silently drops a new pid, whose later events then carry just the pid. Replacing a
// known pid is still allowed, since that does not grow the table.
void table_insert(pid_t pid, const json& fields) {
  auto& t = child_table();
  std::lock_guard lock(t.mu);
  if (t.entries.size() >= kMaxChildTableEntries && !t.entries.contains(pid)) return;
  t.entries[pid] = fields;
}

// Leaves the entry in place, because the exit record that follows a stop request still needs it.
json table_copy_or_pid(pid_t pid) {
  auto& t = child_table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(pid);
  return it != t.entries.end() ? it->second : json{{"child_pid", pid}};
}

// Removal belongs to the exit record: the system can hand the same pid to a later process, which
// must not inherit these fields.
json table_remove_or_pid(pid_t pid) {
  auto& t = child_table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(pid);
  if (it == t.entries.end()) return json{{"child_pid", pid}};
  json out = std::move(it->second);
  t.entries.erase(it);
  return out;
}

// The log name of a backend: the platform default has none.
std::string_view gpu_backend_label(InferenceBackend b) {
  return b == InferenceBackend::PlatformDefault ? "unknown" : backend_name(b);
}

void log_event(std::string_view event, std::string_view level, json fields) {
  runtime_journal::record_at_level("local-ai", event, std::move(fields), level);
}

// Closes the books on a child. Without a status the exit is unproven, so the outcome is "unknown"
// and the orphan record stays; it is forgotten only once an exit was seen.
void record_child_exit(SpeechRuntimeHost& host, pid_t pid, const std::optional<core::process::ExitStatus>& status,
                       std::string_view reason) {
  json fields = table_remove_or_pid(pid);
  fields["child_exited"] = status.has_value();
  fields["reason_code"] = reason;
  fields["outcome"] = status ? "complete" : "unknown";
  if (status) {
    host.forget_orphan(pid);
    fields["exit_code"] = status->code ? json(*status->code) : json(nullptr);
    // Signal numbers outside 1 to 126 are journaled as null.
    fields["signal"] = status->signal && *status->signal >= 1 && *status->signal <= 126 ? json(*status->signal)
                                                                                        : json(nullptr);
  }
  runtime_journal::record("runtime_logs", "child_exit", std::move(fields));
}

// Merges the new caller's fields into the running child's entry, overwriting equal keys, so that
// its later stop and exit events name the latest user. An unknown pid writes no event.
void log_child_bound(pid_t pid, const json& fields) {
  json copy;
  {
    // The inner scope releases the table lock before the journal is written.
    auto& t = child_table();
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(pid);
    if (it == t.entries.end() || !it->second.is_object() || !fields.is_object()) return;
    for (auto& [k, v] : fields.items()) it->second[k] = v;
    copy = it->second;
  }
  runtime_journal::record("runtime_logs", "runtime_child_bound", std::move(copy));
}

// A failed registration is journaled and does not stop the start.
void register_orphan_record(SpeechRuntimeHost& host, pid_t pid) {
  if (auto registered = host.register_orphan(pid); !registered) journal_orphan_record_failure(registered.error());
}

// The executable may run only from where its package was installed. Gives its digest for the
// journal, null when it cannot be taken.
core::Result<json> verify_executable(const RuntimeExecutable& exe) {
  if (!local_runtime_orphans::executable_path_allowed(exe.runtimes_dir, exe.path.string()))
    return core::fail(std::string(kExecutableOutside));
  // lstat does not follow a link in the last path component, so a symlink in place of the program
  // is refused as not being a regular file.
  struct stat st {};
  if (::lstat(exe.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::fail(fmt::format("Installed whisper-server not found: {}", exe.path.string()));
  auto digest = transcript_timing::cached_file_sha256(exe.path);
  // A digest that cannot be computed is not a refusal: the result is then a success holding null.
  return digest ? json(*digest) : json(nullptr);
}

// Body callback for libcurl. Returning fewer bytes than were offered makes curl abort the
// transfer, so a page over 1 MiB fails the whole probe instead of filling memory.
size_t collect(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<std::string*>(user);
  const size_t len = size * n;
  if (body->size() + len > (1u << 20)) return 0;
  body->append(data, len);
  return len;
}

// Whether the page holds <form ... action="expected" ...>.
bool has_form_action(std::string_view page, std::string_view expected) {
  size_t at = 0;
  while ((at = page.find("<form", at)) != std::string_view::npos) {
    const size_t end = page.find('>', at);
    if (end == std::string_view::npos) return false;
    // The search is confined to one opening tag, so an action attribute elsewhere on the page does
    // not count.
    const std::string_view tag = page.substr(at, end - at);
    for (char quote : {'"', '\''}) {
      const std::string attr = fmt::format("action={}{}{}", quote, expected, quote);
      const size_t pos = tag.find(attr);
      // The whitespace required before the name keeps `data-action="..."` from matching, where the
      // preceding character is a hyphen.
      if (pos != std::string_view::npos && pos > 0 && (tag[pos - 1] == ' ' || tag[pos - 1] == '\t' || tag[pos - 1] == '\n'))
        return true;
    }
    at = end;
  }
  return false;
}

}  // namespace

// Computed anew for each spawn, since the count depends on whether the language server is running
// at that moment.
uint32_t speech_server_threads() {
  return speech_server_thread_count(static_cast<uint32_t>(transcript_timing::usable_cores()), language_server_running());
}

std::optional<json> child_table_entry(pid_t pid) {
  auto& t = child_table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(pid);
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

size_t child_table_size() {
  auto& t = child_table();
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

// An exit code wins over a signal. Signal 9 gives "signal: 9 (SIGKILL)"; a number without a known
// abbreviation is printed alone.
std::string exit_status_text(const core::process::ExitStatus& status) {
  if (status.code) return fmt::format("exit status: {}", *status.code);
  if (status.signal) {
    const char* abbrev = sigabbrev_np(*status.signal);
    return abbrev ? fmt::format("signal: {} (SIG{})", *status.signal, abbrev) : fmt::format("signal: {}", *status.signal);
  }
  return "exit status: unknown";
}

std::optional<std::pair<std::string, std::string>> split_endpoint(std::string_view endpoint) {
  const size_t slash = endpoint.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  return std::pair{std::string(endpoint.substr(0, slash)), std::string(endpoint.substr(slash + 1))};
}

std::optional<uint16_t> endpoint_port(std::string_view endpoint) {
  constexpr std::string_view scheme = "http://";
  if (!endpoint.starts_with(scheme)) return std::nullopt;
  std::string_view rest = endpoint.substr(scheme.size());
  const size_t path = rest.find('/');
  // With no path, `path` is npos and the authority is the whole rest.
  const std::string_view authority = rest.substr(0, path);
  const size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
  const std::string_view digits = authority.substr(colon + 1);
  uint32_t port = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (ec != std::errc() || p != digits.data() + digits.size() || port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket never listens; it only holds the port. The caller owns the returned descriptor, and the
// port is in host byte order.
core::Result<std::pair<int, uint16_t>> reserve_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(std::string(kCouldNotStart));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return core::fail(std::string(kCouldNotStart));
  }
  return std::pair{fd, ntohs(addr.sin_port)};
}

WhisperRuntime::WhisperRuntime(std::shared_ptr<SpeechRuntimeHost> host) : host_(std::move(host)) {}

WhisperRuntime::~WhisperRuntime() {
  // A poisoned lock still guards a child that must not outlive us.
  mu_.clear_poison();
  // Gives up when the lock cannot be taken, which is why the poison has to be cleared first.
  clear_runtime_state();
}

// Whether our own child is alive and is the process listening on the endpoint's port. Expects
// `mu_` to be held. Every uncertain answer, such as a failed wait or an ownership result other
// than 1, counts as no.
bool WhisperRuntime::child_owns_endpoint(std::string_view endpoint) {
  const auto port = endpoint_port(endpoint);
  if (!port || !child_) return false;
  if (child_->status()) return false;
  // A zero wait polls for an exit that has not been noticed yet, without blocking.
  auto exited = child_->wait(std::chrono::nanoseconds(0));
  if (!exited || exited->has_value()) return false;
  return ql_owns_loopback_listener(child_->pid(), *port) == 1;
}

// Asks for two proofs: the child owns the listener, and the page it serves carries the token of
// this start. The first alone would accept a server that listens but does not answer yet.
bool WhisperRuntime::endpoint_is_healthy(std::string_view endpoint) {
  if (!child_owns_endpoint(endpoint)) return false;
  const auto parts = split_endpoint(endpoint);
  if (!parts) return false;
  const auto& [base, token] = *parts;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return false;
  const std::string url = base + "/";
  std::string body;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Proxy settings from the environment must not apply, or a loopback request could be sent to a
  // proxy.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  // A redirect is left unfollowed and fails the 2xx test below.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Bounds one probe to a second, so the readiness loop gets back to its deadline, yield and exit
  // checks.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 1000L);
  // Keeps curl from using signals for timeouts, which is unsuitable in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(c) != CURLE_OK) return false;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return false;
  return has_form_action(body, fmt::format("/v1/{}/audio/transcriptions", token));
}

// Ends the child and records its exit; does nothing when there is none. The endpoint, backend and
// preference are left alone, so a caller that drops the server for good must reset them too.
void WhisperRuntime::stop_child() {
  if (!child_) return;
  // Moved out first, so the runtime no longer refers to the child whatever the termination
  // returns.
  core::process::Child child = std::move(*child_);
  child_.reset();
  const pid_t pid = child.pid();
  json fields = table_copy_or_pid(pid);
  fields["cleanup_requested"] = true;
  fields["reason_code"] = "stop";
  runtime_journal::record("runtime_logs", "runtime_stop_requested", std::move(fields));
  std::optional<core::process::ExitStatus> status = child.status();
  // A child that already ended keeps its real status. Otherwise it is terminated with no grace
  // period, and if that fails the status stays empty and the exit is recorded as unknown.
  if (!status) {
    auto ended = child.terminate(std::chrono::nanoseconds(0));
    if (ended) status = *ended;
  }
  record_child_exit(*host_, pid, status, "stop");
}

// Starts one backend, with up to three attempts on fresh ports, and returns the endpoint once it
// is healthy. Expects `mu_` to be held for the whole start. It sets `child_` but not the endpoint
// or backend fields, which the caller records on success. Only a port conflict leads to another
// attempt.
core::Result<std::string> WhisperRuntime::start_whisper_server(const RuntimeExecutable& executable,
                                                               const fs::path& model_path, InferenceBackend backend,
                                                               const json& caller_fields,
                                                               const YieldCheck& yield_check) {
  const core::Clock& clock = host_->clock();
  json base = caller_fields.is_object() ? caller_fields : json::object();
  base["runtime"] = "whisper";
  base["backend"] = backend_name(backend);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (yield_check) TRY(yield_check());
    auto reserved = reserve_loopback_port();
    if (!reserved) return core::fail(std::string(kCouldNotStart));
    // Holds the port while the launch is prepared and closes it on every early return.
    core::fs::UniqueFd listener(reserved->first);
    const uint16_t port = reserved->second;
    // A new token for each attempt lets the health check tell this child's page from that of any
    // other server.
    const std::string token = core::new_uuid_v4();
    const std::string endpoint = fmt::format("http://127.0.0.1:{}/v1/{}", port, token);

    json fields = base;
    fields["runtime_port"] = port;
    fields["port_retry"] = attempt;
    fields["call_id"] = core::new_uuid_v4();
    auto span = pipeline::StageSpan::begin("model_runtime", fields, clock);
    // Added after the span has begun, so the events written from `fields` can be tied to it.
    fields["parent_span_id"] = span.span_id();

    // Lives outside the lambda because the verdict is read after the attempt has failed.
    std::optional<core::OneShot<bool>> bind_verdict;
    // A lambda, so that each return inside it passes through the common code below that ends the
    // span and journals the outcome.
    auto attempt_result = [&]() -> core::Result<std::string> {
      core::process::SpawnOptions spawn;
      spawn.program = executable.path;
      spawn.args = {"--host", "127.0.0.1", "--port", std::to_string(port), "--request-path", "/v1",
                    "--inference-path", fmt::format("/{}/audio/transcriptions", token), "--model",
                    core::unicode::sanitize_utf8(model_path.string()), "--threads",
                    std::to_string(speech_server_threads()), "--language", "auto"};
      // The backend is forced by exclusion: the processor run turns the GPU off, the CUDA run
      // disables Vulkan and the Vulkan run hides the CUDA devices. The platform default adds
      // nothing and leaves the choice to the server.
      if (backend == InferenceBackend::Cpu) spawn.args.push_back("--no-gpu");
      if (backend == InferenceBackend::Cuda) spawn.env.push_back("GGML_DISABLE_VULKAN=1");
      if (backend == InferenceBackend::Vulkan) spawn.env.push_back("CUDA_VISIBLE_DEVICES=-1");
      spawn.stdin_mode = core::process::Stdio::Null;
      spawn.stdout_mode = core::process::Stdio::Pipe;
      spawn.stderr_mode = core::process::Stdio::Pipe;

      auto root = host_->model_storage_root();
      if (!root) return std::unexpected(root.error());
      const fs::path log_dir = *root / "local-ai";
      std::error_code ec;
      fs::create_directories(log_dir, ec);
      if (ec) return core::fail(ec.message());

      // Checked right before the spawn: what runs is the program where its package was installed.
      auto digest = verify_executable(executable);
      json requested = fields;
      // Two levels: a refused program has no result at all, an accepted one may still hold a null
      // digest. Both are journaled as null here, and the refusal follows below.
      requested["digest"] = digest ? *digest : json(nullptr);
      runtime_journal::record("runtime_logs", "runtime_spawn_requested", requested);
      // The server binds the port itself, so the reservation must be gone before the spawn. Should
      // another process take the port in between, the server reports a bind failure and the
      // attempt is repeated.
      listener.reset();
      if (!digest) {
        json failed = fields;
        failed["child_spawned"] = false;
        runtime_journal::record("runtime_logs", "runtime_spawn_failed", std::move(failed));
        return std::unexpected(digest.error());
      }
      auto child = core::process::Child::spawn(spawn);
      if (!child) {
        json failed = fields;
        failed["child_spawned"] = false;
        runtime_journal::record("runtime_logs", "runtime_spawn_failed", std::move(failed));
        std::string text = child.error().message;
        // Drops the error's first prefix: "spawn: no such file" becomes "no such file".
        const size_t colon = text.find(": ");
        return core::fail("Failed to start local AI runtime: " + (colon == std::string::npos ? text : text.substr(colon + 2)));
      }
      const pid_t pid = child->pid();
      // Done before the remaining setup, so the child is on record while it is still starting up.
      register_orphan_record(*host_, pid);
      fields["child_pid"] = pid;
      fields["child_spawned"] = true;
      json entry = fields;
      // The digest goes into the table entry only; stop and exit events get it from there, while
      // the events written from `fields` do without it.
      entry["digest"] = *digest;
      table_insert(pid, entry);
      runtime_journal::record("runtime_logs", "child_spawn", fields);

      auto [sender, receiver] = core::make_oneshot<bool>();
      bind_verdict.emplace(std::move(receiver));
      // The readers close their pipe themselves, so each gets its own duplicate, numbered 3 or
      // higher and closed on exec. If the duplication fails, that reader is not started.
      OutputReaderSetup out{::fcntl(child->stdout_fd(), F_DUPFD_CLOEXEC, 3), "stdout", fields, log_dir, std::nullopt};
      // Only standard error carries the sender. If its reader never runs, the sender is destroyed,
      // the channel closes and no conflict is reported.
      OutputReaderSetup err{::fcntl(child->stderr_fd(), F_DUPFD_CLOEXEC, 3), "stderr", fields, log_dir,
                            std::optional<core::OneShotSender<bool>>(std::move(sender))};
      if (out.pipe >= 0) start_output_reader(std::move(out));
      if (err.pipe >= 0) start_output_reader(std::move(err));
      log_event("local_runtime_started", "info", {{"provider", "local"}, {"phase", "startup"}});
      stop_child();  // nothing is left of an earlier child
      // From here on the runtime owns the child, and each failing path below has to stop or reset
      // it.
      child_.emplace(std::move(*child));

      // Monotonic time, so a change of the wall clock neither shortens nor extends the wait.
      const auto deadline = clock.mono_now() + kReadinessTimeout;
      for (;;) {
        if (clock.mono_now() >= deadline) {
          stop_child();
          return core::fail(fmt::format("{} did not become ready within {} seconds", kServerName,
                                        kReadinessTimeout.count()));
        }
        if (yield_check) {
          // Asked on every round, so a cancelled or yielding start ends without waiting for the
          // readiness limit.
          if (auto y = yield_check(); !y) {
            stop_child();
            return std::unexpected(y.error());
          }
        }
        // Looked at before the health probe, so a crash is reported with its exit status at once
        // and not as a timeout.
        auto exited = child_->wait(std::chrono::nanoseconds(0));
        if (exited && exited->has_value()) {
          const core::process::ExitStatus status = **exited;
          // The process is already gone, so its exit is recorded directly with the reason
          // "failed"; `stop_child` would journal a stop request that nobody made.
          record_child_exit(*host_, pid, status, "failed");
          child_.reset();
          return core::fail(fmt::format("{} exited during startup with status {}", kServerName, exit_status_text(status)));
        }
        if (endpoint_is_healthy(endpoint)) return endpoint;
        clock.sleep_for(kReadinessPoll);
      }
    }();

    std::move(span).end_with_result(attempt_result);
    fields["ownership_verified"] = attempt_result.has_value();
    if (child_) fields["child_pid"] = child_->pid();
    if (attempt_result) {
      fields["reason_code"] = "ready";
      fields["outcome"] = "success";
      runtime_journal::record("runtime_logs", "runtime_ready", fields);
      log_event("whisper_ready", "info", {{"backend", gpu_backend_label(backend)}, {"provider", "local"}});
      return attempt_result;
    }
    // Most failing paths have stopped the child already, and this is then a no-op. With the child
    // gone its pipe ends close, which lets the reader finish and give its verdict.
    stop_child();
    bool bind_failed = false;
    if (bind_verdict) {
      // A reader that has not answered after half a second, or a closed channel, counts as no port
      // conflict. This wait uses the real clock, not the host's.
      auto verdict = bind_verdict->wait(std::chrono::milliseconds(500), core::real_clock());
      bind_failed = verdict && *verdict;
    }
    auto [outcome, reason] = recording::classify_failure_reason(attempt_result.error().message);
    fields["outcome"] = outcome;
    // The server's own report of a conflict outranks the reason derived from the error text, which
    // would only tell of an early exit or a timeout.
    fields["reason_code"] = bind_failed ? "bind_failed" : reason;
    runtime_journal::record("runtime_logs", "runtime_start_failed", fields);
    // Asked before a retry and before the error is returned, so a caller that was told to yield
    // gets that reason and not the startup failure.
    if (yield_check) TRY(yield_check());
    // Attempts 0 and 1 may be followed by another; the third returns its own error even after a
    // conflict.
    if (bind_failed && attempt < 2) continue;
    return attempt_result;
  }
  return core::fail(std::string(kCouldNotStart));
}

// Returns the running server when it still fits, else stops it and tries the backends in order
// until one becomes ready. Path, digest and preference are gathered before `mu_` is taken, so
// hashing a large model does not block other users of the runtime.
core::Result<std::string> WhisperRuntime::ensure_whisper_server(std::string_view model_id, json fields,
                                                                const YieldCheck& yield_check, bool is_live) {
  if (!fields.is_object()) fields = json::object();
  fields["model_id"] = model_id;
  const fs::path model_path = TRY(host_->whisper_model_path(model_id));
  // Cached by file identity: model files run to gigabytes and every reuse asks again.
  auto model_digest = transcript_timing::cached_file_sha256(model_path);
  fields["model_ref"] = model_digest ? json(*model_digest) : json(nullptr);
  const BackendPreference preference = host_->backend_preference();
  const uint8_t pref = static_cast<uint8_t>(preference);

  auto guard = TRY(mu_.lock());
  // Reuse needs the same model path, the same preference and a server that answers now. The costly
  // probe comes last.
  if (endpoint_ && model_path_ && *model_path_ == model_path && pref == started_preference_ &&
      endpoint_is_healthy(*endpoint_)) {
    // `child_` is set here, since a healthy endpoint implies a live child.
    log_child_bound(child_->pid(), fields);
    return *endpoint_;
  }
  // Must be read before the resets below. If Vulkan last served this model under this preference
  // and its server has died, Vulkan is passed to the ordering as the remembered backend.
  std::optional<InferenceBackend> sticky;
  if (active_backend_ != kNoBackend && pref == started_preference_ && model_path_ && *model_path_ == model_path)
    sticky = static_cast<InferenceBackend>(active_backend_);
  // The old server goes before the new one starts. With the endpoint cleared, a failed start
  // leaves nothing to reuse.
  stop_child();
  endpoint_.reset();
  active_backend_ = kNoBackend;
  started_preference_ = kNoBackend;

  auto resolved = TRY(host_->runtime_executable());
  if (!resolved) return core::fail(std::string(kAsrRuntimeNotInstalled));
  // Checked once up front, so a missing program is reported with its path; failures inside the
  // loop below all end in the general start error.
  struct stat st {};
  if (::stat(resolved->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return core::fail(fmt::format("Installed whisper-server not found: {}", resolved->path.string()));

  auto candidates = TRY(backend_candidates(preference));
  record_orderings::order_by_remembered_kind(
      candidates, sticky ? std::optional<uint8_t>(static_cast<uint8_t>(*sticky)) : std::nullopt,
      [](InferenceBackend b) { return static_cast<uint8_t>(b); });
  if (candidates.empty()) return core::fail(std::string(kCouldNotStart));
  for (InferenceBackend candidate : candidates) {
    if (yield_check) TRY(yield_check());
    // Work that is not live gives way to live sessions before every backend, even when the caller
    // passed no yield check.
    if (!is_live && host_->live_session_count() != 0) return core::fail(std::string(kYieldingStartup));
    auto started = start_whisper_server(*resolved, model_path, candidate, fields, yield_check);
    if (started) {
      // State is recorded only after success, so a failed candidate never shows up as the active
      // backend.
      endpoint_ = *started;
      active_backend_ = static_cast<uint8_t>(candidate);
      started_preference_ = pref;
      model_path_ = model_path;
      model_id_ = std::string(model_id);
      return *started;
    }
    // A start that was cancelled or had to yield ends the walk here; otherwise it would be logged
    // as a failure of the backend and the next one tried.
    if (yield_check) TRY(yield_check());
    log_event("whisper_startup_failed", "warn",
              {{"backend", gpu_backend_label(candidate)},
               {"reason_code", processing_progress::classify_error(started.error().message)},
               {"phase", "startup"}});
  }
  // The caller gets one general error; the reason of each backend is found in the journal.
  return core::fail(std::string(kCouldNotStart));
}

// Always replaces the running server, with exactly the given backend and no fallback to another.
// On failure the endpoint stays empty.
core::Result<std::string> WhisperRuntime::start_server(const fs::path& model_path, InferenceBackend backend, json fields,
                                                       const YieldCheck& yield_check) {
  auto guard = TRY(mu_.lock());
  stop_child();
  endpoint_.reset();
  active_backend_ = kNoBackend;
  started_preference_ = kNoBackend;
  auto resolved = TRY(host_->runtime_executable());
  if (!resolved) return core::fail(std::string(kAsrRuntimeNotInstalled));
  auto started = TRY(start_whisper_server(*resolved, model_path, backend, fields, yield_check));
  endpoint_ = started;
  active_backend_ = static_cast<uint8_t>(backend);
  started_preference_ = static_cast<uint8_t>(host_->backend_preference());
  model_path_ = model_path;
  return started;
}

// The guard moves into the returned object, so stopping, starting and recording happen under one
// lock and no other caller sees the state in between.
core::Result<WhisperRuntime::Restart> WhisperRuntime::lock_for_restart() {
  auto guard = TRY(mu_.lock());
  return Restart(*this, std::move(guard));
}

// Another backend may be tried only if the server was started under the automatic preference. With
// no server recorded, nothing forbids it.
bool WhisperRuntime::Restart::fallback_forbidden() const {
  const uint8_t started = runtime_->started_preference_;
  return started != kNoBackend && started != static_cast<uint8_t>(BackendPreference::Auto);
}

std::optional<InferenceBackend> WhisperRuntime::Restart::backend() const {
  if (runtime_->active_backend_ == kNoBackend) return std::nullopt;
  return static_cast<InferenceBackend>(runtime_->active_backend_);
}

// Also forgets the model path, so the next `ensure_whisper_server` has no remembered backend to
// prefer.
void WhisperRuntime::Restart::stop_and_forget() {
  runtime_->stop_child();
  runtime_->endpoint_.reset();
  runtime_->model_path_.reset();
  runtime_->active_backend_ = kNoBackend;
  runtime_->started_preference_ = kNoBackend;
}

// Relies on the lock already held. On success `record_started` must follow, or the new server runs
// without being offered as an endpoint.
core::Result<std::string> WhisperRuntime::Restart::start(const RuntimeExecutable& executable, const fs::path& model_path,
                                                         InferenceBackend backend, const json& fields,
                                                         const YieldCheck& yield_check) {
  return runtime_->start_whisper_server(executable, model_path, backend, fields, yield_check);
}

void WhisperRuntime::Restart::record_started(std::string_view endpoint, const fs::path& model_path,
                                             std::string_view model_id, InferenceBackend backend) {
  runtime_->endpoint_ = std::string(endpoint);
  runtime_->model_path_ = model_path;
  runtime_->model_id_ = std::string(model_id);
  runtime_->active_backend_ = static_cast<uint8_t>(backend);
  // Stored as automatic whatever the host prefers now, which keeps further fallback open. If the
  // host's preference is an explicit one, the next `ensure_whisper_server` finds a mismatch and
  // restarts.
  runtime_->started_preference_ = static_cast<uint8_t>(BackendPreference::Auto);
}

// The quick path compares the model id and checks that the child owns the port, without an HTTP
// probe. Anything else goes through the full check.
core::Result<std::string> WhisperRuntime::reuse_endpoint(std::string_view model_id, json fields,
                                                         const std::atomic<int32_t>* cancel) {
  {
    // The inner scope frees the lock, because `ensure_whisper_server` takes it again itself.
    auto guard = TRY(mu_.lock());
    if (endpoint_ && model_id_ && *model_id_ == model_id && child_owns_endpoint(*endpoint_)) return *endpoint_;
  }
  return ensure_whisper_server(model_id, std::move(fields), batch_yield_check(cancel), false);
}

// The returned check keeps plain pointers to the host and the cancel flag, so both must outlive
// it. Cancellation is tested first and wins when a live session is running as well.
YieldCheck WhisperRuntime::batch_yield_check(const std::atomic<int32_t>* cancel) {
  SpeechRuntimeHost* host = host_.get();
  return [host, cancel]() -> core::Status {
    if (cancel && cancel->load() != 0) return core::fail(std::string(kStartCancelled));
    if (host->live_session_count() != 0) return core::fail(std::string(kYieldingStartup));
    return {};
  };
}

// A lock that cannot be taken is answered with false.
bool WhisperRuntime::is_current_endpoint(std::string_view endpoint) {
  auto guard = mu_.lock();
  if (!guard) return false;
  return endpoint_ && *endpoint_ == endpoint && child_owns_endpoint(endpoint);
}

std::pair<bool, uint16_t> WhisperRuntime::current_endpoint_status() {
  // Does not wait: a start holds the lock until the server is ready or has failed, and a status
  // query must not hang that long. A busy runtime therefore reads as {false, 0}.
  auto guard = mu_.try_lock();
  if (!guard || !*guard) return {false, 0};
  if (!endpoint_) return {false, 0};
  const uint16_t port = endpoint_port(*endpoint_).value_or(0);
  bool owned = false;
  // Uses the status known so far and does not poll the child. The port is returned even when
  // ownership is not confirmed.
  if (child_ && !child_->status() && port != 0) owned = ql_owns_loopback_listener(child_->pid(), port) == 1;
  return {owned, port};
}

// Does nothing when the lock cannot be taken, so a poisoned runtime keeps its child until the
// destructor clears the poison.
void WhisperRuntime::clear_runtime_state() {
  auto guard = mu_.lock();
  if (!guard) return;
  stop_child();
  endpoint_.reset();
  model_path_.reset();
  active_backend_ = kNoBackend;
  started_preference_ = kNoBackend;
}

// True only for a CUDA or Vulkan server started under the automatic preference. A processor or
// platform-default server has no fallback, nor does an explicitly chosen backend.
bool WhisperRuntime::fallback_available() {
  auto guard = mu_.lock();
  if (!guard) return false;
  return started_preference_ == static_cast<uint8_t>(BackendPreference::Auto) &&
         (active_backend_ == static_cast<uint8_t>(InferenceBackend::Cuda) ||
          active_backend_ == static_cast<uint8_t>(InferenceBackend::Vulkan));
}

std::optional<std::string> WhisperRuntime::model_id() {
  auto guard = mu_.lock();
  if (!guard) return std::nullopt;
  return model_id_;
}

std::optional<InferenceBackend> WhisperRuntime::active_backend() {
  auto guard = mu_.lock();
  if (!guard || active_backend_ == kNoBackend) return std::nullopt;
  return static_cast<InferenceBackend>(active_backend_);
}

// Waits for the lock but does not poll the child, so the pid may belong to a server that has just
// ended.
std::optional<pid_t> WhisperRuntime::child_pid() {
  auto guard = mu_.lock();
  if (!guard || !child_) return std::nullopt;
  return child_->pid();
}

}  // namespace local_ai_runtime

/*
 * Starts a llama-server child and hands it back only once it has answered for itself. start_server
 * settles the model and the program, then walks the backend candidates: an attempt builds
 * arguments and environment, spawns through the host's registry, wraps the child in a
 * LocalRuntimeServer and polls it until it is ready, fails or runs out of time. The wrapping comes
 * before the polling, so leaving an attempt without success stops the child through the
 * destructor. After the start, ensure_server_alive and endpoint_guard repeat the ownership check
 * used while polling. That check locks the child's mutex, so its callers must not hold it.
 */
#include "ask_ai_runtime/server_start.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "ask_ai_runtime/stderr_summary.h"
#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "local_ai_runtime/loopback_owner.h"
#include "local_ai_runtime/speech_runtime.h"
#include "processing_progress/error_class.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/stage_span.h"

namespace ask_ai_runtime {

using nlohmann::json;
namespace fs = std::filesystem;
using std::chrono::duration_cast;
using std::chrono::seconds;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(100);
// Elapsed time is cut to whole seconds before the comparison: 179.9 s counts as 179 and passes,
// 180.0 s ends the start.
constexpr int64_t kStartBudgetSeconds = 179;   // more than this many whole seconds ends the start
// Counted from the spawn of the current child, in the same way: an attempt ends at 120 s.
constexpr int64_t kAttemptBudgetSeconds = 119;

// libcurl may call this several times for one body, so it appends. Returning any other count than
// the bytes offered would make the transfer fail.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One loopback GET with the server's key: no proxy, no redirects, 1 s to connect, 2 s in all.
std::optional<HttpAnswer> loopback_get(const std::string& url, const std::string& key) {
  // The handle is freed on every return path; the header list is not covered by it and is freed by
  // hand below.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::nullopt;
  CURL* c = curl.get();
  HttpAnswer answer;
  const std::string auth = "Authorization: Bearer " + key;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  // Every host bypasses the proxy, so proxy variables in the environment cannot divert a request
  // that carries the key.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  // Keeps libcurl from using signals for its timeouts, which matters in a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(c);
  // libcurl does not copy the header list, so it may be freed only after the transfer has ended.
  curl_slist_free_all(headers);
  // Only a transport failure gives nothing. An HTTP error such as 503 is still an answer, and
  // callers must test the status themselves.
  if (rc != CURLE_OK) return std::nullopt;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

// Looks in the nested settings first, then at the top level. A value that is not a non-negative
// integer is passed over, so a nested -1 still lets a top-level 4096 count.
std::optional<uint64_t> reported_context(const json& props) {
  for (const char* pointer : {"/default_generation_settings/n_ctx", "/n_ctx"}) {
    const json::json_pointer p(pointer);
    if (!props.contains(p)) continue;
    const json& v = props.at(p);
    if (v.is_number_unsigned()) return v.get<uint64_t>();
    if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  }
  return std::nullopt;
}

// Whether the server at `base` lists `nonce` among the aliases of a served model.
bool local_server_lists_alias(const std::string& base, const std::string& key, const std::string& nonce) {
  auto answer = loopback_get(base + "/v1/models", key);
  if (!answer || answer->status < 200 || answer->status > 299) return false;
  // With exceptions off, malformed JSON becomes a discarded value, which the object test on the
  // next line rejects.
  const json body = json::parse(answer->body, nullptr, false);
  if (!body.is_object() || !body.contains("data") || !body["data"].is_array()) return false;
  for (const auto& model : body["data"]) {
    if (!model.is_object() || !model.contains("aliases") || !model["aliases"].is_array()) continue;
    for (const auto& alias : model["aliases"])
      if (alias.is_string() && alias.get<std::string>() == nonce) return true;
  }
  return false;
}

// True only when the child is known to be running and the listener on the port is its own. An
// error from either check counts as no.
bool owns_listener(RuntimeChild& child, uint16_t port) {
  // The exit check and the listener check share one lock, so both speak of the same state of the
  // child.
  std::lock_guard lock(child.mu);
  auto exited = child_has_exited(child);
  if (!exited || *exited) return false;
  return ql_owns_loopback_listener(child.pid, port) == 1;
}

int64_t whole_seconds_since(const core::Clock& clock, core::Clock::MonoTime since) {
  return duration_cast<seconds>(clock.mono_now() - since).count();
}

// What a failed attempt leaves behind for the later fallback record; port retries add an entry
// too.
struct StartupAttempt {
  std::string label;
  RuntimeErrorClass error_class = RuntimeErrorClass::Other;
  bool timed_out = false;
};

// The application's environment without the server's own argument variables, which would
// override the arguments it is started with, and with the access key under the name it reads.
std::vector<std::string> child_environment(const std::string& key) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An entry without "=" is taken whole as a name, since substr accepts npos as its length.
    const std::string_view name = text.substr(0, text.find('='));
    // An inherited access key is dropped as well, so the entry added at the end is the only one
    // under that name.
    if (core::unicode::sanitize_utf8(name).starts_with("LLAMA_ARG_") || name == kApiKeyVariable) continue;
    env.emplace_back(text);
  }
  env.push_back(fmt::format("{}={}", kApiKeyVariable, key));
  return env;
}

}  // namespace

// The registry is kept by pointer and used again in the destructor, so it must outlive the server.
LocalRuntimeServer::LocalRuntimeServer(RuntimeChildRegistry& registry, RuntimeChildPtr child, uint16_t port,
                                       std::string access_key, json runtime_fields, uint64_t context_tokens)
    : registry_(&registry),
      child_(std::move(child)),
      port_(port),
      base_address_(fmt::format("http://127.0.0.1:{}", port)),
      access_key_(std::move(access_key)),
      runtime_fields_(std::move(runtime_fields)),
      context_tokens_(context_tokens) {}

LocalRuntimeServer::LocalRuntimeServer(LocalRuntimeServer&& other) noexcept
    : registry_(other.registry_),
      child_(std::move(other.child_)),
      port_(other.port_),
      base_address_(std::move(other.base_address_)),
      access_key_(std::move(other.access_key_)),
      runtime_fields_(std::move(other.runtime_fields_)),
      context_tokens_(other.context_tokens_) {
  // The source must be left without a child, or its destructor would stop the server that was just
  // handed over.
  other.child_.reset();
}

LocalRuntimeServer::~LocalRuntimeServer() {
  // A moved-from server holds no child, so only the last holder stops the process.
  if (child_) registry_->stop_server(*child_);
}

// The answer holds for the moment of the call only; the child may exit right after, so callers ask
// again before each use.
core::Result<std::string> ensure_server_alive(const LocalRuntimeServer& server) {
  if (!server.child() || !owns_listener(*server.child(), server.port())) return core::fail(std::string(kCouldNotStart));
  return server.base_address();
}

core::Result<std::string> openai_base_url(const LocalRuntimeServer& server) {
  return TRY(ensure_server_alive(server)) + "/v1";
}

std::function<bool(std::string_view)> endpoint_guard(const LocalRuntimeServer& server,
                                                     std::shared_ptr<std::atomic<bool>> lost) {
  // Captures copies of the address, child and port instead of the server, so the predicate stays
  // usable after the server object is moved or destroyed.
  return [v1 = server.base_address() + "/v1", child = server.child(), port = server.port(),
          lost = std::move(lost)](std::string_view address) {
    const bool ok = address == v1 && child && owns_listener(*child, port);
    if (!ok && lost) lost->store(true);
    return ok;
  };
}

// Cancellation and shutdown are tested first, so they win when a live session is also running. A
// null flag means that the caller cannot cancel.
core::Status check_startup_interrupted(StartHost& host, const core::CancelFlag* cancel, bool yield_to_live) {
  if ((cancel && cancel->cancelled()) || host.registry().is_shutting_down()) return core::fail(std::string(kCancelled));
  if (yield_to_live && host.live_session_count() != 0) return core::fail(std::string(kYieldingToLive));
  return {};
}

std::string backend_label(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Only this comparison uses the lowered copy; other names reach the parser as they were given.
  if (lowered == "platform-default") return "platform-default";
  return std::string(processing_progress::parse_gpu_backend(name));
}

// An embedding model always gets its own size. For an answer model the smallest limit wins, after
// the request is raised to at least 512: with a model limit of 32768 and a capacity of 16384, a
// request of 8192 gives 8192, 100 gives 512 and kNoContextBound gives 16384.
uint64_t attempt_context(const ServedModel& model, const BackendCandidate& candidate, uint64_t requested) {
  if (!model.answer_role()) return model.context_tokens;
  return std::min({model.context_tokens, candidate.context_capacity, std::max<uint64_t>(requested, 512)});
}

// Builds the list in a fixed order: common flags, projector choice, the candidate's extras, then
// the flags of the model's role. The alias carries both the model id and the nonce that the
// identity check later looks for.
std::vector<std::string> server_arguments(const ServedModel& model, const BackendCandidate& candidate,
                                          const AttemptArguments& a) {
  const std::string ctx = std::to_string(a.context);
  std::vector<std::string> args = {"--offline", "--no-webui", "--no-webui-mcp-proxy", "--no-slots", "--host",
                                   "127.0.0.1", "--port", std::to_string(a.port)};
  // The access key goes through the environment (kApiKeyVariable), not here.
  args.insert(args.end(), {"--model", core::unicode::sanitize_utf8(a.weights_path.string()), "--alias",
                           model.id + "," + a.alias_nonce, "--ctx-size", ctx, "--parallel", "1", "--flash-attn",
                           "auto", "--batch-size", std::to_string(model.batch_size), "--ubatch-size",
                           std::to_string(model.ubatch_size)});
  if (a.projector) {
    args.push_back("--mmproj");
    args.push_back(core::unicode::sanitize_utf8(a.projector->string()));
  } else {
    args.push_back("--no-mmproj");
  }
  if (!model.answer_role() && a.experimental) args.insert(args.end(), {"--no-cache-prompt", "--cache-ram", "0"});
  args.insert(args.end(), candidate.extra_arguments.begin(), candidate.extra_arguments.end());
  if (model.answer_role()) {
    if (model.chat_template) args.push_back("--jinja");
    if (model.reasoning) {
      args.push_back("--reasoning");
      args.push_back(*model.reasoning);
    }
    args.insert(args.end(), {"--fit", "on", "--fit-target", "1024", "--fit-ctx", ctx, "--cache-type-k", "q8_0",
                             "--cache-type-v", "q8_0"});
  } else {
    // The pooling value is present here, because a model without one has the answer role.
    args.insert(args.end(), {"--embedding", "--pooling", *model.pooling});
  }
  return args;
}

core::Result<LocalRuntimeServer> start_server(StartHost& host, std::string_view model_id,
                                              const core::SharedCancelFlag& cancel_flag, uint64_t requested_context,
                                              bool yield_to_live, bool multimodal, std::optional<json> trace_fields) {
  const core::CancelFlag* cancel = cancel_flag.get();
  const core::Clock& clock = host.clock();
  auto check = [&]() { return check_startup_interrupted(host, cancel, yield_to_live); };

  // 1. Preparation.
  if (auto is_answer = host.catalog_entry_is_answer_model(model_id); is_answer && *is_answer)
    TRY(host.answer_model_capability_gate(model_id, "model_runtime"));
  // The clock starts after the capability gate, but resolving the model and verifying files count
  // against the start budget.
  const core::Clock::MonoTime started = clock.mono_now();
  TRY(check());
  const ServedModel model = TRY(host.resolve_installed_model(model_id, check));
  // Resolving can take long, so an interruption is looked for again before going on.
  TRY(check());
  if (model.backend != "llama-server") return core::fail(std::string(kUnsupportedBackend));
  // One embedding model needs the experimental runtime even without multimodal use. This choice
  // also decides the reported version and whether the build identity is checked.
  const bool experimental = multimodal || model_id == "embeddinggemma-2";
  fs::path executable;
  std::optional<Projector> projector;
  if (experimental) {
    executable = TRY(host.experimental_runtime_executable(check));
    if (multimodal) projector = TRY(host.verify_projector(model_id, check));
  } else {
    auto installed = TRY(host.llm_runtime_executable());
    // A missing installation is a valid empty result, distinct from a failed lookup, and gets its
    // own message.
    if (!installed) return core::fail(std::string(kLlmRuntimeNotInstalled));
    executable = *installed;
  }
  const std::string package_version = TRY(host.llm_package_version());
  const std::string runtime_version = experimental ? std::string(kPinnedBuild) : package_version;

  // The caller's trace fields are the base and the keys set below overwrite equal ones. Anything
  // but an object is ignored.
  json start_fields = trace_fields && trace_fields->is_object() ? *trace_fields : json::object();
  start_fields["model_id"] = model_id;
  start_fields["runtime"] = "llama-server";
  start_fields["model_ref"] = model.sha256;
  const auto digest = host.executable_digest(executable);
  // A digest that cannot be had is recorded as null and does not stop the start.
  start_fields["digest"] = digest ? json(*digest) : json(nullptr);
  start_fields["runtime_ref"] = core::sha256_hex(runtime_version);
  start_fields["metadata_only"] = true;
  runtime_journal::record("runtime_logs", "runtime_resources_verified", start_fields);

  const std::vector<BackendCandidate> candidates = TRY(host.backend_candidates(cancel));

  // State across attempts: index names the candidate and port_retry counts the extra tries it has
  // had because of port conflicts.
  std::vector<StartupAttempt> attempts;
  size_t index = 0;
  int port_retry = 0;
  for (;;) {
    if (auto interrupted = check(); !interrupted) return std::unexpected(interrupted.error());
    // An empty candidate list ends here too, on the first pass.
    if (index >= candidates.size() || whole_seconds_since(clock, started) > kStartBudgetSeconds)
      return core::fail(std::string(kCouldNotStart));
    const BackendCandidate& candidate = candidates[index];
    const std::string label = backend_label(candidate.name);

    // 3. One attempt.
    auto reserved = local_ai_runtime::reserve_loopback_port();
    if (!reserved) return core::fail(std::string(kCouldNotStart));
    // Holds the reserved port while the command is prepared; it is let go just before the spawn.
    core::fs::UniqueFd listener(reserved->first);
    const uint16_t port = reserved->second;
    const uint64_t context = attempt_context(model, candidate, requested_context);
    // The key and nonce are new for each attempt, so a server left from an earlier one cannot pass
    // for this child.
    const std::string key = core::new_uuid_v4();
    const std::string nonce = "ql-" + core::new_uuid_v4();

    core::process::SpawnOptions command;
    command.program = executable;
    command.args = server_arguments(model, candidate,
                                    AttemptArguments{port, model.weights_path, nonce, context,
                                                     projector ? std::optional<fs::path>(projector->path) : std::nullopt,
                                                     experimental});
    command.env = child_environment(key);
    command.stdin_mode = core::process::Stdio::Null;
    command.stdout_mode = core::process::Stdio::Null;
    // Standard error is piped because a failed attempt is classified from it.
    command.stderr_mode = core::process::Stdio::Pipe;

    // A fresh copy per attempt keeps one attempt's port, label and call id out of the next one's
    // records.
    json fields = start_fields;
    fields["runtime_port"] = port;
    fields["port_retry"] = port_retry;
    fields["call_id"] = core::new_uuid_v4();
    fields["backend"] = label;
    auto span = pipeline::StageSpan::begin("model_runtime", fields, clock);
    // Added after the span has begun, so later journal records point to the span while the span's
    // own fields lack it.
    fields["parent_span_id"] = span.span_id();

    // The child has to bind the port itself, so the reservation must end first. Another process
    // may take the port in between; the retry on a port conflict covers that.
    listener.reset();
    auto spawned = host.registry().spawn_registered_child(command, cancel, fields);
    if (!spawned) {
      std::move(span).end_with_failure_message(spawned.error().message);
      // The spawn may have failed because of a cancellation, which must end the start instead of
      // moving on to the next backend.
      TRY(check());
      attempts.push_back(StartupAttempt{label, RuntimeErrorClass::Other, false});
      // A failed spawn says nothing about the port, so the next candidate is tried without a port
      // retry.
      ++index;
      port_retry = 0;
      continue;
    }
    const core::Clock::MonoTime spawned_at = clock.mono_now();

    // The requested context recorded here is the bounded size of this attempt, not the caller's
    // raw figure.
    json runtime_fields = {
        {"model", model.id},
        {"model_revision", model.revision},
        {"model_sha256", model.sha256},
        {"backend", candidate.name},
        {"embedding", !model.answer_role()},
        {"inference_spec", model.inference_json},
        {"embedding_spec", model.embedding_spec_json},
        {"runtime_package_version", runtime_version},
        {"multimodal", multimodal},
        {"projector_sha256", projector ? json(projector->sha256) : json(nullptr)},
        {"requested_context_tokens", context},
    };
    std::optional<LocalRuntimeServer> server;
    // From here on the child has an owner, so each early return below stops it.
    server.emplace(host.registry(), *spawned, port, key, std::move(runtime_fields), context);
    std::optional<StderrReader> reader;
    {
      std::lock_guard lock((*spawned)->mu);
      const int fd = (*spawned)->process ? (*spawned)->process->stderr_fd() : -1;
      // The reader gets a duplicate, so its descriptor does not depend on the child's process
      // object. If there is none to duplicate, the attempt goes on without a reader.
      const int dup = fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : -1;
      if (dup >= 0) reader = spawn_stderr_reader(dup);
    }

    // 5. Readiness and identity.
    std::optional<std::string> failure;
    std::optional<core::process::ExitStatus> exit_status;
    bool timed_out = false;
    // Leaves in three ways: a return on interruption or a failed exit check, a break with failure
    // set, or a break with failure empty, which means ready.
    for (;;) {
      if (auto interrupted = check(); !interrupted) {
        std::move(span).end_with_failure_message(interrupted.error().message);
        return std::unexpected(interrupted.error());
      }
      {
        RuntimeChild& child = **spawned;
        std::lock_guard lock(child.mu);
        auto exited = child_has_exited(child);
        // Not being able to tell whether the child runs ends the whole start, not just this
        // attempt.
        if (!exited) {
          std::move(span).end_with_failure_message(exited.error().message);
          return std::unexpected(exited.error());
        }
        if (*exited) {
          exit_status = child.exit;
          failure = fmt::format("local runtime exited during startup ({})",
                                child.exit ? local_ai_runtime::exit_status_text(*child.exit) : "unknown");
          break;
        }
      }
      // Whichever budget runs out first ends the attempt: a child spawned 100 s into the start
      // gets about 80 s, not 120.
      if (whole_seconds_since(clock, spawned_at) > kAttemptBudgetSeconds ||
          whole_seconds_since(clock, started) > kStartBudgetSeconds) {
        failure = std::string(kStartupTimedOut);
        timed_out = true;
        break;
      }
      // The key is sent only after the child is seen to hold the port, so it does not go to
      // another process listening there. Until then the loop just polls again.
      if (ensure_server_alive(*server)) {
        if (auto props = loopback_get(server->base_address() + "/props", key);
            props && props->status >= 200 && props->status <= 299) {
          const json body = json::parse(props->body, nullptr, false);
          const auto reported = body.is_discarded() ? std::nullopt : reported_context(body);
          // An answer without a usable context size counts as not ready yet, not as a failure.
          if (reported && *reported != 0) {
            // Takes the smaller of the two sizes: with 8192 asked for, a report of 4096 gives 4096
            // and a report of 32768 gives 8192.
            const uint64_t effective = std::min(*reported, context);
            server->set_context_tokens(effective);
            json& rf = server->runtime_fields();
            rf["context_tokens"] = effective;
            rf["runtime_reported_context_tokens"] = *reported;
            const json build = body.is_object() && body.contains("build_info") ? body["build_info"] : json(nullptr);
            // The pinned build only has to occur somewhere in the reported text. A mismatch fails
            // the attempt at once, since polling again would not change it.
            if (experimental &&
                !(build.is_string() && build.get<std::string>().find(kPinnedBuild) != std::string::npos)) {
              failure = std::string(kBuildIdentityMismatch);
              break;
            }
            rf["runtime_build_info"] = build;
            json reported_model = nullptr;
            if (body.is_object() && body.contains("model_path") && body["model_path"].is_string()) {
              // Only the file name is kept, which leaves the local directory out of the fields.
              const std::string name = fs::path(body["model_path"].get<std::string>()).filename().string();
              if (!name.empty()) reported_model = name;
            }
            rf["runtime_reported_model"] = reported_model;
            // This is asked once: a failed request counts as a mismatch, just like a missing
            // nonce.
            if (!local_server_lists_alias(server->base_address(), key, nonce)) {
              failure = std::string(kIdentityMismatch);
              break;
            }
            break;  // ready
          }
        }
      }
      clock.sleep_for(kPollInterval);
    }

    if (!failure) {
      // 7. Success.
      reader.reset();
      std::move(span).succeed(json::object());
      fields["child_pid"] = server->pid();
      fields["ownership_verified"] = true;
      fields["outcome"] = "success";
      fields["reason_code"] = "ready";
      // Records a fallback when the CPU backend succeeds right after a failure under another
      // label, for example "platform-default" failing and "cpu" becoming ready. The cause comes
      // from the last failed attempt only.
      if (label == "cpu" && !attempts.empty() && attempts.back().label != label) {
        json fallback = fields;
        fallback["failed_backend"] = attempts.back().label;
        fallback["reason_code"] = error_class_name(static_cast<uint8_t>(attempts.back().error_class));
        if (attempts.back().timed_out) fallback["timed_out"] = true;
        runtime_journal::record("runtime_logs", "runtime_backend_fallback", std::move(fallback));
      }
      host.registry().mark_ready(server->child(), port);
      runtime_journal::record("runtime_logs", "runtime_ready", fields);
      // Moving empties the local server, so its destructor at the end of the scope does not stop
      // the child now owned by the caller.
      return std::move(*server);
    }

    // 6. Failed attempt.
    const StderrSummary summary = collect_stderr_summary(reader ? &*reader : nullptr, exit_status.has_value());
    reader.reset();
    auto [outcome, reason] = recording::classify_failure_reason(*failure);
    json span_fields = {{"reason_code", reason},
                        {"error_class", error_class_name(static_cast<uint8_t>(summary.error_class))}};
    json failed = fields;
    // A child ended by a signal is recorded by the signal alone; the exit code is used only when
    // there was no signal.
    if (exit_status) {
      if (exit_status->signal) {
        span_fields["signal"] = *exit_status->signal;
        failed["signal"] = *exit_status->signal;
      } else if (exit_status->code) {
        span_fields["exit_code"] = *exit_status->code;
        failed["exit_code"] = *exit_status->code;
      }
    }
    std::move(span).end_with_outcome(outcome, std::move(span_fields));
    failed["outcome"] = "failed";
    // A port conflict takes precedence over the error class, in line with the retry decision
    // below.
    failed["reason_code"] =
        summary.port_conflict ? std::string("bind_failed") : std::string(error_class_name(static_cast<uint8_t>(summary.error_class)));
    failed["elapsed_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono_now() - spawned_at).count();
    failed["stderr_lines_seen"] = summary.lines_seen;
    failed["truncated"] = summary.truncated;
    failed["timed_out"] = timed_out;
    failed["ownership_verified"] = false;
    failed["child_exited"] = exit_status.has_value();
    runtime_journal::record("runtime_logs", "runtime_start_failed", std::move(failed));
    attempts.push_back(StartupAttempt{label, summary.error_class, timed_out});
    // Stops this child before the next attempt starts, so two servers do not hold the model at the
    // same time.
    server.reset();
    // A port conflict repeats the same candidate on a new port at most twice, so a candidate gets
    // up to three tries (port_retry 0, 1, 2). Any other failure moves on at once, and the count
    // starts again at zero.
    if (summary.port_conflict && port_retry < 2) {
      ++port_retry;
    } else {
      port_retry = 0;
      ++index;
    }
  }
}

}  // namespace ask_ai_runtime

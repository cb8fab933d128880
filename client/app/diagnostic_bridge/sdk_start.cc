/*
 * Opens the diagnostic SDK, publishes it in a slot and routes events to it. Starting gathers
 * device, build, crash and consent facts into options, opens the SDK and fills the slot; for the
 * process-wide slot the SDK is then also handed to the start-up buffer. record_sdk_event sends
 * "runtime" events to that buffer and others straight to the slot's SDK, so those others are lost
 * while the slot is empty. The evaluation start is stricter: it demands a dedicated fresh
 * directory and an SDK that reports itself local-only. The executable's hash follows later from a
 * detached thread.
 */
#include "diagnostic_bridge/sdk_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/digest.h"
#include "core/fs.h"
#include "core/paths.h"
#include "core/time.h"
#include "core/unicode.h"
#include "crash_metadata/build_identity.h"
#include "crash_metadata/source_revision.h"
#include "diagnostic_bridge/report_consent.h"
#include "diagnostic_bridge/report_plan.h"
#include "diagnostic_sdk/local_zip_sink.h"
#include "diagnostic_startup/startup_buffer.h"
#include "runtime_journal/journal.h"

namespace diagnostic_bridge {
namespace {

namespace fs = std::filesystem;
using core::json::Value;

constexpr const char* kEvaluationDirName = "vesperlyn-evaluation-data";
constexpr const char* kNotIsolated = "Expected an isolated evaluation diagnostic directory";
constexpr const char* kNotExclusive = "Evaluation requires an exclusive local-only diagnostic SDK";
constexpr const char* kNotFresh = "Expected a fresh evaluation diagnostic directory";
constexpr const char* kNotLocalOnly = "Evaluation diagnostic SDK local-only initialization failed";

std::string machine() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.machine) : core::paths::platform_arch();
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// Drops control characters (U+0000-001F, U+007F-009F) and keeps the first `limit` characters.
std::string clean(std::string_view text, size_t limit) {
  // Scrubbing comes before the cut, so `limit` counts characters of the scrubbed text.
  const std::string scrubbed = diagnostic_sdk::model::scrub_text(text);
  std::string out;
  size_t chars = 0;
  for (size_t i = 0; i < scrubbed.size() && chars < limit;) {
    const auto c = static_cast<unsigned char>(scrubbed[i]);
    // The lead byte gives the length, so a character is kept or dropped whole: C3 A9 counts as one
    // character, while C2 85 (U+0085) is dropped as a control character. A byte that cannot lead
    // counts as one, and a sequence cut off by the end is shortened to what is there.
    size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + len > scrubbed.size()) len = scrubbed.size() - i;
    const bool c0 = len == 1 && (c < 0x20 || c == 0x7f);
    const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(scrubbed[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(scrubbed[i + 1]) <= 0x9f;
    if (!c0 && !c1) {
      out.append(scrubbed, i, len);
      ++chars;
    }
    i += len;
  }
  return out;
}

// A value that is not valid UTF-8 counts as unset, so the next source is asked.
std::optional<std::string> env_of(const StartOptions& o, const char* name) {
  if (!o.env) return core::unicode::text_env(name);
  auto v = o.env(name);
  if (v && !core::unicode::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

// An override counts only when it holds more than white space, and is then taken as given.
std::optional<std::string> override_of(const StartOptions& o, const char* name) {
  auto v = env_of(o, name);
  if (!v || trim(*v).empty()) return std::nullopt;
  return v;
}

// Only the first line counts: if it is blank the answer is nothing, whatever follows.
std::optional<std::string> first_line_file(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto t = trim(line);
  return t.empty() ? std::nullopt : std::optional<std::string>(t);
}

// The first VERSION_ID line decides. VERSION_ID="24.04" loses its 11-character key and then the
// matching quotes, leaving 24.04; an empty value gives nothing.
std::optional<std::string> os_release_version(const fs::path& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = trim(line.substr(11));
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  }
  return std::nullopt;
}

Value not_initialized() {
  return Value{{"initialized", false}, {"auto_report", false}, {"credentials", "unavailable"},
               {"note", "diagnostic SDK not initialized"}};
}

// Hands the start-up buffer's "runtime" events to the SDK.
class BufferSink final : public diagnostic_startup::SdkSink {
 public:
  explicit BufferSink(std::shared_ptr<diagnostic_sdk::Sdk> sdk) : sdk_(std::move(sdk)) {}
  void record_event(diagnostic_startup::EventInput e, std::optional<diagnostic_startup::ReportPlan> plan) override {
    sdk_->record_event(std::move(e), std::move(plan));
  }
  void add_dropped(uint64_t events, uint64_t reports) override { sdk_->add_dropped(events, reports); }

 private:
  std::shared_ptr<diagnostic_sdk::Sdk> sdk_;
};

}  // namespace

// The sink shares ownership, so the SDK object stays alive for whoever holds the sink, even after
// the slot has let go of it.
std::shared_ptr<diagnostic_startup::SdkSink> startup_sink(std::shared_ptr<diagnostic_sdk::Sdk> sdk) {
  return std::make_shared<BufferSink>(std::move(sdk));
}

namespace {

// Hashing reads the whole executable, so it runs apart from the start. The thread holds its own
// reference, which keeps the SDK alive until the digest is delivered.
void start_hash_thread(const std::shared_ptr<diagnostic_sdk::Sdk>& sdk) {
  try {
    std::thread([sdk] {
      if (auto digest = executable_sha256()) sdk->set_binary_sha256(*digest);
    }).detach();
  } catch (...) {
    // Without the thread the build identity keeps "pending".
  }
}

// Points into the ScopedEventTap that is in force, not at a copy.
std::atomic<const EventTap*> g_event_tap{nullptr};

// Remembers which directory the evaluation SDK was started for, so that a repeated request can be
// told from a conflicting one.
std::mutex g_eval_mu;
std::optional<fs::path> g_eval_dir;  // guarded by g_eval_mu; set once

}  // namespace

// Read from the kernel rather than from a `uname -n` child: a process started for it would share
// the processors with the first window's start.
std::optional<std::string> host_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return std::nullopt;
  std::string text = trim(u.nodename);
  if (text.empty()) return std::nullopt;
  return text;
}

// For name, model and version the sources are asked in order and the first that answers wins: an
// override of only spaces is passed over and the host name is used. What no source knows becomes
// "unavailable".
diagnostic_sdk::DeviceInfo resolve_device(const StartOptions& o) {
  std::optional<std::string> name = override_of(o, "VESPERLYN_DEVICE_NAME");
  if (!name) name = o.host_name ? o.host_name() : host_name();
  if (!name) name = env_of(o, "COMPUTERNAME");
  if (!name) name = env_of(o, "HOSTNAME");
  std::optional<std::string> model = override_of(o, "VESPERLYN_DEVICE_MODEL");
  if (!model) model = first_line_file(o.dmi_product_name);
  std::optional<std::string> version = override_of(o, "VESPERLYN_OS_VERSION");
  if (!version) version = os_release_version(o.os_release);
  if (!version) version = env_of(o, "OS");
  diagnostic_sdk::DeviceInfo d;
  d.name = clean(name.value_or("unavailable"), 120);
  d.model = clean(model.value_or("unavailable"), 120);
  d.os = "Linux";
  d.os_version = clean(version.value_or("unavailable"), 60);
  d.arch = machine();
  return d;
}

// The image id is reported as the SHA-256 of its bytes. The last field stays "pending" until
// start_hash_thread delivers the digest.
diagnostic_sdk::BuildInfo build_info(const std::string& app_version) {
  const auto image = crash_metadata::executable_image_uuid();
  return {app_version, image ? core::sha256_hex(*image) : std::string("unavailable"),
          std::string(crash_metadata::source_commit()), std::string(crash_metadata::source_dirty()), "pending"};
}

std::optional<std::string> executable_sha256() {
  // This link leads to the image that is running, even if the file at its original path has since
  // been replaced.
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  core::Sha256 h;
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // A signal can interrupt the read before it delivers data; that is no failure, so the read
      // is repeated.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    h.update(std::string_view(block.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.finish_hex();
}

// Does nothing when the slot is already filled. A failed start is not reported to the caller: the
// slot stays empty and status() says so.
void SdkSlot::start(const StartOptions& o) {
  if (get()) return;
  diagnostic_sdk::SdkOptions options;
  options.root = o.data_dir / "diagnostic-sdk";
  options.device = resolve_device(o);
  options.build = build_info(o.app_version);
  options.crash_identified = core::json::member(o.crash_observation, "matched") == Value(true);
  options.lineage_provider = report_plan_provider(o.data_dir);
  if (!o.crash_observation.is_null()) options.crash_details = o.crash_observation;
  if (auto identity = runtime_journal::startup_identity(); !identity.is_null()) options.process_identity = identity;
  if (auto shared = runtime_journal::shared_context_snapshot(); !shared.is_null()) options.previous_identity = shared;
  // Automatic reports (they carry transcripts and audio) only in test builds or with the user's
  // stored consent. Never an upload: the reports stay in the SDK's local outbox.
  options.auto_report = o.auto_report || read_report_consent(o.data_dir);
  options.clock = o.clock;
  // Built before the next statement, which moves `options` and its root away.
  auto local = std::make_shared<diagnostic_sdk::LocalZipSink>(options.root / "outbox");
  auto opened = diagnostic_sdk::Sdk::open_with(std::move(options), std::move(local), nullptr);
  if (!opened) {
    std::fprintf(stderr, "[diagnostic-sdk] initialization failed: %s\n", opened.error().message.c_str());
    return;
  }
  std::shared_ptr<diagnostic_sdk::Sdk> sdk = std::move(*opened);
  const Value health = sdk->health();
  const Value& recovered = core::json::member(health, "recovered_sessions");
  // Anything but an unsigned number counts as 0, and then no recovery events are recorded.
  const uint64_t count = recovered.is_number_unsigned() ? recovered.get<uint64_t>() : 0;
  // Only the process-wide slot takes over the start-up buffer; an SDK started in another slot must
  // not receive the application's buffered events.
  if (publish(sdk) && this == &application_sdk()) diagnostic_startup::publish_sdk(startup_sink(sdk));
  // The mode follows what the opened SDK reports, not what the options asked for.
  const bool auto_report = core::json::member(sdk->health(), "auto_report") == Value(true);
  sdk->record(diagnostic_sdk::EventInput::make("info", "app", "start")
                  .fields(Value{{"kind", "normal"}, {"mode", auto_report ? "test" : "local"}}));
  if (count > 0) {
    // The same count is recorded twice, once as the SDK's recovery and once as the application's
    // unclean end.
    for (auto [module, event] : {std::pair{"sdk", "recovery"}, {"app", "previous_session_unclean"}})
      sdk->record(diagnostic_sdk::EventInput::make("info", module, event)
                      .outcome("observed")
                      .reason("recovery")
                      .fields(Value{{"recovered_sessions", count}}));
  }
  if (o.hash_executable) start_hash_thread(sdk);
}

// The first SDK wins; a later one is refused with false and the slot is left as it was.
bool SdkSlot::publish(std::shared_ptr<diagnostic_sdk::Sdk> sdk) {
  std::lock_guard lock(mu_);
  if (sdk_) return false;
  sdk_ = std::move(sdk);
  return true;
}

// Hands out a shared reference, so a caller can finish its work with the SDK even if shutdown
// empties the slot meanwhile.
std::shared_ptr<diagnostic_sdk::Sdk> SdkSlot::get() const {
  std::lock_guard lock(mu_);
  return sdk_;
}

Value SdkSlot::status() const {
  auto sdk = get();
  return sdk ? sdk->health() : not_initialized();
}

void SdkSlot::shutdown(std::chrono::nanoseconds timeout) {
  std::shared_ptr<diagnostic_sdk::Sdk> sdk;
  {
    std::lock_guard lock(mu_);
    // The SDK is taken out under the lock but shut down outside it, so other threads calling get()
    // find an empty slot at once and do not wait out the timeout. A second shutdown finds nothing
    // and returns.
    sdk = std::move(sdk_);
  }
  if (!sdk) return;
  sdk->shutdown(timeout);
}

// Publishes the address of its own member and remembers the tap it replaces. Nested taps therefore
// have to end in reverse order, and the object must stay in place while it is in force.
ScopedEventTap::ScopedEventTap(EventTap tap) : tap_(std::move(tap)) {
  previous_ = g_event_tap.exchange(&tap_, std::memory_order_acq_rel);
}

ScopedEventTap::~ScopedEventTap() { g_event_tap.store(previous_, std::memory_order_release); }

SdkSlot& application_sdk() {
  // Never destroyed: recorders on other threads may still reach it while the process exits.
  static auto* slot = new SdkSlot();
  return *slot;
}

Value sdk_health() { return application_sdk().status(); }

void record_sdk_event(std::string level, std::string module, std::string event, std::optional<std::string> outcome,
                      std::optional<std::string> reason, diagnostic_sdk::Correlation correlation, Value fields,
                      std::optional<diagnostic_sdk::ReportPlan> plan) {
  const bool runtime = module == "runtime";
  std::shared_ptr<diagnostic_sdk::Sdk> sdk;
  if (!runtime) {
    sdk = application_sdk().get();
    // Saves building an event that neither an SDK nor a tap would receive. "runtime" events skip
    // this test because the start-up buffer takes them before an SDK exists.
    if (!sdk && !g_event_tap.load(std::memory_order_acquire)) return;
  }
  auto input = diagnostic_sdk::EventInput::make(std::move(level), std::move(module), std::move(event));
  // Stamped here, so an event that waits in the start-up buffer carries the time it happened.
  input.at = std::chrono::system_clock::now();
  input = std::move(input).ids(std::move(correlation)).fields(std::move(fields));
  if (outcome) input = std::move(input).outcome(std::move(*outcome));
  if (reason) input = std::move(input).reason(std::move(*reason));
  // The tap runs on the recording thread and has to come before the hand-over, which moves the
  // event and plan away.
  if (const EventTap* tap = g_event_tap.load(std::memory_order_acquire)) (*tap)(input, plan);
  if (runtime) return diagnostic_startup::record(std::move(input), std::move(plan));
  if (sdk) sdk->record_event(std::move(input), std::move(plan));
}

// A task id fills four ids and outranks the operation id: task "t1" with operation "o9" gives
// task, attempt, generation and operation all "t1". Without a task, "o9" is kept.
diagnostic_sdk::Correlation task_correlation(const std::optional<std::string>& task_id,
                                             const std::optional<std::string>& memo_id,
                                             const std::optional<std::string>& operation_id) {
  diagnostic_sdk::Correlation c;
  if (task_id) c = std::move(c).task(*task_id).attempt(*task_id).generation(*task_id).operation(*task_id);
  if (memo_id) c = std::move(c).memo(*memo_id);
  if (operation_id && !task_id) c = std::move(c).operation(*operation_id);
  return c;
}

// Checks the directory first, then an SDK already in the slot, and only then whether the directory
// is fresh; a repeated call would otherwise fail on the files of the first.
core::Status start_evaluation_sdk(const fs::path& given, const core::Clock* clock, SdkSlot& slot) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(given, ec);
  if (ec) return core::fail(core::os_error_text(ec.value()));
  if (canonical.filename() != kEvaluationDirName) return core::fail(kNotIsolated);
  struct stat st {};
  // canonical() has already resolved links, so a directory given through a link shows up only by
  // looking at the path as given.
  if (::lstat(given.c_str(), &st) != 0) return core::fail(core::os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return core::fail(kNotIsolated);
  if (!fs::is_regular_file(canonical / "evaluation-resources.json", ec)) return core::fail(kNotIsolated);
  if (slot.get()) {
    std::lock_guard lock(g_eval_mu);
    const Value health = slot.status();
    const bool same = g_eval_dir && *g_eval_dir == canonical;
    // A repeated request for the same directory succeeds without a new SDK, provided the running
    // one still reports itself local-only.
    if (same && core::json::member(health, "auto_report") == Value(false) &&
        core::json::member(health, "remote") == Value("disabled"))
      return {};
    return core::fail(kNotExclusive);
  }
  struct stat sub {};
  // lstat makes even a dangling link at the SDK's place count as used.
  if (::stat((canonical / "voice.sqlite3").c_str(), &sub) == 0 ||
      ::lstat((canonical / "diagnostic-sdk").c_str(), &sub) == 0)
    return core::fail(kNotFresh);

  diagnostic_sdk::SdkOptions options;
  options.root = canonical / "diagnostic-sdk";
  options.lineage_provider = report_plan_provider(canonical);
  options.device = {"isolated-evaluation", "unavailable", "Linux", "unavailable", machine()};
  options.build = build_info("0.2.1");
  if (auto identity = runtime_journal::startup_identity(); !identity.is_null()) options.process_identity = identity;
  // Fixed to false: the stored consent is not read for an evaluation.
  options.auto_report = false;
  options.clock = clock;
  auto opened = diagnostic_sdk::Sdk::open(std::move(options));
  if (!opened) return core::fail(opened.error().message);
  std::shared_ptr<diagnostic_sdk::Sdk> sdk = std::move(*opened);
  const Value health = sdk->health();
  // Judges the opened SDK by its own health, not by the options, and closes it before it is
  // published if it is not local-only.
  if (core::json::member(health, "auto_report") != Value(false) ||
      core::json::member(health, "remote") != Value("disabled")) {
    sdk->shutdown(std::chrono::seconds(2));
    return core::fail(kNotLocalOnly);
  }
  {
    std::lock_guard lock(g_eval_mu);
    // Slot and directory are set under one lock, so of two concurrent starts one wins and the
    // other closes the SDK it opened. The directory is not cleared by SdkSlot::shutdown, so a
    // process gets one evaluation SDK in its lifetime.
    if (g_eval_dir || !slot.publish(sdk)) {
      sdk->shutdown(std::chrono::seconds(2));
      return core::fail(kNotLocalOnly);
    }
    g_eval_dir = canonical;
  }
  if (&slot == &application_sdk()) diagnostic_startup::publish_sdk(startup_sink(sdk));
  sdk->record(diagnostic_sdk::EventInput::make("info", "app", "start")
                  .fields(Value{{"kind", "evaluation"}, {"mode", "local"}}));
  start_hash_thread(sdk);
  return {};
}

}  // namespace diagnostic_bridge

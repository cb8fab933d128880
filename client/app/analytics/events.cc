// Product events: the allow-lists every event passes, the queue, the "product-analytics" worker
// that hands one event at a time to the main thread, and the builders of the analytics module.
#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "analytics/analytics.h"
#include "core/journal.h"
#include "core/oneshot.h"
#include "core/thread_names.h"
#include "core/uuid.h"

namespace analytics {

namespace {

inline constexpr const char* kAppVersion = "0.2.1";
// Upper bound for fractional values, equal to the integer bound written out in `value_allowed`.
// The two have to change together, or 5 and 5.0 would be judged by different limits.
inline constexpr double kMaxNumber = 1e15;
// Counts the parameters as the caller passed them, nulls included. The longest row of `kEvents`,
// `processing_finished`, has 20 keys, and the four fields `track` adds itself come after the
// check.
inline constexpr size_t kMaxParams = 21;

struct EventKeys {
  std::string_view name;
  std::string_view keys;  // single-space separated
};

// One row for each accepted event. A key missing from its row gets the whole event refused, so a
// new parameter has to be added here. If it is text or a boolean, `value_allowed` must accept it
// too, through `kStringKeys`, `kBooleanKeys` or a case of its own.
constexpr std::array<EventKeys, 11> kEvents{{
    {"app_ready", "elapsed_ms"},
    {"result_action", "result_type action outcome format"},
    {"feature_blocked", "feature error_code"},
    {"processing_stage", "task_id task_type stage state elapsed_ms"},
    {"processing_started", "task_id task_type model_id audio_seconds template_id execution_profile"},
    {"processing_finished",
     "task_id task_type model_id outcome elapsed_ms execution_ms queue_ms audio_seconds template_id error_code "
     "failed_stage previous_result_preserved had_previous_result segment_count engine backend template_version "
     "prompt_version input_chars execution_profile"},
    {"recording_finished", "outcome audio_seconds input_source error_code"},
    {"audio_import_finished", "outcome elapsed_ms transferred_bytes audio_seconds format error_code"},
    {"model_download_started", "task_id model_id model_type expected_bytes resume_used"},
    {"model_download_source_finished",
     "task_id model_id source outcome elapsed_ms transferred_bytes first_byte_ms error_code attempt_no http_status"},
    {"model_download_finished",
     "task_id model_id model_type outcome elapsed_ms transfer_ms verify_ms prepare_ms expected_bytes "
     "transferred_bytes retry_count source_switch_count resume_used cache_hit error_code last_progress_bucket"},
}};

struct StringKey {
  std::string_view key;
  std::string_view values;  // single-space separated
};

// Closed value sets for text parameters, shared by every event that has the key. The labels
// returned by `normalize_error_code` and `template_label` must appear under `error_code` and
// `template_id`; a label missing here would make `track` refuse each event carrying it. `task_id`,
// `template_version` and `model_id` have no row because `value_allowed` decides them by rule.
constexpr std::array<StringKey, 19> kStringKeys{{
    {"action", "view copy export regenerate"},
    {"backend", "cpu cuda metal vulkan coreml directml unknown"},
    {"engine", "llama cloud litert sherpa whisper unknown"},
    {"error_code",
     "none other timeout network blocked disk_full cancelled permission validation out_of_memory model_missing "
     "authentication network_timeout checksum_mismatch"},
    {"execution_profile", "local cloud nas"},
    {"feature", "import summary download recording transcription"},
    {"format", "md txt srt vtt pdf json docx audio video other"},
    {"input_source", "mixed unknown recorder microphone system_audio"},
    {"last_progress_bucket", "0_25 25_50 50_75 75_100"},
    {"model_type", "other summary embedding transcription"},
    {"outcome", "failed success timeout blocked switched cancelled interrupted"},
    {"prompt_version", "summary-document-v6.2"},
    {"result_type", "summary transcript"},
    {"source", "other github calbrest hf_mirror modelscope huggingface"},
    {"stage", "load save infer other queued prepare speakers validate"},
    {"failed_stage", "load save infer other queued prepare speakers validate"},
    {"state", "started finished"},
    {"task_type", "summary transcription"},
    {"template_id",
     "none custom study-notes review-notes project-update general-summary customer-interview sales-conversation"},
}};

constexpr std::array<std::string_view, 4> kBooleanKeys{"cache_hit", "had_previous_result", "previous_result_preserved",
                                                       "resume_used"};

// Matches whole words only: "stage" is not found in a list that has just "failed_stage". With
// single spaces between words, an empty word or one containing a space never matches.
bool in_list(std::string_view list, std::string_view word) {
  while (!list.empty()) {
    const size_t space = list.find(' ');
    if (list.substr(0, space) == word) return true;
    if (space == std::string_view::npos) break;
    list.remove_prefix(space + 1);
  }
  return false;
}

// The returned pointer refers to the constant table, so it stays valid for the whole run; null
// means the event name is unknown.
const EventKeys* event_keys(std::string_view name) {
  for (const auto& e : kEvents)
    if (e.name == name) return &e;
  return nullptr;
}

// Accepts digits, '.', '-', '_' and the lower-case letter v, up to 40 characters. "v6.2" passes,
// "beta-2" fails on its letters, and an empty text passes.
bool template_version_ok(std::string_view v) {
  if (v.size() > 40) return false;
  return std::all_of(v.begin(), v.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == 'v'; });
}

// Asks the system once, on first use; initialisation of a local static is thread-safe, so `track`
// may be called from several threads.
const std::string& cpu_arch() {
  static const std::string arch = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
  }();
  return arch;
}

// Decides by the value's JSON type first, then by key. Numbers are judged by range alone, booleans
// need a key from `kBooleanKeys`, and text must satisfy the rule or list of its key. Arrays,
// objects and null are refused; `track` handles null before calling this.
bool value_allowed(std::string_view key, const Json& value, const std::function<bool(std::string_view)>& known_model) {
  if (value.is_boolean()) return std::find(kBooleanKeys.begin(), kBooleanKeys.end(), key) != kBooleanKeys.end();
  if (value.is_number()) {
    // Signed and unsigned integers are compared in their own types, so a huge unsigned value can't
    // turn negative and -1 can't turn into a huge one.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>() >= 0 && value.get<int64_t>() <= 1'000'000'000'000'000;
    if (value.is_number_unsigned()) return value.get<uint64_t>() <= 1'000'000'000'000'000;
    const double d = value.get<double>();
    return std::isfinite(d) && d >= 0 && d <= kMaxNumber;
  }
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (key == "task_id") return core::Uuid::parse(text).has_value();
  if (key == "template_version") return template_version_ok(text);
  // Without a catalogue callback only the two fixed words pass, so any other model id gets its
  // event refused.
  if (key == "model_id") return text == "cloud" || text == "unknown" || (known_model && known_model(text));
  for (const auto& k : kStringKeys)
    if (k.key == key) return in_list(k.values, text);
  return false;
}

}  // namespace

// Checks the event against the tables, adds the common fields and leaves it for the worker.
// Neither consent nor `generation` is tested here: `dispatch` does that just before sending, so an
// event queued before a switch is still dropped after it. `mu_` is not taken.
void Analytics::track(uint64_t generation, std::string_view name, Json params) {
  const EventKeys* keys = event_keys(name);
  bool valid = keys != nullptr && params.is_object() && params.size() <= kMaxParams;
  Json accepted = Json::object();
  if (valid) {
    for (auto& [key, value] : params.items()) {  // ascending key order
      // One bad parameter refuses the whole event rather than being left out. Null means "not
      // given" and is skipped, but only under a key the event lists; null under an unknown key
      // still refuses it.
      if (!in_list(keys->keys, key) || (!value.is_null() && !value_allowed(key, value, options_.known_model_id))) {
        valid = false;
        break;
      }
      if (!value.is_null()) accepted[key] = std::move(value);
    }
  }
  if (!valid) return record_operation_journal("failed", "validation", false);
  // Added after the check. No row of `kEvents` lists these four keys, so a caller who passes one
  // of them has the event refused and can't override the values.
  accepted["app_version"] = kAppVersion;
  accepted["platform"] = "linux";
  accepted["cpu_arch"] = cpu_arch();
  accepted["schema_version"] = 1;
  if (!events_.try_push(AnalyticsEvent{std::string(name), std::move(accepted), generation}))
    record_operation_journal("failed", "queue", false);
}

// Takes one event, posts it to the main thread and waits for the reply before taking the next, so
// at most one event step is awaited at a time. A failed post or a missed reply ends the worker and
// switches analytics off.
void Analytics::run_event_worker() {
  core::set_current_thread_name("product-analytics");
  while (auto event = events_.pop()) {
    auto [sender, reply] = core::make_oneshot<bool>();
    // `std::function` needs a copyable callable, so the sender is held through a shared pointer.
    // The step owns the sender and its own copy of the event, because it may still run after the
    // wait below has timed out.
    auto shared_sender = std::make_shared<core::OneShotSender<bool>>(std::move(sender));
    const bool posted = options_.post_main && options_.post_main([this, ev = *event, shared_sender] {
      shared_sender->send(dispatch(ev));
    });
    if (!posted) record_operation_journal("failed", "dispatch", false);
    if (posted && reply.wait(kMainThreadReplyLimit, clock_)) continue;
    // The main thread did not take the event in time: analytics stays off for this run.
    uint64_t g = 0;
    {
      // Moving the generation on disarms a step that is still waiting on the main thread. If its
      // event was made under generation 3, it later finds 4 and `enabled_` false, and sends
      // nothing. Starts and tasks recorded so far are dropped for the same reason.
      std::lock_guard lock(mu_);
      enabled_ = false;
      available_ = false;
      collection_synced_ = false;
      g = ++generation_;
      processing_tasks_.clear();
      pending_.clear();
    }
    events_.close();
    // The record is saved with `mu_` released, so threads reading the state don't wait for it;
    // only the outcome is stored under the lock.
    const bool saved = save(false);
    {
      std::lock_guard lock(mu_);
      consent_persisted_ = saved;
    }
    // The library may be called only on the main thread, so the worker posts the switch-off along
    // with the generation of this shutdown.
    if (options_.post_main) (void)options_.post_main([this, g] { collection_off_on_main_thread(g); });
    record_operation_journal("failed", "dispatch", false);
    return;
  }
}

// Runs on the main thread. `mu_` is held from the consent check through the library call, so no
// switch can slip in between. The mutex is not recursive: the library's event function must not
// call back into a method here that locks it.
bool Analytics::dispatch(const AnalyticsEvent& event) {
  std::lock_guard lock(mu_);
  if (enabled_ && generation_ == event.generation) {
    const bool sent = send_event(event);
    record_operation_journal(sent ? "completed" : "failed", "event", sent);
  }
  // True also for an event that was dropped or that the library refused. The worker only needs to
  // know that the main thread is taking steps, and a refused event must not shut analytics down.
  return true;
}

bool Analytics::send_event(const AnalyticsEvent& event) {
  const std::string text = event.params.dump();
  // The library takes C strings, which end at the first NUL, so text containing one would arrive
  // cut short.
  if (event.name.find('\0') != std::string::npos || text.find('\0') != std::string::npos) return false;
  return options_.library.event && options_.library.event(event.name.c_str(), text.c_str()) == 1;
}

// `action` and `format` are not checked here; a value outside their lists makes `track` refuse the
// event. A missing format becomes null, which `track` leaves out. If consent switches after the
// generation is read, `dispatch` drops the event.
void Analytics::record_result(std::string_view result_type, std::string_view action, bool success,
                              std::optional<std::string> format) {
  if (result_type != "summary" && result_type != "transcript") return;
  auto [enabled, g] = enabled_generation();
  if (!enabled) return;
  track(g, "result_action",
        Json{{"result_type", result_type},
             {"action", action},
             {"outcome", success ? "success" : "failed"},
             {"format", format ? Json(*format) : Json()}});
}

void Analytics::record_feature_blocked(std::string_view feature, std::string_view error) {
  auto [enabled, g] = enabled_generation();
  if (!enabled) return;
  // The error is reduced to a label first, since raw text would not pass the `error_code` list.
  track(g, "feature_blocked", Json{{"feature", feature}, {"error_code", normalize_error_code(error)}});
}

void Analytics::ui_event(std::string_view kind) {
  if (kind == "transcript_view") return record_result("transcript", "view", true, std::nullopt);
  if (kind == "summary_view") return record_result("summary", "view", true, std::nullopt);
  if (kind != "app_ready") return;
  {
    std::lock_guard lock(mu_);
    // Only the first "app_ready" seen while enabled fixes the time. One that arrives while
    // collection is off leaves it empty, so a later call is measured from `started_at_` to its own
    // moment.
    if (enabled_ && !ui_ready_ms_) ui_ready_ms_ = core::elapsed_ms(started_at_, clock_.mono_now());
  }
  uint64_t g = 0;
  uint64_t ready_ms = 0;
  {
    // The lock was released in between, so the conditions are tested afresh. Testing and setting
    // `app_ready_sent_` under one lock lets just one of two simultaneous callers send. The flag is
    // set before `track`, so an event lost later is not retried.
    std::lock_guard lock(mu_);
    if (!enabled_ || !ui_ready_ms_ || app_ready_sent_) return;
    app_ready_sent_ = true;
    g = generation_;
    ready_ms = *ui_ready_ms_;
  }
  track(g, "app_ready", Json{{"elapsed_ms", ready_ms}});
}

void Analytics::mark_started(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!enabled_) return;
  // At 128 pending starts a new key is ignored, and its finish will find no entry and report
  // nothing. A key already present may still be marked again, which replaces its time and
  // generation.
  if (pending_.size() >= kPendingStartsCap && !pending_.contains(key)) return;
  pending_[key] = {generation_, clock_.mono_now()};
}

// Removing the entry makes a second finish for the same key do nothing, as does a finish without a
// start. The event carries the generation of its start, so an import begun before a consent switch
// is dropped even if collection is on again at its end.
void Analytics::record_audio_import_finished(const std::string& key, std::string_view outcome,
                                             uint64_t transferred_bytes, std::optional<double> audio_seconds,
                                             std::optional<std::string> format, std::optional<std::string> error_code) {
  std::pair<uint64_t, core::Clock::MonoTime> entry;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    entry = it->second;
    pending_.erase(it);
  }
  track(entry.first, "audio_import_finished",
        Json{{"outcome", outcome},
             {"elapsed_ms", core::elapsed_ms(entry.second, clock_.mono_now())},
             {"transferred_bytes", transferred_bytes},
             {"audio_seconds", audio_seconds ? Json(*audio_seconds) : Json()},
             {"format", format ? Json(*format) : Json()},
             {"error_code", error_code ? Json(*error_code) : Json()}});
}

void Analytics::record_recording_finished(const std::string& key, std::string_view outcome,
                                          std::optional<double> audio_seconds, std::optional<std::string> input_source,
                                          std::optional<std::string> error_code) {
  uint64_t g = 0;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    // Only the generation of the start is used; the length reported is the caller's
    // `audio_seconds`, not the time since `mark_started`.
    g = it->second.first;
    pending_.erase(it);
  }
  track(g, "recording_finished",
        Json{{"outcome", outcome},
             {"audio_seconds", audio_seconds ? Json(*audio_seconds) : Json()},
             {"input_source", input_source ? Json(*input_source) : Json()},
             {"error_code", error_code ? Json(*error_code) : Json()}});
}

// Turns an id the catalogues don't know into "unknown", which `value_allowed` accepts, so the
// event is kept without the id itself.
std::string Analytics::model_id_label(std::string_view id) const {
  return options_.known_model_id && options_.known_model_id(id) ? std::string(id) : std::string("unknown");
}

std::string normalize_error_code(std::string_view error) {
  std::string lower(error);
  // Lowers ASCII letters only, independent of the locale; the phrases below must therefore be
  // written in lower case.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Row {
    std::array<std::string_view, 3> phrases;
    std::string_view label;
  };
  // The first matching row wins, so specific causes stand before general ones. "Connection timed
  // out" contains both "timed out" and "connect" and becomes "timeout"; "HTTP 401 Unauthorized"
  // becomes "authentication", not "network".
  static constexpr std::array<Row, 9> kRows{{
      {{"cancel"}, "cancelled"},
      {{"sha-256", "checksum"}, "checksum_mismatch"},
      {{"out of memory", "allocation"}, "out_of_memory"},
      {{"timeout", "timed out", "180 seconds"}, "timeout"},
      {{"no space", "disk full"}, "disk_full"},
      {{"permission", "access denied"}, "permission"},
      {{"not ready", "missing model", "not installed"}, "model_missing"},
      {{"authentication", "unauthorized"}, "authentication"},
      {{"network", "connect", "http"}, "network"},
  }};
  // Rows with fewer than three phrases are padded with empty views. An empty phrase is found in
  // any text, so without the test for it every error not matching "cancel" would still get the
  // first row's label.
  for (const auto& row : kRows)
    for (auto phrase : row.phrases)
      if (!phrase.empty() && lower.find(phrase) != std::string::npos) return std::string(row.label);
  // An empty error also ends here, as "other" rather than "none".
  return "other";
}

std::string template_label(std::string_view id) {
  // These names must also stand in the `template_id` row of `kStringKeys`. One added only here
  // would be returned unchanged and then refused by `track`; one added only there would be
  // reported as "custom".
  static constexpr std::array<std::string_view, 6> kKnown{"general-summary",    "project-update",     "review-notes",
                                                          "customer-interview", "sales-conversation", "study-notes"};
  if (id.empty()) return "none";
  if (std::find(kKnown.begin(), kKnown.end(), id) != kKnown.end()) return std::string(id);
  return "custom";
}

}  // namespace analytics

/*
 * Keeps a tally for each measured download and turns it into three kinds of product event.
 * start_download creates the record and sends the first event; the caller then puts the record in
 * a thread-local slot through CurrentDownload, where the hooks find it without being passed a
 * handle. The hooks go through with_current, which locks the record and drops the call when
 * consent has changed or the record is finished. Closing a source attempt sends the second kind of
 * event, and finish_download closes what is still open, derives the totals and sends the third. A
 * null Download stands for a download that is not measured.
 */
#include "analytics_downloads/downloads.h"

#include <limits>

#include "analytics/analytics.h"
#include "asset_download/guard.h"
#include "core/uuid.h"

namespace analytics_downloads {

namespace {

using Json = core::json::Value;

thread_local Download t_current;

// An unset value becomes a JSON null, and a null property is absent from the event that reaches
// the library, so "not measured" stays distinct from 0.
Json opt(const std::optional<uint64_t>& v) { return v ? Json(*v) : Json(); }

// The hooks act only while consent holds for the record's generation and it is not finished.
bool gate(const DownloadAnalytics& d) {
  // Switching consent off and on again gives a new generation, so a record from before the switch
  // stays frozen even though analytics is enabled once more.
  if (d.finished) return false;
  const auto [enabled, g] = analytics::enabled_generation();
  return enabled && g == d.generation;
}

uint64_t ms_since(const DownloadAnalytics& d, core::Clock::MonoTime from) {
  return core::elapsed_ms(from, d.clock->mono_now());
}

// Only timeouts and cancellations get an outcome of their own; another code, such as disk_full, is
// reported as "failed" with the code beside it.
std::pair<std::string, std::string> outcome_of_error(const std::string& error) {
  const std::string code = analytics::normalize_error_code(error);
  const std::string outcome = code == "timeout" ? "timeout" : code == "cancelled" ? "cancelled" : "failed";
  return {outcome, code};
}

// Runs f on the current record under its lock. The mutex is not recursive, so f must not call
// anything that locks the record again, such as finish_download; finish_source_attempt is fine
// because it expects the lock to be held.
template <class F>
void with_current(F&& f) {
  // The copy of the shared pointer keeps the record, and the mutex inside it, alive until the lock
  // is released.
  const Download d = t_current;
  if (!d) return;
  std::lock_guard lock(d->mu);
  if (!gate(*d)) return;
  f(*d);
}

}  // namespace

std::string source_label(std::string_view source) {
  std::string s(source);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  auto has = [&](std::string_view w) { return s.find(w) != std::string::npos; };
  if (has("huggingface") || s == "hf") return "huggingface";
  if (has("hf-mirror")) return "hf_mirror";
  if (has("modelscope") || s == "ms") return "modelscope";
  if (has("github")) return "github";
  if (has("calbrest") || has("maltorin")) return "calbrest";
  return "other";
}

Download start_download(std::string_view model_id, std::string_view model_type, uint64_t expected_bytes,
                        bool resume_used, const core::Clock& clock) {
  auto state = analytics::instance();
  const auto [enabled, g] = analytics::enabled_generation();
  if (!state || !enabled) return nullptr;
  auto d = std::make_shared<DownloadAnalytics>();
  // The record keeps a pointer to the clock, so the clock must outlive the record and its timers.
  d->clock = &clock;
  d->task_id = core::new_uuid_v4();
  d->model_id = state->model_id_label(model_id);
  d->model_type = std::string(model_type);
  d->generation = g;
  d->started_at = clock.mono_now();
  d->expected_bytes = expected_bytes;
  d->resume_used = resume_used;
  state->track(g, "model_download_started",
               Json{{"task_id", d->task_id},
                    {"model_id", d->model_id},
                    {"model_type", d->model_type},
                    {"expected_bytes", expected_bytes},
                    {"resume_used", resume_used}});
  return d;
}

// Closing with no open attempt does nothing, so a "complete" phase followed by download_result
// reports the attempt once.
void finish_source_attempt(DownloadAnalytics& d, std::string_view outcome, std::string_view error_code) {
  if (!d.attempt) return;
  SourceAttempt a = std::move(*d.attempt);
  // Moving the value out leaves the optional engaged, so it has to be reset for the attempt to
  // count as closed.
  d.attempt.reset();
  const uint64_t elapsed = ms_since(d, a.started_at);
  d.transfer_ms += elapsed;
  // The position can fall below where the attempt began; that counts as 0 bytes rather than
  // wrapping round.
  const uint64_t bytes = d.position_bytes > a.start_position ? d.position_bytes - a.start_position : 0;
  const std::string code = error_code == "none" ? a.error_code : std::string(error_code);
  analytics::track(d.generation, "model_download_source_finished",
                   Json{{"task_id", d.task_id},
                        {"model_id", d.model_id},
                        {"source", a.source},
                        {"outcome", outcome},
                        {"elapsed_ms", elapsed},
                        {"transferred_bytes", bytes},
                        {"first_byte_ms", opt(a.first_byte_ms)},
                        {"error_code", code},
                        {"attempt_no", d.attempt_count},
                        {"http_status", a.http_status ? Json(*a.http_status) : Json()}});
}

void finish_download(const Download& download, const std::optional<std::string>& error) {
  if (!download) return;
  DownloadAnalytics& d = *download;
  std::lock_guard lock(d.mu);
  // The flag is tested and set under the lock, so of two finishing calls only one sends the event,
  // and later hooks stop at the gate.
  if (d.finished) return;
  d.finished = true;
  const auto [outcome, code] = error ? outcome_of_error(*error) : std::pair<std::string, std::string>{"success", "none"};
  // The open attempt must be closed before the totals are read, because closing it adds its time
  // to transfer_ms.
  finish_source_attempt(d, outcome, code);
  const uint64_t elapsed = ms_since(d, d.started_at);
  std::string bucket = "0_25";
  if (d.progress_total_bytes > 0) {
    // Multiplying by 100 could overflow, so a huge position is capped first. With 24 of 100 bytes
    // the percentage is 24 and the bucket "0_25"; 150 of 100 gives 150 and lands in "75_100". A
    // total of 0 skips the division and keeps "0_25".
    const uint64_t scaled = d.position_bytes > std::numeric_limits<uint64_t>::max() / 100
                                ? std::numeric_limits<uint64_t>::max()
                                : d.position_bytes * 100;
    const uint64_t percent = scaled / d.progress_total_bytes;
    bucket = percent < 25 ? "0_25" : percent < 50 ? "25_50" : percent < 75 ? "50_75" : "75_100";
  }
  // Preparation is the time left over: 10 ms elapsed with 7 ms of verifying leaves 3. Verifying
  // while an attempt is open counts in both sums, so they can exceed the elapsed time, and the
  // result is then held at 0.
  const uint64_t spent = d.transfer_ms + d.verify_ms;
  // Attempts that were neither the first of a pass nor a switch are retries: 3 attempts with 1
  // first and 1 switch leave 1.
  const uint64_t counted = d.source_switch_count + d.initial_attempt_count;
  // A cache hit is a success during which the position never rose. verify_ms is sent only if a
  // verification was timed, even when it took 0 ms.
  analytics::track(d.generation, "model_download_finished",
                   Json{{"task_id", d.task_id},
                        {"model_id", d.model_id},
                        {"model_type", d.model_type},
                        {"outcome", outcome},
                        {"error_code", code},
                        {"elapsed_ms", elapsed},
                        {"transfer_ms", d.transfer_ms},
                        {"verify_ms", d.verify_measured ? Json(d.verify_ms) : Json()},
                        {"prepare_ms", elapsed > spent ? elapsed - spent : 0},
                        {"expected_bytes", d.expected_bytes},
                        {"transferred_bytes", d.transferred_bytes},
                        {"retry_count", d.attempt_count > counted ? d.attempt_count - counted : 0},
                        {"source_switch_count", d.source_switch_count},
                        {"resume_used", d.resume_used},
                        {"cache_hit", !error && !d.network_bytes_seen},
                        {"last_progress_bucket", bucket}});
}

// Scopes may nest, each restoring what it replaced. The slot is per thread, so a scope must end on
// the thread that opened it, in reverse order of opening.
CurrentDownload::CurrentDownload(Download download) : previous_(std::exchange(t_current, std::move(download))) {}
CurrentDownload::~CurrentDownload() { t_current = std::move(previous_); }
Download current_download() { return t_current; }

// The lock is released on return, so the verification itself does not block the record. The empty
// timer returned without a record or consent makes end_verify do nothing.
VerifyTimer begin_verify() {
  const Download d = t_current;
  if (!d) return {};
  std::lock_guard lock(d->mu);
  const auto [enabled, g] = analytics::enabled_generation();
  if (!enabled || g != d->generation) return {};
  return {d, d->clock->mono_now()};
}

void end_verify(VerifyTimer timer) {
  if (!timer.download) return;
  std::lock_guard lock(timer.download->mu);
  timer.download->verify_measured = true;
  // Times add up, so a download that verifies several files reports their sum. The timer carries
  // its own record and works even if the thread's current download has changed.
  timer.download->verify_ms += ms_since(*timer.download, timer.started_at);
}

void pass_started(uint64_t present, uint64_t expected) {
  with_current([&](DownloadAnalytics& d) {
    // Bytes already on disk become the starting position, so they are not counted as transferred.
    d.position_bytes = present;
    d.progress_total_bytes = expected;
    if (present > 0) d.resume_used = true;
    // Forgetting the source makes the next attempt a first one again, so a new pass counts as
    // neither a retry nor a switch.
    d.last_source.clear();
  });
}

void begin_source_attempt(const std::string& id, const std::string& url) {
  with_current([&](DownloadAnalytics& d) {
    // Announcing a source while an attempt is open changes nothing; the attempt must be closed
    // before the next one can be counted.
    if (d.attempt) return;
    if (d.last_source.empty()) {
      d.initial_attempt_count += 1;
    } else if (d.last_source != id) {
      d.source_switch_count += 1;
    }
    d.last_source = id;
    d.attempt_count += 1;
    SourceAttempt a;
    // The label comes from the URL, while switches are told apart by id.
    a.source = source_label(url);
    a.started_at = d.clock->mono_now();
    a.start_position = d.position_bytes;
    d.attempt = std::move(a);
  });
}

void http_status(uint16_t status) {
  with_current([&](DownloadAnalytics& d) {
    if (d.attempt) d.attempt->http_status = status;
  });
}

void progress(uint64_t position) {
  with_current([&](DownloadAnalytics& d) {
    // Only a rise counts as transfer, and the position then follows even a fall: 500, 400, 500
    // adds 100 bytes.
    if (position > d.position_bytes) {
      d.network_bytes_seen = true;
      d.transferred_bytes += position - d.position_bytes;
      if (d.attempt && !d.attempt->first_byte_ms) d.attempt->first_byte_ms = ms_since(d, d.attempt->started_at);
    }
    d.position_bytes = position;
  });
}

void note_download_phase(std::string_view phase, std::string_view url, std::string_view error) {
  with_current([&](DownloadAnalytics& d) {
    const std::string code = analytics::normalize_error_code(error);
    if (phase == "complete" || phase == "verifying") return finish_source_attempt(d, "success", "none");
    if (phase == "retrying") return finish_source_attempt(d, "failed", code);
    if (phase == "switching_source") return finish_source_attempt(d, "switched", code);
    // Without an explicit switch phase, a download address with another label closes the old
    // attempt. The next one opens only through begin_source_attempt.
    if (phase == "downloading" && d.attempt && d.attempt->source != source_label(url))
      finish_source_attempt(d, "switched", code);
  });
}

// Closes the attempt but not the record; finish_download must still be called.
void download_result(const std::optional<std::string>& error) {
  with_current([&](DownloadAnalytics& d) {
    if (!error) return finish_source_attempt(d, "success", "none");
    const auto [outcome, code] = outcome_of_error(*error);
    finish_source_attempt(d, outcome, code);
  });
}

void install_hooks() {
  asset_download::DownloadAnalytics hooks;
  hooks.with_download_state = progress;
  hooks.with_download_state_b = http_status;
  hooks.with_download_state_c = pass_started;
  hooks.download_result_label = download_result;
  // The hook passes the URL first and the id second, the reverse of begin_source_attempt. Both are
  // strings, so the compiler would not notice a mix-up.
  hooks.note_attempt_source = [](const std::string& url, const std::string& id) { begin_source_attempt(id, url); };
  hooks.record_source_status = [](const std::string& phase, const std::string& url, const std::string& error) {
    note_download_phase(phase, url, error);
  };
  asset_download::set_download_analytics(std::move(hooks));
}

}  // namespace analytics_downloads

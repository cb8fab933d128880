/*
 * Keeps one record per thread of where its download stands and turns changes of source status into
 * log events. A begin function replaces the whole record with a fresh one; later updates edit it
 * in place and do nothing while there is none. Only report_source_status and store_asset_operation
 * can also create a record. The last part writes a record as JSON. Since the record is
 * thread-local, a snapshot taken on another thread shows that thread's download, not this one. The
 * clock pointer alone is shared between threads.
 */
#include "asset_download/operation.h"

#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "asset_download/guard.h"
#include "core/uuid.h"
#include "processing_progress/error_class.h"

namespace asset_download {

namespace {

thread_local std::optional<AssetDownloadAttempt> slot;
std::atomic<const core::Clock*> installed_clock{nullptr};

}  // namespace

const core::Clock& download_clock() {
  const auto* c = installed_clock.load();
  return c ? *c : core::real_clock();
}
void set_download_clock(const core::Clock* clock) { installed_clock.store(clock); }

// The emptiness test stops an unset constant from matching an empty digest. A digest shorter than
// 12 characters is used whole.
std::string asset_label(std::string_view sha256) {
  if (!kBilingualPunctuationSha256.empty() && sha256 == kBilingualPunctuationSha256) return "bilingual_punctuation";
  return "sha256:" + std::string(sha256.substr(0, 12));
}

// The clamp comes before the cast, because converting a double of 2^64 or more to uint64_t is
// undefined; the literal itself rounds to 2^64. 1536.5 gives 1537, and -3 gives 0.
uint64_t round_rate(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  const double r = std::round(v);
  if (r >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(r);
}

// Starts the network counters at 0, so they appear in the JSON before a byte arrives; the
// manifest's begin leaves them out until add_network_bytes is called.
void begin_asset_operation(std::string_view expected_sha256) {
  AssetDownloadAttempt r;
  r.operation_id = core::new_uuid_v4();
  r.asset = asset_label(expected_sha256);
  r.network_bytes = 0;
  r.network_elapsed_ms = 0;
  slot = std::move(r);
}

void begin_runtime_manifest_operation() {
  AssetDownloadAttempt r;
  r.operation_id = core::new_uuid_v4();
  r.asset = "runtime_manifest";
  slot = std::move(r);
}

// Sends no event and leaves stage, attempt and HTTP status as last recorded, so a snapshot taken
// afterwards still tells where the download stopped.
void fail_asset_operation(std::string_view error, uint64_t elapsed_ms, MonoTime attempt_start, uint64_t saved) {
  if (!slot) return;
  slot->phase = "failed";
  slot->reason = std::string(error);
  slot->elapsed_ms = elapsed_ms;
  slot->attempt_elapsed_ms = core::elapsed_ms(attempt_start, download_clock().mono_now());
  slot->retained_bytes = saved;
}

// Overwrites every field it handles: an empty retry_after or http_status clears the earlier value,
// so a caller that wants to keep the status must pass it in again.
void update_asset_operation(std::string_view stage, MonoTime operation_start, MonoTime attempt_start, uint32_t attempt,
                            uint32_t pass, uint64_t saved, std::optional<std::chrono::nanoseconds> retry_after,
                            std::optional<uint16_t> http_status) {
  if (!slot) return;
  const auto now = download_clock().mono_now();
  slot->stage = std::string(stage);
  slot->elapsed_ms = core::elapsed_ms(operation_start, now);
  slot->attempt_elapsed_ms = core::elapsed_ms(attempt_start, now);
  slot->attempt = attempt;
  slot->pass = pass;
  slot->retained_bytes = saved;
  if (retry_after) {
    // Whole seconds, rounded up so that the recorded wait is never shorter than the real one: 1.2
    // s gives 1 + 1 = 2, 2 s stays 2, and a negative wait gives 0.
    const auto ns = std::max<int64_t>(retry_after->count(), 0);
    const uint64_t whole = static_cast<uint64_t>(ns / 1'000'000'000);
    const bool frac = ns % 1'000'000'000 != 0;
    slot->retry_after_seconds = whole + (frac ? 1 : 0);
  } else {
    slot->retry_after_seconds.reset();
  }
  slot->http_status = http_status;
}

std::optional<AssetDownloadAttempt> snapshot_asset_operation() { return slot; }

// Keeps one entry per source, at its place in the list. A call without a rate drops the rate known
// before.
void set_operation_source_speed(std::string_view source, std::string_view state, std::optional<double> bps) {
  if (!slot) return;
  std::optional<uint64_t> rate;
  if (bps) rate = round_rate(*bps);
  for (auto& s : slot->speeds) {
    if (s.source == source) {
      s.source = std::string(source);
      s.state = std::string(state);
      s.bytes_per_second = rate;
      return;
    }
  }
  slot->speeds.push_back(AssetSourceSpeed{std::string(source), std::string(state), rate});
}

void set_operation_selection(std::string_view source, std::string_view selection) {
  if (!slot) return;
  slot->selected_source = std::string(source);
  slot->selection = std::string(selection);
}

void annotate_event_with_operation(nlohmann::json& fields, std::string_view event) {
  if (!slot) return;
  if (slot->operation_id) fields["operation_id"] = *slot->operation_id;
  if (event == "asset_source_status" && slot->attempt) fields["count"] = *slot->attempt;
}

bool same_source_status(std::string_view phase, std::string_view source, std::string_view final_host,
                        std::string_view reason, std::string_view route) {
  return slot && slot->phase == phase && slot->source == source && slot->final_host == final_host &&
         slot->reason == reason && slot->route == route;
}

void store_asset_operation(AssetDownloadAttempt record) { slot = std::move(record); }

void report_source_status(std::string_view phase, const Source& source, std::string_view final_host,
                          std::string_view reason, std::string_view route) {
  // An empty reason keeps the last one, so a later phase still carries the error that led to a
  // retry.
  const std::string kept = !reason.empty() ? std::string(reason) : (slot ? slot->reason : std::string());
  AssetDownloadAttempt next = slot.value_or(AssetDownloadAttempt{});
  next.phase = std::string(phase);
  next.source = source.id;
  next.final_host = std::string(final_host);
  next.reason = kept;
  next.route = std::string(route);
  if (same_source_status(next.phase, next.source, next.final_host, next.reason, next.route)) return;
  if (const auto& a = download_analytics().record_source_status) a(next.phase, source.url, kept);
  nlohmann::json fields = nlohmann::json::object();
  fields["phase"] = next.phase;
  fields["source"] = next.source;
  fields["status"] = "observed";
  // Uses the reason passed in, not the kept one, and only for this exact phase. "HTTP 503" gives
  // download-http-error; other texts go to the classifier.
  if (phase == "retrying" && !reason.empty()) {
    fields["reason_code"] = reason.size() >= 5 && reason.starts_with("HTTP ")
                                ? std::string("download-http-error")
                                : processing_progress::classify_error(reason);
  }
  if (route == "proxy" || route == "system" || route == "direct") fields["proxy_mode"] = std::string(route);
  if (next.http_status) fields["http_status"] = *next.http_status;
  if (next.retained_bytes) fields["bytes"] = *next.retained_bytes;
  if (next.elapsed_ms) fields["elapsed_ms"] = *next.elapsed_ms;
  // Still reads the old record, as the new one is stored last; a report that creates the thread's
  // first record therefore sends no operation_id or count.
  annotate_event_with_operation(fields, "asset_source_status");
  emit_log_event("info", "asset-download", "asset_source_status", std::move(fields));
  store_asset_operation(std::move(next));
}

uint64_t current_network_bytes() { return slot ? slot->network_bytes.value_or(0) : 0; }

void add_network_bytes(uint64_t n, MonoTime operation_start) {
  if (!slot) return;
  slot->network_bytes = slot->network_bytes.value_or(0) + n;
  slot->network_elapsed_ms = core::elapsed_ms(operation_start, download_clock().mono_now());
}

namespace {

// One template for both JSON types, so the two forms hold the same members. In the ordered type
// the order of these assignments is the order of the text output. Unset optionals and an empty
// speed list are left out; the five plain strings are written even when empty.
template <class J>
void fill(J& o, const AssetDownloadAttempt& r) {
  if (r.operation_id) o["operation_id"] = *r.operation_id;
  o["phase"] = r.phase;
  o["source"] = r.source;
  o["final_host"] = r.final_host;
  o["reason"] = r.reason;
  o["route"] = r.route;
  if (r.asset) o["asset"] = *r.asset;
  if (r.stage) o["stage"] = *r.stage;
  if (r.attempt) o["attempt"] = *r.attempt;
  if (r.pass) o["pass"] = *r.pass;
  if (r.elapsed_ms) o["elapsed_ms"] = *r.elapsed_ms;
  if (r.attempt_elapsed_ms) o["attempt_elapsed_ms"] = *r.attempt_elapsed_ms;
  if (r.retained_bytes) o["retained_bytes"] = *r.retained_bytes;
  if (r.network_bytes) o["network_bytes"] = *r.network_bytes;
  if (r.network_elapsed_ms) o["network_elapsed_ms"] = *r.network_elapsed_ms;
  if (r.retry_after_seconds) o["retry_after_seconds"] = *r.retry_after_seconds;
  if (r.http_status) o["http_status"] = *r.http_status;
  if (!r.speeds.empty()) {
    J list = J::array();
    for (const auto& s : r.speeds) {
      J e = J::object();
      e["source"] = s.source;
      e["state"] = s.state;
      if (s.bytes_per_second) e["bytes_per_second"] = *s.bytes_per_second;
      list.push_back(std::move(e));
    }
    o["speeds"] = std::move(list);
  }
  if (r.selected_source) o["selected_source"] = *r.selected_source;
  if (r.selection) o["selection"] = *r.selection;
}

}  // namespace

nlohmann::json download_attempt_json(const AssetDownloadAttempt& r) {
  nlohmann::json o = nlohmann::json::object();
  fill(o, r);
  return o;
}

nlohmann::ordered_json download_attempt_ordered(const AssetDownloadAttempt& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  fill(o, r);
  return o;
}

std::string download_attempt_text(const AssetDownloadAttempt& r) { return download_attempt_ordered(r).dump(); }

// The state is the record's phase, not the state stored with a speed. The rate is null while the
// current source has no measured speed.
nlohmann::json operation_source_summary() {
  if (!slot) return nullptr;
  nlohmann::json o = nlohmann::json::object();
  o["source"] = slot->source;
  o["state"] = slot->phase;
  std::optional<uint64_t> rate;
  for (const auto& s : slot->speeds)
    if (s.source == slot->source) rate = s.bytes_per_second;
  o["bytes_per_second"] = rate ? nlohmann::json(*rate) : nlohmann::json(nullptr);
  return o;
}

}  // namespace asset_download

/*
 * Judges whether a download source is too slow and picks the memos eligible for Ask AI media; the
 * two parts share no state. The speed test compares a per-thread byte counter with the probe's
 * starting values. The memo filter runs a listing through a field test, status and path checks,
 * and finally a merge-source check.
 */
#include "shared_objects/service_routines.h"

#include <algorithm>

#include "ask_ai/memo_references.h"
#include "processing_status/busy_status.h"
#include "workspace_database/record_store.h"

namespace asset_download {

namespace {
thread_local std::optional<uint64_t> received_on_this_thread;
}

uint64_t thread_received_bytes() { return received_on_this_thread.value_or(0); }
void set_thread_received_bytes(std::optional<uint64_t> bytes) { received_on_this_thread = bytes; }

bool source_too_slow(const SlowSourceProbe& probe, core::Clock::MonoTime now, uint64_t bytes_now) {
  auto elapsed = now - probe.started;
  if (elapsed < probe.minimum_observation) return false;
  if (!probe.source) return false;
  double seconds = std::chrono::duration<double>(elapsed).count();
  // A counter below its starting value counts as no gain; the unsigned subtraction would otherwise
  // wrap to a huge number.
  uint64_t gained = bytes_now > probe.bytes_at_start ? bytes_now - probe.bytes_at_start : 0;
  double rate = static_cast<double>(gained) / std::max(seconds, 0.001);
  // With a reference of 1000 bytes per second, 999 bytes in 2 s give 499.5 and are slow, while
  // 1000 bytes give exactly 500 and are not.
  return rate < probe.reference_rate / 2.0;
}

bool source_too_slow(const SlowSourceProbe& probe, const core::Clock& clock) {
  return source_too_slow(probe, clock.mono_now(), thread_received_bytes());
}

}  // namespace asset_download

namespace ask_ai_media {

namespace json = core::json;

MergeSourceCheck merge_source_check(storage::Connection& read_connection) {
  // The connection is captured by reference and must outlive the returned check.
  return [&read_connection](const json::Value& memo) -> core::Result<MergeSourceVerdict> {
    const bool present = TRY(ask_ai::memo_ids_with_merge_sources(read_connection, memo));
    return present ? MergeSourceVerdict::keep : MergeSourceVerdict::drop;
  };
}

core::Result<std::vector<json::Value>> eligible_memos(
    core::Result<std::vector<json::Value>> memos, const std::function<bool(const json::Value&)>& field_test,
    const MergeSourceCheck& merge_check) {
  if (!memos) return std::unexpected(memos.error());
  std::vector<json::Value> kept;
  for (auto& memo : *memos) {
    if (!field_test(memo)) continue;
    auto status = json::as_string(json::member(memo, "status"));
    if (status && pipeline::is_busy_status(*status)) continue;
    if (!json::member(memo, "source_path").is_string()) continue;
    // The merge check comes last, so a memo already ruled out cannot end the whole snapshot with
    // an error from it.
    auto verdict = TRY(merge_check(memo));
    if (verdict == MergeSourceVerdict::keep) kept.push_back(std::move(memo));
  }
  return kept;
}

core::Result<std::vector<json::Value>> eligible_memos_snapshot(
    storage::Connection& read_connection, const std::function<bool(const json::Value&)>& field_test,
    const MergeSourceCheck& merge_check) {
  // An empty std::function tests as false, which selects the production check.
  return eligible_memos(workspace_database::list_records(read_connection, "memo"), field_test,
                        merge_check ? merge_check : merge_source_check(read_connection));
}

}  // namespace ask_ai_media

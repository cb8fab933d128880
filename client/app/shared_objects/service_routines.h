#pragma once
// Two small routines built like the shared objects: the slow-source test of the multi-source
// asset download and the eligible-memo snapshot of the Ask AI media service.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "storage/sqlite.h"

namespace asset_download {

struct SlowSourceProbe {
  std::optional<std::string> source;  // the source under observation; none: never slow
  double reference_rate = 0;          // bytes per second
  std::chrono::nanoseconds minimum_observation{0};
  core::Clock::MonoTime started{};
  uint64_t bytes_at_start = 0;
};

// The bytes the calling download thread has received so far; 0 when it records no transfer.
uint64_t thread_received_bytes();
void set_thread_received_bytes(std::optional<uint64_t> bytes);

// Slow when, after the minimum observation time, the rate since the start (elapsed time at least
// 1 ms) is strictly below half the reference rate.
bool source_too_slow(const SlowSourceProbe& probe, core::Clock::MonoTime now, uint64_t bytes_now);
bool source_too_slow(const SlowSourceProbe& probe, const core::Clock& clock = core::real_clock());

}  // namespace asset_download

namespace ask_ai_media {

enum class MergeSourceVerdict { keep, drop };
// ask_ai::memo_ids_with_merge_sources on the same read connection.
using MergeSourceCheck = std::function<core::Result<MergeSourceVerdict>(const core::json::Value& memo)>;
// The production check on `read_connection`: kept when every merge source is still present.
MergeSourceCheck merge_source_check(storage::Connection& read_connection);

// The memos (in list order) that pass `field_test`, are not busy processing, have a text
// "source_path" and pass the merge-source check (the production one on the snapshot's connection
// when none is given). Errors of the listing or the check end the
// snapshot with that error.
core::Result<std::vector<core::json::Value>> eligible_memos(
    core::Result<std::vector<core::json::Value>> memos,
    const std::function<bool(const core::json::Value&)>& field_test, const MergeSourceCheck& merge_check);
core::Result<std::vector<core::json::Value>> eligible_memos_snapshot(
    storage::Connection& read_connection, const std::function<bool(const core::json::Value&)>& field_test,
    const MergeSourceCheck& merge_check = {});

}  // namespace ask_ai_media

#pragma once
// The journal mirror: every record the runtime journal accepts becomes one diagnostic event of
// module "runtime" (held by the start-up buffer until the SDK is published). Export records carry
// their ids; error records are attributed with a report plan only the first time their key is
// seen within 600 s, repeats become warnings without a plan; installation outcomes and a failed
// disk-space check are attributed too. The journal's record path only hands the record (moved,
// with its time) to a bounded queue that never blocks: a full queue drops the record and counts
// it. One mirror thread applies the rules in queue order and records the events; it does no
// input or output of its own beyond that, and never holds the de-duplication lock while an event
// is recorded. Applied inline on the journal's thread the rules cost 1.3-1.7x the record path
// alone (bench/analytics_bench, Release), above the 1.2x the record path may pay; handed over,
// 1.03-1.15x.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace diagnostic_bridge {

inline constexpr std::chrono::seconds kMirrorDedupWindow{600};
inline constexpr size_t kMirrorDedupKeysCap = 255;
inline constexpr size_t kMirrorQueueCapacity = 4096;

void mirror_journal_record(std::string_view level, std::string_view module, std::string_view event,
                           core::json::Value fields);

// Waits until every record handed over before the call has been mirrored; false on timeout.
bool flush_journal_mirror(std::chrono::nanoseconds timeout, const core::Clock& clock = core::real_clock());
// Records dropped because the queue was full.
uint64_t mirror_dropped_records();

// The de-duplication table's clock (the real one unless a test sets its own) and its reset.
void set_mirror_clock_for_test(const core::Clock* clock);
void clear_mirror_dedup_for_test();
size_t mirror_dedup_size();

}  // namespace diagnostic_bridge

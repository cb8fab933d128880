#pragma once
// The journal mirror: every record the runtime journal accepts becomes one diagnostic event of
// module "runtime" (held by the start-up buffer until the SDK is published). Export records carry
// their ids; error records are attributed with a report plan only the first time their key is
// seen within 600 s, repeats become warnings without a plan; installation outcomes and a failed
// disk-space check are attributed too. It runs on the journal's calling thread and does no input
// or output of its own: the start-up buffer and the SDK only queue what it hands them. The
// de-duplication lock is never held while an event is recorded.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/clock.h"
#include "core/json.h"

namespace diagnostic_bridge {

inline constexpr std::chrono::seconds kMirrorDedupWindow{600};
inline constexpr size_t kMirrorDedupKeysCap = 255;

void mirror_journal_record(std::string_view level, std::string_view module, std::string_view event,
                           core::json::Value fields);

// The de-duplication table's clock (the real one unless a test sets its own) and its reset.
void set_mirror_clock_for_test(const core::Clock* clock);
void clear_mirror_dedup_for_test();
size_t mirror_dedup_size();

}  // namespace diagnostic_bridge

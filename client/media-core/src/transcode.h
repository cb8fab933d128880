#pragma once
// The parallel path of the video transcode and the decision that picks it.
#include <cstdint>

#include "maltorin/maltorin_core.h"
#include "operations.h"
#include "transcode_stages.h"

namespace maltorin {

struct AdaptiveParallelDecision {
  int32_t segments = 1;
  int32_t cpu_limit = 1;
  int32_t memory_limit = 1;
  uint32_t logical_cpus = 0;
  uint64_t total_memory_bytes = 0;
  uint64_t available_memory_bytes = 0;
  uint64_t reserve_bytes = 0;
  uint64_t worker_budget_bytes = 0;
  bool memory_known = false;
  bool hw_requested = false;
  bool hw_active = false;
  GpuMemoryInfo gpu_memory;
  bool gpu_guard = false;
};

AdaptiveParallelDecision choose_parallelism(int width, int height, bool hw_requested,
                                            const stages::HardwareDecoder* hw);
void log_parallel_decision(double duration, const AdaptiveParallelDecision& d);

// 0 on success; -201 merge failed, -202 merge timed out, -203 cancelled; other codes make the
// caller fall back to its single pipeline.
int32_t transcode_parallel_adaptive(const char* input, const char* output, int short_side, const char* state_dir,
                                    int segments, bool hardware, const int32_t* cancel, MediaProgressFn progress,
                                    void* user, double fps, double duration);

// The merge's time limit in seconds for an input of `duration` seconds.
int merge_time_limit_seconds(double duration);

}  // namespace maltorin

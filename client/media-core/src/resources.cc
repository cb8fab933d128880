// Machine size for heavy local work: processors, memory, GPU memory and free disk space.
//
// Linux: /proc/cpuinfo for the processor brand, /proc/meminfo for memory. Available memory is the
// kernel's MemAvailable (free plus reclaimable page cache), the counterpart of free plus inactive
// pages. Without a discrete GPU the machine is the unified-memory case, with GPU memory unknown.
#include <sched.h>
#include <sys/statvfs.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "internal.h"
#include "operations.h"

namespace maltorin {

namespace {

std::string cpu_brand() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("model name", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto start = line.find_first_not_of(" \t", colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return {};
}

// kB figures of /proc/meminfo; false when a key is missing.
bool meminfo(uint64_t& total, uint64_t& available) {
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0;
  std::string unit;
  bool have_total = false, have_available = false;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") {
      total = value * 1024;
      have_total = true;
    } else if (key == "MemAvailable:") {
      available = value * 1024;
      have_available = true;
    }
  }
  return have_total && have_available && total > 0;
}

using internal::copy_text;

}  // namespace

// The processors this process may run on (a container or taskset gives fewer than the machine has),
// since callers size their thread pools by it.
static unsigned available_cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

SystemResourceInfo query_system_resources() {
  SystemResourceInfo info;
  info.logical_cpu_count = available_cpu_count();
  info.cpu_brand = cpu_brand();
  uint64_t total = 0, available = 0;
  if (meminfo(total, available)) {
    info.total_memory_bytes = total;
    info.available_memory_bytes = available;
    info.valid = true;
  }
  return info;
}

GpuMemoryInfo query_gpu_memory(const char* /*adapter_name*/) {
  GpuMemoryInfo gpu;
  gpu.name = "unified GPU";
  gpu.kind = 2;
  return gpu;
}

GpuMemoryInfo query_d3d11_gpu_memory(const void* /*device*/) { return {}; }

int32_t query_system_resources_for_gpu(const char* adapter_name, SystemResources* out) {
  if (out == nullptr) return -1;
  SystemResourceInfo sys = query_system_resources();
  GpuMemoryInfo gpu = query_gpu_memory(adapter_name);
  std::memset(out, 0, sizeof *out);
  out->logical_cpu_count = sys.logical_cpu_count;
  out->total_memory_bytes = sys.total_memory_bytes;
  out->available_memory_bytes = sys.available_memory_bytes;
  out->gpu_dedicated_bytes = gpu.dedicated_bytes;
  out->gpu_shared_bytes = gpu.shared_bytes;
  out->gpu_budget_bytes = gpu.budget_bytes;
  out->gpu_usage_bytes = gpu.usage_bytes;
  out->memory_valid = sys.valid ? 1 : 0;
  out->gpu_memory_valid = gpu.valid ? 1 : 0;
  out->gpu_memory_kind = gpu.kind;
  out->gpu_adapter_value = gpu.adapter_value;
  copy_text(out->gpu_name, sizeof out->gpu_name, gpu.name);
  copy_text(out->cpu_brand, sizeof out->cpu_brand, sys.cpu_brand);
  return 0;
}

int32_t available_disk_bytes(const char* path, uint64_t* out_bytes) {
  if (path == nullptr || out_bytes == nullptr) return -1;
  struct statvfs st{};
  if (statvfs(internal::path_from_utf8(path).c_str(), &st) != 0) return -1;
  *out_bytes = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
  return 0;
}

}  // namespace maltorin

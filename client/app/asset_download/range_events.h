#pragma once
// One attempt's shared state and the handler of the events of its range loop: network bytes,
// saved progress, contributing sources, and the cancel > stall > slower-source checks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>

#include "asset_download/guard.h"
#include "asset_download/sources.h"

namespace asset_download {

struct TransferFailure {
  std::string message;
  std::chrono::nanoseconds retry_after{0};
  bool reject_source = false;
  bool fatal = false;
};

struct SourceSpeedWindow {
  std::optional<std::pair<std::string, double>> faster;  // source id, bytes per second
  std::chrono::nanoseconds minimum{std::chrono::seconds(30)};
  MonoTime start{};
  uint64_t bytes_at_start = 0;
};

// True when, after the window's minimum length, the network rate since its start is under half
// the faster source's rate.
bool source_much_slower(const SourceSpeedWindow& window);

// What the range loop and the handler work on; every pointer refers to state of the download.
struct RangeEventContext {
  std::string* final_host = nullptr;
  MonoTime operation_start{};
  MonoTime attempt_start{};
  uint32_t attempt = 0;
  uint32_t* pass = nullptr;
  std::filesystem::path destination;
  const Source* source = nullptr;
  std::set<std::string>* contributing = nullptr;
  MonoTime last_report{};
  uint64_t last_saved = 0;
  const AssetProgressSink* sink = nullptr;
  MonoTime* last_progress = nullptr;
  SourceSpeedWindow* window = nullptr;
  TransferStats* stats = nullptr;
  uint32_t* consecutive_failures = nullptr;
  const Cancellation* cancel = nullptr;
  std::string proxy_mode;
};

namespace range_event {
struct Response {
  std::string final_host;
  std::string route;
  uint16_t http_status = 0;
};
struct Received {
  uint64_t bytes = 0;
  bool buffered = false;
};
struct Saved {
  uint64_t saved_bytes = 0;
};
struct Ranges {
  uint64_t in_flight = 0;
  uint64_t completed = 0;
};
struct Tick {};
}  // namespace range_event

using RangeEvent =
    std::variant<range_event::Response, range_event::Received, range_event::Saved, range_event::Ranges, range_event::Tick>;

std::optional<TransferFailure> handle_range_event(RangeEventContext& ctx, const RangeEvent& event);

// The three failures of the handler.
TransferFailure cancelled_failure();
TransferFailure stalled_failure();
TransferFailure slower_failure();

}  // namespace asset_download

#include "asset_download/range_events.h"

#include <algorithm>
#include <system_error>

#include "shared_objects/service_routines.h"

namespace asset_download {

TransferFailure cancelled_failure() { return TransferFailure{std::string(kCancelledText), {}, false, true}; }
TransferFailure stalled_failure() { return TransferFailure{std::string(kStalledText), {}, false, true}; }
TransferFailure slower_failure() { return TransferFailure{std::string(kSlowerText), {}, false, false}; }

bool source_much_slower(const SourceSpeedWindow& w) {
  const SlowSourceProbe probe{w.faster ? std::optional<std::string>(w.faster->first) : std::nullopt,
                              w.faster ? w.faster->second : 0.0, w.minimum, w.start, w.bytes_at_start};
  return source_too_slow(probe, download_clock().mono_now(), current_network_bytes());
}

namespace {

void progress_report(RangeEventContext& ctx, uint64_t n) {
  auto snap = snapshot_asset_operation();
  std::optional<uint16_t> status = snap ? snap->http_status : std::nullopt;
  if (status)
    if (const auto& b = download_analytics().with_download_state_b) b(*status);
  update_asset_operation("body_read", ctx.operation_start, ctx.attempt_start, ctx.attempt, *ctx.pass, n, std::nullopt,
                         status);
  if (ctx.sink && *ctx.sink) (*ctx.sink)(n);
  ctx.last_report = download_clock().mono_now();
}

}  // namespace

std::optional<TransferFailure> handle_range_event(RangeEventContext& ctx, const RangeEvent& event) {
  const auto& clock = download_clock();
  if (const auto* e = std::get_if<range_event::Response>(&event)) {
    *ctx.final_host = e->final_host;
    std::error_code ec;
    const auto size = std::filesystem::file_size(ctx.destination, ec);
    const uint64_t retained = ec ? 0 : size;
    if (const auto& b = download_analytics().with_download_state_b) b(e->http_status);
    update_asset_operation("body_read", ctx.operation_start, ctx.attempt_start, ctx.attempt, *ctx.pass, retained,
                           std::nullopt, e->http_status);
    if (e->http_status >= 200 && e->http_status <= 299) {
      report_source_status("downloading", *ctx.source, e->final_host, "", e->route);
      ctx.contributing->insert(ctx.source->id + " (" + e->final_host + ")");
    }
    return std::nullopt;
  }
  if (const auto* e = std::get_if<range_event::Received>(&event)) {
    add_network_bytes(e->bytes, ctx.operation_start);
    if (!e->buffered) return std::nullopt;
    if (clock.mono_now() - ctx.last_report < std::chrono::milliseconds(100)) return std::nullopt;
    progress_report(ctx, ctx.last_saved);
    return std::nullopt;
  }
  if (const auto* e = std::get_if<range_event::Saved>(&event)) {
    if (e->saved_bytes > ctx.last_saved) *ctx.last_progress = clock.mono_now();
    ctx.last_saved = e->saved_bytes;
    progress_report(ctx, e->saved_bytes);
    if (source_much_slower(*ctx.window)) return slower_failure();
    if (clock.mono_now() - ctx.window->start >= ctx.window->minimum) {
      ctx.window->start = clock.mono_now();
      ctx.window->bytes_at_start = current_network_bytes();
    }
    return std::nullopt;
  }
  if (const auto* e = std::get_if<range_event::Ranges>(&event)) {
    if (e->completed > ctx.stats->count) {
      *ctx.consecutive_failures = 0;
      *ctx.pass = 1;
    }
    ctx.stats->sample_count = e->in_flight;
    ctx.stats->count = e->completed;
    return std::nullopt;
  }
  // Tick.
  if (ctx.cancel && ctx.cancel->requested()) return cancelled_failure();
  if (std::chrono::duration_cast<std::chrono::seconds>(clock.mono_now() - *ctx.last_progress) >= kStallLimit)
    return stalled_failure();
  if (source_much_slower(*ctx.window)) return slower_failure();
  emit_transfer_stats(*ctx.stats, *ctx.source, ctx.proxy_mode, *ctx.final_host, "downloading", false);
  return std::nullopt;
}

}  // namespace asset_download

/*
 * Brings one file to its destination by trying sources in turn until its length and SHA-256 match.
 * download_asset loops over three steps: choose a source, wait out its cool-down, then attempt a
 * transfer; once the file has its full length, the attempt step verifies it instead. The length on
 * disk is the record of progress and is read again before each attempt, so a retry, a switch of
 * source or a later call resumes from there. Job state is lent by the caller, while source
 * failures are remembered across calls in a table behind a mutex.
 */
#include "asset_download/driver.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>

#include "asset_download/range_events.h"
#include "asset_download/sources.h"
#include "asset_download_ranges/transfer.h"
#include "core/digest.h"
#include "download_http/download_http.h"

namespace asset_download {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

struct RecentFailures {
  std::mutex mu;
  std::unordered_map<std::string, MonoTime> at;
};
RecentFailures& recent_failures() {
  // Never destroyed, so a worker still running at exit can lock it.
  static RecentFailures* r = new RecentFailures();
  return *r;
}

// The proxy mode is part of the key, so a source that failed through the system proxy is still
// tried directly.
std::string failure_key(std::string_view proxy, std::string_view sha, std::string_view id) {
  return fmt::format("{}:{}:{}", proxy, sha, id);
}

std::string mbps(double bps) { return fmt::format("{:.1f} MB/s", bps / 1'000'000.0); }

}  // namespace

uint64_t file_length(const std::filesystem::path& p) {
  // Measured without following a link: what a link points at is not ours to count.
  return asset_download_ranges::partial_file_length(p).value_or(0);
}

DownloadTuning thread_download_tuning() {
  thread_local const DownloadTuning tuning{};
  return tuning;
}

// Jitter comes from the wall clock's milliseconds: 0 to 500 are taken as they are, 501 to 999 fold
// down to 0 to 498. With n = 1 at .750 s the delay is 2000 + 249 = 2249 ms.
milliseconds backoff_delay(uint32_t n) {
  const int64_t base = 1000LL << std::min<uint32_t>(n, 4);
  const auto since_epoch = download_clock().wall_now().time_since_epoch();
  int64_t jitter = 0;
  if (since_epoch.count() >= 0) {
    jitter = std::chrono::duration_cast<milliseconds>(since_epoch).count() % 1000;
    if (jitter > 500) jitter -= 501;
  }
  return milliseconds(std::min<int64_t>(base + jitter, 30'000));
}

void clear_recent_failures() {
  std::lock_guard lock(recent_failures().mu);
  recent_failures().at.clear();
}

// Blocks until the file is verified or the download ends with an error. st.last_progress must be
// set on entry, since the 180 s stall check counts from it. On a cancel, a stall or the end of the
// last pass the saved bytes stay for the next call to resume.
core::Status download_asset(const DownloadRequest& rq, const DownloadTuning& tuning, DownloadJobState& st) {
  const auto& clock = download_clock();
  auto report = [&] { if (rq.sink) rq.sink(file_length(rq.destination)); };
  auto cancelled = [&] { return rq.cancel.requested(); };

  // 1. Start.
  if (cancelled()) return core::fail(std::string(kCancelledText));
  // Only a regular file of ours is resumed, hashed or written: never what a planted link names.
  TRY(asset_download_ranges::partial_file_length(rq.destination));
  std::error_code ec;
  // More bytes than expected cannot be the start of this file, so it begins again from zero.
  if (std::filesystem::exists(rq.destination, ec) && file_length(rq.destination) > rq.expected_size) {
    if (!std::filesystem::remove(rq.destination, ec)) return core::fail(core::os_error_text(ec.value()));
  }
  // For a file already at full length. A read error keeps the file; a wrong digest removes it and
  // fails, so the next call starts from zero instead of meeting the same bytes again.
  auto verify_saved = [&]() -> core::Status {
    report();
    auto digest = core::sha256_file_hex(rq.destination);
    if (!digest) return core::fail(digest.error().message);
    if (*digest == rq.expected_sha256) return {};
    if (!std::filesystem::remove(rq.destination, ec)) return core::fail(core::os_error_text(ec.value()));
    return core::fail("Saved complete file failed SHA-256 verification; invalid partial removed");
  };
  if (file_length(rq.destination) == rq.expected_size) return verify_saved();

  // 2. Sources.
  const std::string route = rq.proxy_mode == "system" ? "system proxy" : "direct";
  const download_http::DownloadClientSet clients(rq.proxy_mode);
  std::vector<Source> listed;
  if (rq.explicit_sources && !rq.explicit_sources->empty()) {
    listed.assign(rq.explicit_sources->begin(),
                  rq.explicit_sources->begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(4, rq.explicit_sources->size())));
  } else {
    listed = source_registry_for(rq.configured_url, rq.expected_size, rq.expected_sha256);
  }
  {
    // Sources that failed for this file within the last 300 s are left out, unless that would
    // leave none: then the full list is used.
    std::vector<Source> kept;
    const auto now = clock.mono_now();
    std::lock_guard lock(recent_failures().mu);
    for (const auto& s : listed) {
      auto it = recent_failures().at.find(failure_key(rq.proxy_mode, rq.expected_sha256, s.id));
      if (it != recent_failures().at.end() && now - it->second < std::chrono::seconds(300)) continue;
      kept.push_back(s);
    }
    if (!kept.empty()) listed = std::move(kept);
  }
  auto [sources, measured] = select_sources(listed, rq.proxy_mode, tuning.large_file_threshold <= rq.expected_size);
  // rejected bars a source for the rest of the call. slow and failed only bar it as the target of
  // a speed switch; it still gets its turn in the list.
  std::set<std::string> rejected, slow, failed, contributing;
  std::map<std::string, MonoTime> not_before;
  size_t index = 0;
  uint32_t switch_count = 0, consecutive_failures = 0;
  std::string final_host, previous_source, last_failure;
  std::optional<std::string> pending_switch;
  Source current;
  SourceSpeedWindow window;
  auto restart_window = [&] {
    window.start = clock.mono_now();
    window.bytes_at_start = current_network_bytes();
  };
  auto snapshot_status = [&]() -> std::optional<uint16_t> {
    auto snap = snapshot_asset_operation();
    std::optional<uint16_t> s = snap ? snap->http_status : std::nullopt;
    if (s)
      if (const auto& b = download_analytics().with_download_state_b) b(*s);
    return s;
  };

  // Hashes what the attempts write while they write it, so verifying costs no second pass.
  std::optional<asset_download_ranges::WrittenDigest> digest;

  // Each step falls through to the next in the same round. Paths that repeat a source re-enter at
  // CoolDown, those that change it at SourceStart.
  enum class Step { SourceStart, CoolDown, Attempt };
  Step step = Step::SourceStart;
  for (;;) {
    if (step == Step::SourceStart) {
      while (index < sources.size() && rejected.contains(sources[index].id)) ++index;
      if (index >= sources.size()) {
        // 8. End of a pass.
        const bool all_rejected = std::all_of(sources.begin(), sources.end(),
                                              [&](const Source& s) { return rejected.contains(s.id); });
        // With pass starting at 1, the ends of passes 1 and 2 wait about 2 s and 4 s, and the end
        // of pass 3 fails. An empty list also counts as all rejected, so it fails here at once.
        if (st.pass > 2 || all_rejected) {
          return core::fail(fmt::format("Download paused after {} of {} bytes; {}. Retry resumes saved bytes",
                                        file_length(rq.destination), rq.expected_size, last_failure));
        }
        const auto delay = backoff_delay(st.pass);
        update_asset_operation("backoff", st.operation_start, st.attempt_start, st.attempt, st.pass,
                               file_length(rq.destination), delay, snapshot_status());
        report();
        if (auto w = guarded_backoff_wait(delay, st.last_progress, rq.cancel); !w) return core::fail(w.error());
        st.pass += 1;
        index = 0;
        continue;
      }
      consecutive_failures = 0;
      final_host.clear();
      current = sources[index];
      std::string reason = pending_switch ? std::move(*pending_switch) : last_failure;
      pending_switch.reset();
      const char* phase = previous_source.empty()         ? "downloading"
                          : previous_source == current.id ? "retrying"
                                                          : "switching_source";
      report_source_status(phase, current, "", reason, route);
      previous_source = current.id;
      report();
      window = SourceSpeedWindow{};
      window.minimum = tuning.min_speed_window;
      // A target for a speed switch is looked for only until two switches were made, which stops
      // sources from trading places without end. It is the fastest measured source not yet slow,
      // failed or rejected; on equal speeds the later in the list wins.
      if (switch_count < 2) {
        for (const auto& s : sources) {
          if (s.id == current.id || rejected.contains(s.id) || slow.contains(s.id) || failed.contains(s.id)) continue;
          auto it = measured.find(s.id);
          if (it == measured.end()) continue;
          if (!window.faster || std::strong_order(it->second, window.faster->second) >= 0)
            window.faster = std::make_pair(s.id, it->second);
        }
      }
      restart_window();
      step = Step::CoolDown;
    }
    if (step == Step::CoolDown) {
      // 4. Cool-down.
      auto it = not_before.find(current.id);
      const auto now = clock.mono_now();
      // The cool-down is a point in time, so work on other sources counts toward it: 4 s set 3 s
      // ago leaves 1 s to wait.
      if (it != not_before.end() && it->second > now) {
        const auto remaining = it->second - now;
        update_asset_operation("backoff", st.operation_start, st.attempt_start, st.attempt, st.pass,
                               file_length(rq.destination), remaining, snapshot_status());
        report();
        if (auto w = guarded_backoff_wait(remaining, st.last_progress, rq.cancel); !w) return core::fail(w.error());
        // Time spent waiting must not lower the source's average speed.
        restart_window();
      }
      step = Step::Attempt;
    }
    // 5. Attempt.
    if (cancelled()) return core::fail(std::string(kCancelledText));
    const uint64_t saved = file_length(rq.destination);
    if (saved != rq.expected_size) {
      st.attempt += 1;
      st.attempt_start = clock.mono_now();
      if (const auto& n = download_analytics().note_attempt_source) n(current.url, current.id);
      update_asset_operation("request_headers", st.operation_start, st.attempt_start, st.attempt, st.pass, saved,
                             std::nullopt, std::nullopt);
      report();
      if (!digest) digest.emplace(rq.destination);
      digest->rewind(saved);
      digest->grown(saved);
      auto stats = new_transfer_stats(st.operation_start, rq.expected_size >= kLargeFileBytes);
      // The pointers lead to this call's own state, so what the transfer writes there, such as the
      // contributing sources named in the last error, is seen by the steps that follow.
      TransferInputs in;
      in.clients = &clients;
      in.proxy_mode = rq.proxy_mode;
      in.source = &current;
      in.destination = rq.destination;
      in.file_size = rq.expected_size;
      in.saved = saved;
      in.last_byte = rq.expected_size - 1;
      in.expected_sha256 = rq.expected_sha256;
      in.last_progress = &st.last_progress;
      in.last_progress_at_start = st.last_progress;
      in.window = &window;
      in.operation_start = st.operation_start;
      in.attempt_start = st.attempt_start;
      in.attempt = st.attempt;
      in.pass = &st.pass;
      in.final_host = &final_host;
      in.contributing = &contributing;
      in.sink = &rq.sink;
      in.cancel = &rq.cancel;
      in.stats = &stats;
      in.consecutive_failures = &consecutive_failures;
      in.digest = &*digest;
      auto failure = transfer_from_source(in);
      emit_transfer_stats(stats, current, rq.proxy_mode, final_host, failure ? "failed" : "verifying", true);
      // Success is not yet proof of a complete file: the next round reads the length again and
      // either verifies or, if bytes are still missing, attempts the same source with the pass
      // count back at 1.
      if (!failure) {
        consecutive_failures = 0;
        st.pass = 1;
        not_before.erase(current.id);
        step = Step::CoolDown;
        continue;
      }
      // The stop text itself is the signal, so it has to come through the transfer unchanged.
      if (failure->message == kSlowerText) {
        // 6.2 Speed switch.
        const uint64_t now_saved = file_length(rq.destination);
        const auto elapsed = clock.mono_now() - window.start;
        double speed = 0;
        // A window shorter than the minimum counts as speed 0. Otherwise 60,000,000 bytes in 30 s
        // give 2.0 MB/s; a byte counter lower than at the start gives 0 instead of wrapping.
        if (elapsed >= window.minimum) {
          const uint64_t now_bytes = current_network_bytes();
          const uint64_t delta = now_bytes > window.bytes_at_start ? now_bytes - window.bytes_at_start : 0;
          speed = static_cast<double>(delta) / std::max(std::chrono::duration<double>(elapsed).count(), 0.001);
        }
        // With no measured target the next source is taken, without counting a switch or a
        // failure.
        if (!window.faster) {
          ++index;
          step = Step::SourceStart;
          continue;
        }
        const auto [faster_id, faster_speed] = *window.faster;
        switch_count += 1;
        slow.insert(current.id);
        measured[current.id] = speed;
        if (!final_host.empty()) remember_source_speed(speed_key(rq.proxy_mode, current.id, current.url), speed);
        set_operation_source_speed(current.id, "observed", speed);
        set_operation_selection(faster_id, "slow_switch");
        const uint64_t elapsed_ms = core::elapsed_ms(window.start, clock.mono_now());
        pending_switch = fmt::format("{} averaged {} over {} s, under half of {}'s measured {}; resuming at byte {}",
                                     current.id, mbps(speed), elapsed_ms / 1000, faster_id, mbps(faster_speed),
                                     now_saved);
        nlohmann::json fields = nlohmann::json::object();
        fields["phase"] = "switching_source";
        fields["status"] = "observed";
        fields["reason_code"] = "source-slow";
        fields["source"] = faster_id;
        fields["from_source"] = current.id;
        fields["bytes"] = now_saved;
        fields["elapsed_ms"] = elapsed_ms;
        fields["count"] = switch_count;
        if (auto f = speed_field(current.id)) fields[std::string(*f)] = round_rate(speed);
        if (auto f = speed_field(faster_id)) fields[std::string(*f)] = round_rate(faster_speed);
        annotate_event_with_operation(fields, "asset_speed_switch");
        emit_log_event("info", "asset-download", "asset_speed_switch", std::move(fields));
        // 6.2.7 The faster source next, the slow one at the end.
        auto fit = std::find_if(sources.begin(), sources.end(), [&](const Source& s) { return s.id == faster_id; });
        if (fit != sources.end()) {
          const auto pos = static_cast<size_t>(fit - sources.begin());
          Source faster = *fit;
          sources.erase(fit);
          // Erasing an entry before the current one moves it down by one. With [A, B, C], A
          // current and C faster, the list becomes [C, B, A] with index still 0, so C runs next
          // and A is reached again last.
          if (pos < index) --index;
          Source slow_source = sources[index];
          sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(index));
          sources.insert(sources.begin() + static_cast<std::ptrdiff_t>(index), std::move(faster));
          sources.push_back(std::move(slow_source));
        }
        step = Step::SourceStart;
        continue;
      }
      // 6.3 Any other failure.
      if (failure->fatal) return core::fail(failure->message);
      consecutive_failures += 1;
      last_failure = failure->message;
      failed.insert(current.id);
      // retry_after can lengthen the back-off but not shorten it: a first failure gives 2 to 2.5
      // s, and a retry_after of 10 s makes it 10 s.
      const auto delay = std::max<nanoseconds>(backoff_delay(consecutive_failures), failure->retry_after);
      const auto now = clock.mono_now();
      // Keeps a huge retry_after from overflowing the sum. 181 s is just past the stall limit, so
      // waiting it out in full ends as a stall.
      if (delay > std::chrono::hours(24 * 365)) {
        not_before[current.id] = now + std::chrono::seconds(181);
      } else {
        not_before[current.id] = now + delay;
      }
      report_source_status("retrying", current, final_host, last_failure, route);
      auto snap = snapshot_asset_operation();
      update_asset_operation(snap && snap->stage ? *snap->stage : std::string(), st.operation_start, st.attempt_start,
                             st.attempt, st.pass, file_length(rq.destination), delay, snapshot_status());
      report();
      // The first failure in a row gets a second try on the same source after its cool-down; the
      // second, or a rejection, moves on.
      if (!failure->reject_source && consecutive_failures == 1) {
        restart_window();
        step = Step::CoolDown;
        continue;
      }
      if (failure->reject_source) rejected.insert(current.id);
      {
        // Recorded only when the source is given up, so later calls skip it for 300 s. The table
        // is emptied once it holds 128 entries, which bounds its size.
        std::lock_guard lock(recent_failures().mu);
        auto& map = recent_failures().at;
        if (map.size() > 127) map.clear();
        map[failure_key(rq.proxy_mode, rq.expected_sha256, current.id)] = clock.mono_now();
      }
      ++index;
      step = Step::SourceStart;
      continue;
    }
    // 7. Verification.
    report_source_status("verifying", current, final_host, "", route);
    update_asset_operation("verify", st.operation_start, st.attempt_start, st.attempt, st.pass, saved, std::nullopt,
                           std::nullopt);
    report();
    // The digest gathered while writing is preferred; without one the whole file is read.
    std::optional<std::string> written = digest ? digest->finish(saved) : std::nullopt;
    core::Result<std::string> hex = written ? core::Result<std::string>(std::move(*written))
                                            : core::sha256_file_hex(rq.destination);
    if (!hex) return core::fail(hex.error().message);
    if (*hex == rq.expected_sha256) {
      record_operation_phase("verify", st.operation_start, st.attempt_start, st.attempt, st.pass, saved, std::nullopt,
                             std::nullopt);
      report_source_status("complete", current, final_host, "", route);
      report();
      return {};
    }
    // Removed because a resume adds to saved bytes and could never mend wrong ones.
    if (!std::filesystem::remove(rq.destination, ec)) return core::fail(core::os_error_text(ec.value()));
    if (rq.sink) rq.sink(0);
    std::string set;
    for (const auto& c : contributing) {
      if (!set.empty()) set += ", ";
      set += "\"" + c + "\"";
    }
    return core::fail(fmt::format(
        "Downloaded file failed SHA-256 verification (last source {}, host {}); invalid partial removed; "
        "contributing sources: {{{}}}",
        current.id, final_host, set));
  }
}

}  // namespace asset_download

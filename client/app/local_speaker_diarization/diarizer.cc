// The offline diarizer: windows -> local speakers -> embeddings -> clusters -> turns.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/thread_signal_stack.h"
#include "local_speaker_diarization/speaker_engine.h"

namespace local_speaker_diarization {
namespace {

constexpr std::string_view kCancelled = "Speaker diarization was cancelled";
// Fewer clean (single-speaker) frames than this: the speaker's embedding uses its overlapped
// frames too.
constexpr size_t kMinCleanFrames = 10;
constexpr size_t kMinEmbeddingAudio = 400;  // one feature frame

// Runs job(index, worker) for every index on `threads` threads (the caller's among them); each
// worker index owns its own state. Indices are taken in order; results go to per-index slots.
template <class Job>
void run_parallel(size_t count, size_t threads, Job&& job) {
  threads = std::max<size_t>(1, std::min(threads, count));
  std::atomic<size_t> next{0};
  auto work = [&](size_t worker) {
    core::ensure_thread_signal_stack();
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) job(i, worker);
  };
  std::vector<std::jthread> pool;
  for (size_t w = 1; w < threads; ++w) pool.emplace_back(work, w);
  work(0);
}

bool cancelled(const std::atomic<bool>* cancel) { return cancel != nullptr && cancel->load(std::memory_order_acquire); }

struct EmbeddingJob {
  size_t window = 0;
  size_t speaker = 0;
  std::vector<std::pair<size_t, size_t>> spans;  // sample [start, end) in the recording
};

std::vector<std::pair<size_t, size_t>> frame_spans(const uint8_t* activity, size_t speaker, bool clean_only, size_t start,
                                                   size_t n) {
  std::vector<std::pair<size_t, size_t>> spans;
  for (size_t f = 0; f < kWindowFrames; ++f) {
    const uint8_t* row = activity + f * kLocalSpeakers;
    if (row[speaker] == 0) continue;
    if (clean_only) {
      size_t others = 0;
      for (size_t k = 0; k < kLocalSpeakers; ++k) others += k != speaker && row[k] != 0 ? 1 : 0;
      if (others > 0) continue;
    }
    const size_t a = start + f * kFrameStepSamples;
    const size_t b = std::min({a + kFrameFieldSamples, start + kWindowSamples, n});
    if (a >= b) continue;
    if (!spans.empty() && a <= spans.back().second) {
      spans.back().second = std::max(spans.back().second, b);
    } else {
      spans.emplace_back(a, b);
    }
  }
  return spans;
}

size_t frames_of(const uint8_t* activity, size_t speaker, bool clean_only) {
  size_t count = 0;
  for (size_t f = 0; f < kWindowFrames; ++f) {
    const uint8_t* row = activity + f * kLocalSpeakers;
    if (row[speaker] == 0) continue;
    size_t others = 0;
    for (size_t k = 0; k < kLocalSpeakers; ++k) others += k != speaker && row[k] != 0 ? 1 : 0;
    if (!clean_only || others == 0) ++count;
  }
  return count;
}

void unit_scale(std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  const double r = std::sqrt(s);
  if (s > 0 && std::isfinite(r)) {
    for (float& x : v) x = static_cast<float>(static_cast<double>(x) / r);
  }
}

// Same-speaker segments closer than min_off joined, then those shorter than min_on dropped.
void tidy(std::vector<DiarizerSegment>& segs, float min_off, float min_on) {
  std::vector<DiarizerSegment> joined;
  for (const auto& s : segs) {
    if (!joined.empty() && s.start - joined.back().end < min_off) {
      joined.back().end = std::max(joined.back().end, s.end);
    } else {
      joined.push_back(s);
    }
  }
  segs.clear();
  for (const auto& s : joined) {
    if (s.end - s.start >= min_on) segs.push_back(s);
  }
}

}  // namespace

std::vector<size_t> window_starts(size_t n, float window_shift_ratio) {
  const auto shift = static_cast<size_t>(std::max(1.0F, std::round(static_cast<float>(kWindowSamples) * window_shift_ratio)));
  std::vector<size_t> starts{0};
  if (n <= kWindowSamples) return starts;
  while (starts.back() + kWindowSamples < n) starts.push_back(starts.back() + shift);
  return starts;
}

std::vector<uint8_t> powerset_to_speakers(std::span<const float> log_probs, size_t frames) {
  // Class k: none, {0}, {1}, {2}, {0,1}, {0,2}, {1,2}.
  static constexpr uint8_t kSets[kPowersetClasses][kLocalSpeakers] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                                                       {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};
  std::vector<uint8_t> out(frames * kLocalSpeakers, 0);
  for (size_t f = 0; f < frames; ++f) {
    const float* p = log_probs.data() + f * kPowersetClasses;
    size_t best = 0;
    for (size_t k = 1; k < kPowersetClasses; ++k) {
      if (p[k] > p[best]) best = k;  // the first of equal maxima, as argmax takes it
    }
    std::copy_n(kSets[best], kLocalSpeakers, out.begin() + static_cast<std::ptrdiff_t>(f * kLocalSpeakers));
  }
  return out;
}

namespace {

// Euclidean distance of unit vectors: 1.1 keeps apart voices whose cosine is below 0.395.
float unit_distance(double dot) { return static_cast<float>(std::sqrt(std::max(0.0, 2.0 - 2.0 * dot))); }

// Row i's distances to rows i+1 .. n-1 into out. Each dot product is one chain of double sums in
// the order of k; four of them go side by side, as one chain waits on each addition.
void distances_of_row(const std::vector<std::vector<float>>& rows, size_t i, float* out) {
  const size_t n = rows.size();
  const std::vector<float>& a = rows[i];
  size_t j = i + 1;
  for (; j + 4 <= n; j += 4) {
    const std::vector<float>* b[4] = {&rows[j], &rows[j + 1], &rows[j + 2], &rows[j + 3]};
    size_t len[4];
    size_t common = a.size();
    for (size_t t = 0; t < 4; ++t) {
      len[t] = std::min(a.size(), b[t]->size());
      common = std::min(common, len[t]);
    }
    double dot[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < common; ++k) {
      const auto x = static_cast<double>(a[k]);
      for (size_t t = 0; t < 4; ++t) dot[t] += x * static_cast<double>((*b[t])[k]);
    }
    for (size_t t = 0; t < 4; ++t) {
      for (size_t k = common; k < len[t]; ++k) dot[t] += static_cast<double>(a[k]) * static_cast<double>((*b[t])[k]);
      out[j + t - i - 1] = unit_distance(dot[t]);
    }
  }
  for (; j < n; ++j) {
    const size_t len = std::min(a.size(), rows[j].size());
    double dot = 0;
    for (size_t k = 0; k < len; ++k) dot += static_cast<double>(a[k]) * static_cast<double>(rows[j][k]);
    out[j - i - 1] = unit_distance(dot);
  }
}

}  // namespace

std::vector<int32_t> cluster_embeddings(const std::vector<std::vector<float>>& input, int32_t num_clusters, float threshold,
                                        size_t threads) {
  const size_t n = input.size();
  if (n == 0) return {};
  if (n == 1) return {0};
  std::vector<std::vector<float>> rows = input;
  for (auto& r : rows) unit_scale(r);
  // Condensed distances (float: 2 h of audio gives some ten thousand rows).
  auto at = [n](size_t i, size_t j) {
    if (i > j) std::swap(i, j);
    return i * (2 * n - i - 1) / 2 + (j - i - 1);
  };
  std::vector<float> d(n * (n - 1) / 2);
  // Each entry on its own: the same bits on any number of threads. An hour gives some seven
  // thousand rows, seconds of one thread.
  run_parallel(n - 1, threads, [&](size_t i, size_t) { distances_of_row(rows, i, d.data() + at(i, i + 1)); });
  // Nearest-neighbour chain (complete linkage is reducible); a cluster lives on at the smaller
  // index of its two parts.
  std::vector<bool> active(n, true);
  struct Merge {
    size_t a, b;
    float height;
  };
  std::vector<Merge> merges;
  std::vector<size_t> chain;
  while (merges.size() + 1 < n) {
    if (chain.empty()) {
      size_t first = 0;
      while (!active[first]) ++first;
      chain.push_back(first);
    }
    const size_t a = chain.back();
    const size_t prev = chain.size() >= 2 ? chain[chain.size() - 2] : n;
    size_t b = prev;
    float best = prev < n ? d[at(a, prev)] : std::numeric_limits<float>::infinity();
    for (size_t c = 0; c < n; ++c) {
      if (!active[c] || c == a) continue;
      const float v = d[at(a, c)];
      if (v < best || (v == best && c != prev && b != prev && c < b)) {
        best = v;
        b = c;
      }
    }
    if (b == prev) {
      chain.pop_back();
      chain.pop_back();
      const size_t keep = std::min(a, b);
      const size_t drop = std::max(a, b);
      for (size_t k = 0; k < n; ++k) {
        if (!active[k] || k == a || k == b) continue;
        d[at(k, keep)] = std::max(d[at(k, a)], d[at(k, b)]);
      }
      active[drop] = false;
      merges.push_back({keep, drop, best});
    } else {
      chain.push_back(b);
    }
  }
  std::stable_sort(merges.begin(), merges.end(), [](const Merge& x, const Merge& y) { return x.height < y.height; });
  size_t apply = 0;
  if (num_clusters > 0) {
    apply = static_cast<size_t>(num_clusters) >= n ? 0 : n - static_cast<size_t>(num_clusters);
  } else {
    while (apply < merges.size() && merges[apply].height <= threshold) ++apply;
  }
  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  auto root = [&](size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (size_t m = 0; m < apply; ++m) parent[root(merges[m].b)] = root(merges[m].a);
  std::vector<int32_t> labels(n);
  std::vector<int32_t> of_root(n, -1);
  int32_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t r = root(i);
    if (of_root[r] < 0) of_root[r] = next++;
    labels[i] = of_root[r];
  }
  return labels;
}

core::Result<DiarizerResult> run_diarizer(const SpeakerModels& models, const MaskedAudio& audio,
                                          const DiarizerConfig& config, const std::atomic<bool>* cancel,
                                          const DiarizerProgress& progress) {
  return run_diarizer_with(runner_backends(models), audio, config, cancel, progress);
}

core::Result<DiarizerResult> run_diarizer_with(const BackendFactory& backends, const MaskedAudio& audio,
                                               const DiarizerConfig& config, const std::atomic<bool>* cancel,
                                               const DiarizerProgress& progress) {
  const size_t n = audio.size();
  DiarizerResult result;
  if (n == 0) return result;
  const size_t threads = static_cast<size_t>(std::clamp(config.threads, 1, 8));
  const auto starts = window_starts(n, config.window_shift_ratio);
  const size_t windows = starts.size();

  // 1. Local speakers of every window: 3 bits a frame are all that is kept of it.
  std::vector<uint8_t> activity(windows * kWindowFrames * kLocalSpeakers, 0);
  std::vector<std::string> errors(threads);
  std::vector<std::unique_ptr<InferenceBackend>> workers(threads);
  run_parallel(windows, threads, [&](size_t w, size_t worker) {
    if (!errors[worker].empty() || cancelled(cancel)) return;
    if (!workers[worker]) workers[worker] = backends();
    std::vector<float> chunk(kWindowSamples);
    audio.copy(starts[w], chunk);
    auto y = workers[worker]->segment(std::move(chunk));
    if (!y) {
      errors[worker] = y.error().message;
      return;
    }
    if (y->size() != kWindowFrames * kPowersetClasses) {
      errors[worker] = "the speaker segmentation model gave an output of an unexpected shape";
      return;
    }
    const auto speakers = powerset_to_speakers(*y, kWindowFrames);
    std::copy(speakers.begin(), speakers.end(), activity.begin() + static_cast<std::ptrdiff_t>(w * speakers.size()));
  });
  for (const auto& e : errors) {
    if (!e.empty()) return core::fail(e);
  }
  if (cancelled(cancel)) return core::fail(std::string(kCancelled));

  // 2. One embedding per window and active local speaker, from its clean frames where it has enough.
  std::vector<EmbeddingJob> jobs;
  for (size_t w = 0; w < windows; ++w) {
    const uint8_t* act = activity.data() + w * kWindowFrames * kLocalSpeakers;
    for (size_t k = 0; k < kLocalSpeakers; ++k) {
      if (frames_of(act, k, false) == 0) continue;
      const bool clean = frames_of(act, k, true) >= kMinCleanFrames;
      auto spans = frame_spans(act, k, clean, starts[w], n);
      size_t total = 0;
      for (const auto& [a, b] : spans) total += b - a;
      if (total < kMinEmbeddingAudio) continue;
      jobs.push_back({w, k, std::move(spans)});
    }
  }
  std::vector<std::optional<std::vector<float>>> embeddings(jobs.size());
  {
    // One pool over every job: jobs differ in length, so a pool that stopped every few jobs
    // would leave threads idle behind the longest. Progress still counts up in job order: a job
    // done is reported once every job before it is.
    std::atomic<bool> failed{false};
    std::mutex progress_mu;
    std::vector<uint8_t> done(jobs.size(), 0);  // guarded by progress_mu
    size_t reported = 0;                        // guarded by progress_mu
    run_parallel(jobs.size(), threads, [&](size_t i, size_t worker) {
      if (failed.load(std::memory_order_relaxed) || cancelled(cancel)) return;
      if (!workers[worker]) workers[worker] = backends();
      const auto& job = jobs[i];
      std::vector<float> samples;
      for (const auto& [a, b] : job.spans) {
        const size_t at = samples.size();
        samples.resize(at + (b - a));
        audio.copy(a, std::span(samples).subspan(at));
      }
      size_t frames = 0;
      auto features = embedding_features(samples, &frames);
      auto e = workers[worker]->embed(std::move(features), frames);
      if (!e) {
        errors[worker] = e.error().message;
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      const bool finite = std::all_of(e->begin(), e->end(), [](float v) { return std::isfinite(v); });
      if (finite) embeddings[i] = std::move(*e);
      if (!progress) return;
      std::lock_guard lock(progress_mu);
      done[i] = 1;
      while (reported < jobs.size() && done[reported] != 0 && !cancelled(cancel)) {
        ++reported;
        progress(static_cast<int32_t>(reported), static_cast<int32_t>(jobs.size()));
      }
    });
    for (const auto& e : errors) {
      if (!e.empty()) return core::fail(e);
    }
    if (cancelled(cancel)) return core::fail(std::string(kCancelled));
  }

  // 3. Clusters over all embeddings.
  std::vector<std::vector<float>> rows;
  std::vector<size_t> row_job;
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (!embeddings[j]) continue;
    rows.push_back(std::move(*embeddings[j]));
    row_job.push_back(j);
  }
  embeddings.clear();
  const auto labels = cluster_embeddings(rows, config.num_clusters, config.clustering_threshold, threads);
  rows.clear();
  const int32_t clusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  result.num_speakers = clusters;
  if (clusters == 0) return result;
  // cluster_of[w * 3 + k]: the cluster of a window's local speaker, -1 when it has none.
  std::vector<int32_t> cluster_of(windows * kLocalSpeakers, -1);
  for (size_t r = 0; r < row_job.size(); ++r) {
    const auto& job = jobs[row_job[r]];
    cluster_of[job.window * kLocalSpeakers + job.speaker] = labels[r];
  }

  // 4. Frames of the recording: each cluster's share of the windows covering the frame, and the
  //    mean number of speakers there, decide who speaks.
  const size_t frames = (n + kFrameStepSamples - 1) / kFrameStepSamples;
  const auto nc = static_cast<size_t>(clusters);
  std::vector<float> score(frames * nc, 0.0F);
  std::vector<uint16_t> cover(frames, 0);
  std::vector<float> local_count(frames, 0.0F);
  for (size_t w = 0; w < windows; ++w) {
    const auto offset = static_cast<size_t>(std::llround(static_cast<double>(starts[w]) / kFrameStepSamples));
    const uint8_t* act = activity.data() + w * kWindowFrames * kLocalSpeakers;
    for (size_t f = 0; f < kWindowFrames; ++f) {
      const size_t g = offset + f;
      if (g >= frames) break;
      ++cover[g];
      // Two local speakers of one window in one cluster count once.
      int32_t counted[kLocalSpeakers] = {-1, -1, -1};
      for (size_t k = 0; k < kLocalSpeakers; ++k) {
        if (act[f * kLocalSpeakers + k] == 0) continue;
        local_count[g] += 1.0F;
        const int32_t c = cluster_of[w * kLocalSpeakers + k];
        if (c < 0 || std::find(std::begin(counted), std::end(counted), c) != std::end(counted)) continue;
        counted[k] = c;
        score[g * nc + static_cast<size_t>(c)] += 1.0F;
      }
    }
  }
  activity.clear();
  activity.shrink_to_fit();
  std::vector<std::vector<DiarizerSegment>> per_cluster(nc);
  std::vector<size_t> run_start(nc, frames);
  std::vector<size_t> order(nc);
  const double half_step = static_cast<double>(kFrameStepSamples) / 2.0;
  auto frame_time = [&](size_t g, double side) {
    return static_cast<float>((static_cast<double>(g * kFrameStepSamples) + kFrameFieldSamples / 2.0 + side) / kEngineSampleRate);
  };
  for (size_t g = 0; g <= frames; ++g) {
    std::vector<bool> on(nc, false);
    if (g < frames && cover[g] > 0) {
      const auto want = std::min(nc, static_cast<size_t>(std::lround(local_count[g] / cover[g])));
      std::iota(order.begin(), order.end(), size_t{0});
      std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) { return score[g * nc + x] > score[g * nc + y]; });
      for (size_t i = 0; i < want; ++i) {
        if (score[g * nc + order[i]] > 0.0F) on[order[i]] = true;
      }
    }
    for (size_t c = 0; c < nc; ++c) {
      if (on[c] && run_start[c] == frames) run_start[c] = g;
      if (!on[c] && run_start[c] != frames) {
        per_cluster[c].push_back({frame_time(run_start[c], -half_step), frame_time(g - 1, half_step), static_cast<int32_t>(c)});
        run_start[c] = frames;
      }
    }
  }
  for (auto& segs : per_cluster) {
    tidy(segs, config.min_duration_off, config.min_duration_on);
    result.segments.insert(result.segments.end(), segs.begin(), segs.end());
  }
  std::stable_sort(result.segments.begin(), result.segments.end(), [](const DiarizerSegment& x, const DiarizerSegment& y) {
    return x.start != y.start ? x.start < y.start : x.speaker < y.speaker;
  });
  return result;
}

}  // namespace local_speaker_diarization

/*
 * Turns diarisation turns or transcript spans into clip ranges, then cuts those ranges from a WAV
 * file and renders them as peaks and WAV bytes. Planning sweeps the start and end events in time
 * order, keeps the intervals with a single active voice, joins labels through the local map and
 * picks stretches for each id. Planning does no I/O; cut_clip reads the file, and its samples feed
 * clip_peaks and wav_bytes. All positions are samples at kRate, so the audio must already have
 * that rate.
 */
#include "speaker_previews/listening_plan.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

#include "core/fs.h"
#include "core/wav_reader.h"
#include "speaker_order/speaker_orderings.h"

namespace speaker_previews {

namespace {

using core::json::member;
using core::json::Value;

constexpr uint32_t kMinStretch = 8000;      // 0.5 s
constexpr uint32_t kFirstCut = 160000;      // 10 s
constexpr uint32_t kEnoughSpeech = 80000;   // 5 s
// One more than 158,400 - 8,000: while the clip is shorter than this, a further stretch can still
// get at least kMinStretch samples.
constexpr uint32_t kClipRoom = 150401;
// 160,000 less one gap. With 79,999 samples taken, a next stretch of 79,999 is cut to 78,401, and
// with its gap the clip is exactly 160,000.
constexpr uint32_t kClipBudget = 158400;
constexpr uint32_t kGap = 1600;             // 0.1 s

struct Event {
  std::string key;
  uint64_t at;
  int delta;
};

bool usable(const Value& turn, double& start, double& end) {
  const Value& s = member(turn, "start");
  const Value& e = member(turn, "end");
  if (!s.is_number() || !e.is_number()) return false;
  start = s.get<double>();
  end = e.get<double>();
  return std::isfinite(start) && std::isfinite(end) && start >= 0 && start < end;
}

}  // namespace

Plan plan_listening_clips(const Value& turns, uint64_t total_samples, bool span_mode, const Value& local_map) {
  std::vector<Event> events;
  if (turns.is_array())
    for (const Value& turn : turns) {
      double start = 0, end = 0;
      if (!usable(turn, start, end)) continue;
      const Value& who = member(turn, "speaker");
      std::string key = who.is_string() ? who.get<std::string>() : std::string();
      // An unassigned span keeps its events under the empty key: it never earns a stretch, but
      // still spoils the solo time of whoever it overlaps.
      if (span_mode && member(member(turn, "speaker_attribution"), "state") != Value("assigned")) key.clear();
      const uint64_t s = static_cast<uint64_t>(std::ceil(start * kRate));
      // A turn running past the audio is cut at its end; one starting beyond it fails s < e and is
      // dropped.
      const uint64_t e = std::min(static_cast<uint64_t>(std::ceil(end * kRate)), total_samples);
      if (s < e) {
        events.push_back({key, s, +1});
        events.push_back({std::move(key), e, -1});
      }
    }
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) { return a.at < b.at; });

  std::map<std::string, std::vector<speaker_order::PreviewRange>> by_key;
  std::map<std::string, int> active;
  uint64_t previous = 0;
  for (size_t i = 0; i < events.size();) {
    const uint64_t t = events[i].at;
    if (active.size() == 1) {
      const auto& [key, count] = *active.begin();
      // The interval from previous to t was solo if one key is active. Turns of one speaker may
      // overlap themselves; spans may not, hence the count of 1.
      if (!key.empty() && (!span_mode || count == 1) && t > previous) {
        auto& stretches = by_key[key];
        // Touching pieces are joined: turns 0-3 s and 2-5 s of one speaker give 0-2, 2-3 and 3-5,
        // stored as one stretch of 0-5. The 32-bit positions need total_samples below 2^32.
        if (!stretches.empty() && stretches.back().end == previous) stretches.back().end = static_cast<uint32_t>(t);
        else stretches.push_back({static_cast<uint32_t>(previous), static_cast<uint32_t>(t)});
      }
    }
    // Every event at this instant is applied before the next interval is judged, so the order of
    // ends and starts at equal times does not matter.
    for (; i < events.size() && events[i].at == t; ++i) {
      int& count = active[events[i].key];
      count += events[i].delta;
      if (count == 0) active.erase(events[i].key);
    }
    previous = t;
  }

  // Labels are joined only after the sweep, so two labels of one id talking at once still count as
  // an overlap.
  std::map<std::string, std::vector<speaker_order::PreviewRange>> by_id;
  for (auto& [key, stretches] : by_key) {
    const Value& mapped = member(local_map, key);
    const std::string id = mapped.is_string() ? mapped.get<std::string>() : key;
    auto& list = by_id[id];
    list.insert(list.end(), stretches.begin(), stretches.end());
  }

  Plan plan;
  for (auto& [id, stretches] : by_id) {
    std::erase_if(stretches, [](const auto& r) { return r.end - r.start < kMinStretch; });
    if (stretches.empty()) continue;
    speaker_order::sort_preview_ranges_longest_first(stretches);
    std::vector<speaker_order::PreviewRange> taken;
    auto first = stretches[0];
    first.end = first.start + std::min(first.end - first.start, kFirstCut);
    uint32_t speech = first.end - first.start, clip = speech;
    taken.push_back(first);
    // Stretches of 3, 2 and 1 s: speech reaches 48,000 + 32,000 = 80,000 and the third is left
    // out; the clip is 81,600 samples, 5.1 s.
    for (size_t k = 1; k < stretches.size() && speech < kEnoughSpeech && clip < kClipRoom; ++k) {
      auto next = stretches[k];
      next.end = next.start + std::min(next.end - next.start, kClipBudget - clip);
      const uint32_t length = next.end - next.start;
      speech += length;
      clip += length + kGap;
      taken.push_back(next);
    }
    speaker_order::sort_preview_ranges_by_start(taken);
    auto& out = plan[id];
    for (const auto& r : taken) out.push_back({r.start, r.end});
  }
  return plan;
}

core::Result<Clip> cut_clip(const std::filesystem::path& wav, const std::vector<Excerpt>& ranges) {
  core::fs::UniqueFd fd(::open(wav.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return core::fail(core::os_error(errno));
  // The header (and any chunks before the samples) lies well within the first mebibyte.
  std::vector<uint8_t> head(1 << 20);
  const ssize_t got = ::pread(fd.get(), head.data(), head.size(), 0);
  if (got < 0) return core::fail(core::os_error(errno));
  head.resize(static_cast<size_t>(got));
  uint64_t data_offset = 0;
  const core::WavFormat format = TRY(core::parse_wav_header(head, &data_offset));
  const uint64_t available = format.data_bytes / 2;

  Clip clip;
  for (size_t r = 0; r < ranges.size(); ++r) {
    const Excerpt& range = ranges[r];
    if (r > 0) clip.samples.insert(clip.samples.end(), kGap, 0);
    // Ranges may come from the cached plan, whose record does not check their order or bounds.
    if (range.end < range.start || range.end > available) return core::fail("Speaker preview audio ended early");
    const size_t count = range.end - range.start;
    std::vector<uint8_t> bytes(count * 2);
    size_t done = 0;
    while (done < bytes.size()) {
      // pread may return fewer bytes than asked, so the loop goes on from done; zero means the
      // file is shorter than its header says.
      const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(data_offset + 2 * uint64_t(range.start) + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return core::fail(core::os_error(errno));
      }
      if (n == 0) return core::fail("Speaker preview audio ended early");
      done += static_cast<size_t>(n);
    }
    for (size_t i = 0; i < count; ++i)
      clip.samples.push_back(static_cast<int16_t>(uint16_t(bytes[2 * i]) | (uint16_t(bytes[2 * i + 1]) << 8)));
    ++clip.segment_count;
  }
  return clip;
}

std::vector<double> clip_peaks(const std::vector<int16_t>& samples) {
  std::vector<double> peaks(kPeakCount, 0.0);
  const size_t m = samples.size();
  for (size_t k = 0; k < m; ++k) {
    // With 1,000 samples, sample 999 falls in bucket 999 * 56 / 1000 = 55. Without samples the
    // loop never divides by m, and the peaks stay zero.
    const size_t bucket = k * kPeakCount / m;
    // Widening to int first lets -32768 become 32768, a level of exactly 1.0.
    const double level = std::abs(static_cast<int>(samples[k])) / 32768.0;
    peaks[bucket] = std::max(peaks[bucket], level);
  }
  return peaks;
}

std::string wav_bytes(const std::vector<int16_t>& samples) {
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  std::string out;
  out.reserve(44 + data);
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>(v >> (8 * i))); };
  out += "RIFF";
  // The RIFF size leaves out its own first 8 bytes of the 44-byte header: 320,000 bytes of data
  // give 320,036.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (int16_t s : samples) u16(static_cast<uint16_t>(s));
  return out;
}

}  // namespace speaker_previews

/*
 * Turns one recording into timed text segments. `transcribe_recording` checks strategy and format,
 * then passes the open reader to `run_context_windows` or to `run_vad_islands` and removes the
 * request file at the end. The latter alternates between taking a scanned chunk, starting the scan
 * of the next one on a second thread, and sending the speech of the current one window by window
 * through a single WAV file. Both threads share the reader, the detector, the job's run state and
 * an `abandoned` flag, so the second thread must be joined before the function returns.
 */
#include "batch_asr/transcribe.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "batch_asr/context_windows.h"
#include "core/journal.h"
#include "core/poison_mutex.h"
#include "core/saturating.h"
#include "core/thread_names.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "processing_progress/stage_span.h"

namespace batch_asr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using core::sat_add;

// A base that is no object is replaced by an empty one, as it cannot take keys. An extra field
// overwrites a base field of the same name.
json with(json base, std::initializer_list<std::pair<const char*, json>> extra) {
  if (!base.is_object()) base = json::object();
  for (const auto& [k, v] : extra) base[k] = v;
  return base;
}

void stage_detail(json fields) { runtime_journal::record("chain", "stage_detail", std::move(fields)); }

// Callers ask only once the state is known to be nonzero: 2 means that the job will run again,
// anything else that it was cancelled.
pipeline::StageInterruption interruption(int32_t state) {
  return state == 2 ? pipeline::StageInterruption::retry_scheduled() : pipeline::StageInterruption::cancelled();
}

// Keeps the samples next to the ranges found in them, so that requests are cut from memory and the
// file is not read again. Range times are seconds from the start of the chunk, not of the
// recording.
struct VadChunkScan {
  std::vector<int16_t> samples;
  std::vector<VadRange> ranges;
  uint64_t speech_samples = 0;
  uint64_t confident_speech_samples = 0;
  uint64_t longest_confident_run = 0;
  bool quiet_admitted = false;
};

// Reading moves the reader's position, so scans have to be started in recording order. This holds
// because a new scan starts only after the previous one has ended.
struct SharedReader {
  core::PoisonableMutex mu;
  WavReader* reader;  // guarded by mu
};

// Runs on the calling thread for a direct scan and on the second thread for a prefetch; `check` is
// what differs between them. The span is ended exactly once, after the body, whatever the outcome.
core::Result<VadChunkScan> scan_vad_chunk(SharedReader& shared, std::atomic<int32_t>* run_state,
                                          const std::atomic<bool>& abandoned, const StopCheck& check,
                                          std::string_view span_name, json details, SpeechDetector& detector) {
  details["num_threads"] = 1;
  auto span = pipeline::StageSpan::begin(span_name, details);
  // The body is a lambda so that its early returns still reach the code below that ends the span.
  auto body = [&]() -> core::Result<VadChunkScan> {
    TRY(check());
    if (abandoned.load()) return core::fail("Silero VAD prefetch abandoned");
    VadChunkScan scan;
    {
      // The lock covers the read alone, not the much longer detection.
      auto guard = shared.mu.lock();
      if (!guard) return core::fail("Silero VAD sample reader lock poisoned");
      scan.samples = TRY(shared.reader->read(kScanChunkSamples));
    }
    std::vector<float> floats(scan.samples.size());
    // Scales to the range from -1.0 up to just below 1.0: -32768 becomes -1.0 and 16384 becomes
    // 0.5.
    std::transform(scan.samples.begin(), scan.samples.end(), floats.begin(),
                   [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
    auto vad = TRY(detector.detect_speech_with_quiet_gain(floats, VadScanControl{check, &abandoned}));
    scan.ranges = std::move(vad.ranges);
    scan.speech_samples = vad.speech_samples;
    scan.confident_speech_samples = vad.confident_speech_samples;
    scan.longest_confident_run = vad.longest_confident_run_samples;
    scan.quiet_admitted = vad.quiet_admitted;
    details["speech_range_count"] = scan.ranges.size();
    // There are 16 samples in a millisecond, so a run of 16000 is logged as 1000.
    details["quiet_run_ms"] = scan.longest_confident_run / 16;
    details["quiet_admitted"] = scan.quiet_admitted;
    if (vad.quiet_gain_db) details["quiet_gain_db"] = std::round(static_cast<double>(*vad.quiet_gain_db) * 10.0) / 10.0;
    return scan;
  }();
  if (body) {
    std::move(span).succeed(details);
    return body;
  }
  // The order matters: a stopped job and an abandoned prefetch also come back as errors, and only
  // what is left after both is logged as a real failure.
  const int32_t state = run_state ? run_state->load() : 0;
  if (state != 0) std::move(span).end_interrupted(interruption(state));
  else if (abandoned.load()) std::move(span).skip("asr_not_committed");
  else std::move(span).end_with_failure_message(body.error().message);
  return body;
}

// The one background scan of the next chunk.
struct Prefetch {
  json details;
  // Must be joined before this object is destroyed, since destroying a joinable `std::thread` ends
  // the program.
  std::thread thread;
  std::optional<core::Result<VadChunkScan>> result;  // set by the thread before it ends
  // Set when the scan threw. `result` is then still empty, so this has to be checked before
  // `result` is read.
  bool panicked = false;
};

// Without a job or a callback there is nothing to publish, and that is a success. An error from
// the callback ends the transcription.
core::Status publish_window_status(const TranscribeInput& in, uint64_t start) {
  if (!in.request.job || !in.request.job->publish_status) return {};
  auto [text, percent] = transcribing_status(start, in.duration_seconds);
  return in.request.job->publish_status("transcribing", text, percent);
}

// The job and the detector must be set, as both are dereferenced at once. `output` grows window by
// window, so after an error it may hold part of a transcript, which the caller drops.
core::Status run_vad_islands(const TranscribeInput& in, WavReader& reader, const fs::path& request_file,
                             std::vector<json>& output) {
  JobHooks& job = *in.request.job;
  SpeechDetector& detector = *in.detector;
  SharedReader shared{{}, &reader};
  std::atomic<bool> abandoned{false};
  const uint64_t total = reader.sample_count();
  std::optional<Prefetch> pending;
  std::atomic<int32_t>* run_state = job.run_state;

  // Ends a pending prefetch whatever way the body ends.
  auto discard_pending = [&] {
    if (!pending) return;
    auto span = pipeline::StageSpan::begin("vad_prefetch_discard", pending->details);
    // Set before the join so that the scan can stop early; otherwise the join would wait for the
    // whole chunk.
    abandoned.store(true);
    if (pending->thread.joinable()) pending->thread.join();
    const int32_t state = run_state ? run_state->load() : 0;
    if (pending->panicked) std::move(span).fail("other", json{{"worker_completion_observed", true}});
    else if (state == 2) std::move(span).end_interrupted(pipeline::StageInterruption::retry_scheduled());
    else if (state == 1) std::move(span).end_interrupted(pipeline::StageInterruption::cancelled());
    else std::move(span).end_interrupted(pipeline::StageInterruption::skipped("asr_not_committed"));
    pending.reset();
  };

  auto body = [&]() -> core::Status {
    // `pos` is the recording sample at which the current chunk starts. The counter and the totals
    // run across all chunks.
    uint64_t pos = 0, window_counter = 0;
    uint64_t confident_total = 0, range_total = 0, speech_total = 0;
    bool quiet_anywhere = false;
    while (pos < total) {
      TRY(job.check_point());
      core::Result<VadChunkScan> scanned = core::fail("");
      if (pending) {
        auto span = pipeline::StageSpan::begin("vad_prefetch_join", pending->details);
        // The join must come first: only then are the thread's writes to `result` and `panicked`
        // complete and visible here.
        pending->thread.join();
        const int32_t state = run_state ? run_state->load() : 0;
        // A job stopped in the meantime discards even a successful scan.
        if (state != 0) {
          std::move(span).end_interrupted(interruption(state));
          pending.reset();
          return core::fail(std::string(kCancelledPreserved));
        }
        scanned = pending->panicked ? core::Result<VadChunkScan>(core::fail("Silero VAD prefetch thread panicked"))
                                    : std::move(*pending->result);
        pending.reset();
        if (scanned) std::move(span).succeed(json::object());
        else std::move(span).end_with_failure_message(scanned.error().message);
        if (!scanned) return std::unexpected(scanned.error());
      } else {
        // Taken for the first chunk and after a prefetch thread could not be started. No prefetch
        // is pending here, so the detector is never used by two threads at once.
        scanned = scan_vad_chunk(shared, run_state, abandoned, job.check_point, "vad",
                                 vad_chunk_details(in.base_details, pos, total), detector);
        if (!scanned) return std::unexpected(scanned.error());
      }
      VadChunkScan& chunk = *scanned;
      confident_total = sat_add(confident_total, chunk.confident_speech_samples);
      range_total = sat_add(range_total, chunk.ranges.size());
      speech_total = sat_add(speech_total, chunk.speech_samples);
      quiet_anywhere = quiet_anywhere || chunk.quiet_admitted;

      // Counted from the samples really read. A recording of 24000000 samples gives chunks at 0,
      // 9600000 and 19200000, the last one 4800000 long.
      const uint64_t next = pos + chunk.samples.size();
      if (chunk.samples.empty()) break;  // the header promised more than the file holds
      if (next < total) {
        Prefetch p;
        p.details = vad_chunk_details(in.base_details, next, total);
        pending.emplace(std::move(p));
        // The pointer leads into `pending` and stays valid because `pending` is reset only after
        // the join, or when no thread was started.
        Prefetch* slot = &*pending;
        const json details = slot->details;
        // The prefetch reads just the atomic run state; the job's own check point is called on the
        // calling thread only.
        StopCheck own_check = [run_state]() -> core::Status {
          if (run_state && run_state->load() != 0) return core::fail(std::string(kCancelledPreserved));
          return {};
        };
        try {
          slot->thread = std::thread([slot, &shared, run_state, &abandoned, own_check, details, &detector] {
            core::set_current_thread_name("vad-prefetch");
            // An exception leaving a thread function would end the program, so it is turned into a
            // flag that the join reports as an error.
            try {
              slot->result.emplace(
                  scan_vad_chunk(shared, run_state, abandoned, own_check, "vad_prefetch", details, detector));
            } catch (...) {
              slot->panicked = true;
            }
          });
        } catch (const std::exception&) {
          // Failing to start a thread costs only the overlap: with `pending` empty, the next round
          // scans its chunk directly.
          stage_detail(with(details, {{"stage", "vad_prefetch"}, {"outcome", "fallback"}, {"reason_code", "thread_spawn_failed"}}));
          pending.reset();
        }
      } else if (confident_total < kConfidentSpeechFloor) {
        // Reached only on the last chunk, when the totals cover the whole recording. The floor of
        // 4096 samples is 256 ms, and one chunk with admitted quiet speech lifts it for the entire
        // recording.
        if (quiet_anywhere) {
          stage_detail(with(in.base_details, {{"stage", "asr"}, {"outcome", "success"}, {"reason_code", "quiet_sustained_speech"}}));
        } else {
          if (range_total != 0) {
            const size_t discarded = output.size();
            // Earlier chunks were transcribed before the total was known, so their segments are
            // dropped here. If no range was found at all, nothing was sent and there is nothing to
            // drop.
            output.clear();
            stage_detail(with(in.base_details, {{"stage", "asr"},
                                                {"outcome", "skipped"},
                                                {"reason_code", "below_confident_speech_floor"},
                                                {"vad_floor_skipped_count", range_total},
                                                {"vad_floor_skipped_samples", speech_total},
                                                {"segment_count", discarded}}));
          }
          pos = next;
          break;
        }
      }

      const uint64_t chunk_len = chunk.samples.size();
      for (const auto& range : chunk.ranges) {
        // Example: a range at 2 s lasting 130 s in the chunk at 9600000 runs from 32000 to 2112000
        // and is sent as 32000 to 992000, 992000 to 1952000 and 1952000 to 2112000. The first
        // window then starts at 9632000 in the recording, which is 602 s.
        uint64_t s = round_samples(range.start * 16000.0);
        const uint64_t e = round_samples((range.start + range.duration) * 16000.0);
        // A range may be rounded past the chunk's end, and the samples are indexed up to this
        // value.
        const uint64_t E = std::min(e, chunk_len);
        while (s < E) {
          const uint64_t w_end = std::min(E, s + kLongestRequestSamples);
          const uint64_t a = pos + s, b = pos + w_end;
          TRY(job.check_point());
          // Every window overwrites the same file, so it has to be written before the request and
          // left alone until the answer is in.
          TRY(write_chunk_wav(request_file, kNormalizedFormat,
                              std::span<const int16_t>(chunk.samples.data() + s, w_end - s)));
          TRY(publish_window_status(in, a));
          WindowRequest request{{{a, b}}, core::new_uuid_v4(), std::nullopt, "primary", a, b, window_counter++};
          json answer = TRY(run_window_request(in.request, request_file, request));
          // Checked again because the job may have been stopped during the request; its answer is
          // then not added.
          TRY(job.check_point());
          const json* segments = answer.is_object() && answer.contains("segments") ? &answer["segments"] : nullptr;
          // A missing array fails the run, while an empty one is valid and just adds no segments.
          if (!segments || !segments->is_array()) return core::fail("Whisper returned no timestamped segments");
          const double ws = static_cast<double>(a) / 16000.0, we = static_cast<double>(b) / 16000.0;
          for (const auto& seg : *segments) {
            std::string text;
            if (seg.is_object() && seg.contains("text") && seg["text"].is_string())
              text = std::string(core::unicode::trim(seg["text"].get_ref<const std::string&>()));
            if (text.empty()) continue;
            // Missing, non-numeric and non-finite values are treated alike, so no NaN or infinity
            // gets into the arithmetic below.
            auto number = [&](const char* key) -> std::optional<double> {
              if (!seg.contains(key) || !seg[key].is_number()) return std::nullopt;
              const double v = seg[key].get<double>();
              return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
            };
            const auto st = number("start");
            if (!st) return core::fail("Whisper segment start is missing");
            const auto en = number("end");
            if (!en) return core::fail("Whisper segment end is missing");
            // Keeps each segment ordered and inside its window. In a window from 602 to 662 s, a
            // start of -0.2 gives 602, an end of 61.5 gives 662, and an end before the start
            // becomes the start.
            const double s0 = std::max(*st, 0.0);
            // The id is the segment's position in the output, so ids run from 0 without gaps even
            // where blank segments were skipped.
            output.push_back({{"id", output.size()},
                              {"start", std::min(ws + s0, we)},
                              {"end", std::min(ws + std::max(*en, s0), we)},
                              {"text", text},
                              {"speaker", ""},
                              {"edited", false}});
          }
          s = w_end;
        }
      }
      pos = next;
    }
    TRY(job.check_point());
    if (!output.empty()) {
      // The segments are wrapped in the shape of an answer because that is what
      // `has_lexical_output` takes. Output of nothing but punctuation ends as a success with no
      // segments.
      json probe = {{"segments", output}};
      if (!has_lexical_output(probe)) {
        stage_detail(with(in.base_details, {{"stage", "asr"}, {"outcome", "skipped"}, {"reason_code", "no_lexical_output"},
                                            {"segment_count", output.size()}}));
        output.clear();
      }
    }
    return {};
  };
  // Every return inside the body arrives here, so a prefetch still running after a failed request
  // is stopped and joined before the locals it refers to are gone.
  auto result = body();
  discard_pending();
  return result;
}

}  // namespace

core::Result<std::string> parse_window_strategy(const std::optional<std::string>& name) {
  if (!name) return std::string(kLegacyStrategy);
  if (*name == kLegacyStrategy || *name == kContextStrategy) return *name;
  return core::fail("Unsupported Whisper window strategy");
}

// The figures are literals that mirror the constants: 256 ms is 4096 samples, 600 s is 9600000 and
// 60 s is 960000. A changed constant needs a change here as well.
json legacy_descriptor() {
  nlohmann::ordered_json d = {{"strategy", kLegacyStrategy},
                              {"vad", "silero-v6.2-onnx-clear-silence-recording-floor-256ms-quiet-run-1000ms-v1"},
                              {"floor_scope", "recording"},
                              {"confident_probability", 0.5},
                              {"min_confident_ms", 256},
                              {"quiet_gain_target_dbfs", -3},
                              {"quiet_gain_max_db", 30},
                              {"min_quiet_confident_run_ms", 1000},
                              {"scan_seconds", 600},
                              {"max_request_seconds", 60},
                              {"recovery", "none"}};
  return json::parse(d.dump());
}

// `loop_check` is the same name that `detect_row_loop` writes as its `contract`, so the two must
// change together.
json context_descriptor() {
  return json{{"strategy", kContextStrategy},
              {"vad", "silero-v6.2-onnx-clear-silence-v1"},
              {"gate", "native-candidate-overlap"},
              {"scan_seconds", 600},
              {"max_request_seconds", 60},
              {"tail_layout", "balanced-final-pair-below-30s-v1"},
              {"request_read", "bounded-second-pass"},
              {"recovery", "empty-pack-or-loop-continuous-halves-v1"},
              {"loop_check", "whisper-local-row-loop-v2"},
              {"max_semantic_requests_per_window", 3}};
}

// For a chunk at 9600000 of 12000000 samples this gives index 1, start 600000 ms and end 750000
// ms; the minimum keeps a short last chunk from reaching past the recording.
json vad_chunk_details(const json& base, uint64_t chunk_start, uint64_t total) {
  json d = base.is_object() ? base : json::object();
  d["chunk_index"] = chunk_start / kScanChunkSamples;
  d["input_start_ms"] = chunk_start / 16;
  d["input_end_ms"] = std::min(total, chunk_start + kScanChunkSamples) / 16;
  return d;
}

std::pair<std::string, uint64_t> transcribing_status(uint64_t start, double duration_seconds) {
  const double x = static_cast<double>(start) / 16000.0;
  // The divisor is at least 1, so a zero duration does no harm, and the clamp comes before the
  // conversion to an unsigned number. 45 s of 61 s is 73.77 and is shown as 73.
  const double pct = std::clamp(x / std::max(duration_seconds, 1.0) * 100.0, 0.0, 100.0);
  return {fmt::format("Transcribing {} / {} seconds", whole_seconds(x), whole_seconds(duration_seconds)),
          static_cast<uint64_t>(pct)};
}

// An unknown strategy is refused before the file is opened instead of falling back to the default.
core::Result<BatchAsrResult> transcribe_recording(const TranscribeInput& input) {
  if (input.strategy != kContextStrategy && input.strategy != kLegacyStrategy)
    return core::fail("Unsupported Whisper window strategy");
  WavReader reader = TRY(WavReader::open(input.audio));
  if (!(reader.format() == kNormalizedFormat)) return core::fail("Unexpected normalized audio format");
  // The request file has a fixed name beside the audio, so a directory serves one run at a time.
  const fs::path request_file = input.audio.parent_path() / kRequestFileName;
  core::Result<BatchAsrResult> result = core::fail("");
  if (input.strategy == kContextStrategy) {
    result = run_context_windows(input, reader, request_file);
  } else {
    BatchAsrResult out;
    auto ran = run_vad_islands(input, reader, request_file, out.segments);
    if (ran) {
      out.segmentation = legacy_descriptor();
      result = std::move(out);
    } else {
      result = std::unexpected(ran.error());
    }
  }
  // Runs after success and failure alike. With the error code, a file that was never written does
  // not raise an exception or change the result.
  std::error_code ec;
  fs::remove(request_file, ec);
  return result;
}

}  // namespace batch_asr

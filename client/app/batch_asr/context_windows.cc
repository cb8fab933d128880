/*
 * Transcribes a recording in two passes: the first reads it chunk by chunk and gathers the speech
 * ranges, the second reopens it and sends each window that contains speech to the server.
 * window_layout cuts the windows and transcribe_context_window asks for one, asks again when the
 * answer loops or holds no words, and chooses which segments to keep. Segments and window records
 * collect in the result through the references in Run. The request file is rewritten before each
 * request, so the requests must follow one another.
 */
#include "batch_asr/context_windows.h"

#include <algorithm>

#include "core/uuid.h"
#include "processing_progress/failure_reason.h"
#include "processing_progress/stage_span.h"

namespace batch_asr {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string reason_of(const core::Error& e) { return recording::classify_failure_reason(e.message).second; }

json ranges_json(const std::vector<SpeechRange>& ranges) {
  json out = json::array();
  for (const auto& r : ranges) out.push_back({r.start, r.end});
  return out;
}

// State shared by the windows of one recording. The output and records members refer to vectors of
// the caller's result, which must outlive it, and the evidence budget is one for the recording and
// is not renewed per window.
struct Run {
  const TranscribeInput& in;
  const fs::path& request_file;
  uint64_t evidence_budget = kEvidenceBudget;
  std::vector<json>& output;
  std::vector<json>& records;
};

core::Status check(const Run& run) { return run.in.request.job->check_point(); }

// Sends the whole window first and holds its segments in chosen, which a recovery replaces only
// after passing its own tests. A failed primary request fails the window, while a failed recovery
// request is noted in the record and the primary segments stay. Needs at least one candidate,
// clipped to the window.
core::Result<json> transcribe_context_window(Run& run, uint64_t ws, uint64_t we, uint64_t index,
                                             const std::vector<int16_t>& samples,
                                             const std::vector<SpeechRange>& candidates, json record) {
  const TranscribeInput& in = run.in;
  const uint64_t len = we - ws;
  if (in.request.job->publish_status) {
    auto [text, percent] = transcribing_status(ws, in.duration_seconds);
    TRY(in.request.job->publish_status("transcribing", text, percent));
  }
  TRY(write_chunk_wav(run.request_file, kNormalizedFormat, samples));
  WindowRequest primary{{{ws, we}}, core::new_uuid_v4(), std::nullopt, "primary", ws, we, index};
  const json answer = TRY(run_window_request(in.request, run.request_file, primary));
  // A failed mapping ends the transcription here, unlike in the recovery branches, because there
  // is no earlier answer to keep.
  TRY(check(run));
  std::vector<json> chosen = TRY(map_window_segments(answer, primary, run.output.size()));

  record["primary_call_id"] = primary.call_id;
  record["selection"] = "primary";
  const auto loop = detect_row_loop(answer);
  const bool lexical = has_lexical_output(answer);
  // The primary answer is kept as evidence only when it looped or held no words, the cases in
  // which another choice may replace it.
  if (loop || !lexical) record["primary_output"] = bounded_evidence(answer, run.evidence_budget);
  // Speech samples in the window. Equal to len means that cutting out the speech would give back
  // the same audio.
  uint64_t covered = 0;
  for (const auto& c : candidates) covered += c.end - c.start;

  if (loop) {
    record["trigger"] = "local_row_loop";
    record["anomaly"] = *loop;
    record["selection"] = "primary_loop_unresolved";
    const uint64_t mid = len / 2;
    json attempts = json::array();
    std::vector<json> recovery;
    bool all_accepted = true;
    // Halves are relative to the window. A window of 960,000 samples starting at 960,000 is asked
    // as 960,000 to 1,440,000 and 1,440,000 to 1,920,000 of the recording.
    for (auto [a, b] : {std::pair<uint64_t, uint64_t>{0, mid}, {mid, len}}) {
      TRY(check(run));
      TRY(write_chunk_wav(run.request_file, kNormalizedFormat,
                          std::span<const int16_t>(samples.data() + a, b - a)));
      WindowRequest half{{{ws + a, ws + b}}, core::new_uuid_v4(), primary.call_id, "loop_recovery", ws + a, ws + b, index};
      // Both ranges are half-open, so speech that ends exactly where the half starts does not
      // count as overlap.
      bool overlap = std::any_of(candidates.begin(), candidates.end(),
                                 [&](const SpeechRange& c) { return c.start < ws + b && c.end > ws + a; });
      json attempt = {{"call_id", half.call_id}, {"source_samples", {ws + a, ws + b}}, {"vad_candidate_overlap", overlap}};
      auto got = run_window_request(in.request, run.request_file, half);
      // Tested before the answer is looked at, so a stopped job ends the window instead of being
      // recorded as a failed attempt.
      TRY(check(run));
      bool accepted = false;
      if (!got) {
        attempt["failure"] = reason_of(got.error());
      } else {
        const bool half_loops = detect_row_loop(*got).has_value();
        const bool half_lexical = has_lexical_output(*got);
        attempt["output"] = bounded_evidence(*got, run.evidence_budget);
        attempt["loop_detected"] = half_loops;
        attempt["lexical_output"] = half_lexical;
        // The offset counts the segments of the first half too, as they wait in recovery and are
        // not yet in the output.
        auto mapped = map_window_segments(*got, half, run.output.size() + recovery.size());
        // A half without words is accepted only where voice detection found no speech in it. With
        // speech present, an empty answer would lose text.
        if (!half_loops && mapped && (!overlap || half_lexical)) {
          accepted = true;
          for (auto& s : *mapped) recovery.push_back(std::move(s));
        }
      }
      attempts.push_back(std::move(attempt));
      // One rejected half settles the matter: the other is not asked, the primary segments stay,
      // and the selection remains primary_loop_unresolved. The attempt was stored above, so the
      // record shows why.
      if (!accepted) {
        all_accepted = false;
        break;
      }
    }
    if (all_accepted) {
      // Two halves can each pass alone and still repeat the same rows across their border, so the
      // joined segments are tested once more.
      const auto combined = detect_row_loop(json{{"segments", recovery}});
      record["combined_loop_detected"] = combined.has_value();
      if (combined) {
        record["combined_loop_anomaly"] = *combined;
      } else {
        record["selection"] = "loop_recovery";
        chosen = std::move(recovery);
      }
    }
    record["loop_recovery_attempts"] = std::move(attempts);
  } else if (!lexical && covered < len) {
    record["trigger"] = "empty_or_punctuation";
    std::vector<int16_t> joined;
    // Candidates hold positions in the recording, so ws is taken off to index the window. With ws
    // at 960,000, speech from 976,000 to 992,000 is copied from samples 16,000 to 32,000.
    for (const auto& c : candidates)
      joined.insert(joined.end(), samples.begin() + static_cast<std::ptrdiff_t>(c.start - ws),
                    samples.begin() + static_cast<std::ptrdiff_t>(c.end - ws));
    TRY(check(run));
    TRY(write_chunk_wav(run.request_file, kNormalizedFormat, joined));
    // Carries the candidates in the order in which they were joined, since the spliced audio no
    // longer runs evenly with the recording.
    WindowRequest again{candidates, core::new_uuid_v4(), primary.call_id, "recovery", ws, we, index};
    record["recovery_call_id"] = again.call_id;
    auto got = run_window_request(in.request, run.request_file, again);
    TRY(check(run));
    if (!got) {
      record["recovery_failure"] = reason_of(got.error());
      record["selection"] = "primary_recovery_failed";
    } else {
      record["recovery_output"] = bounded_evidence(*got, run.evidence_budget);
      auto mapped = map_window_segments(*got, again, run.output.size());
      if (!mapped) record["selection"] = "primary_recovery_invalid";
      else if (has_lexical_output(*got)) {
        record["selection"] = "recovery";
        chosen = std::move(*mapped);
      } else {
        record["selection"] = "primary_recovery_empty";
      }
    }
  } else if (!lexical) {
    record["selection"] = "primary_identical_recovery_input";
  }

  const uint64_t added = chosen.size();
  for (auto& s : chosen) run.output.push_back(std::move(s));
  const bool recovery_attempted = (record.contains("recovery_call_id") && record["recovery_call_id"].is_string()) ||
                                  (record.contains("loop_recovery_attempts") && record["loop_recovery_attempts"].is_array());
  // Built before the record is moved away below, because it copies the selection out of it.
  json summary = {{"selection", record["selection"]},
                  {"segment_count", added},
                  {"submitted_samples", len},
                  {"recovery_attempted", recovery_attempted}};
  run.records.push_back(std::move(record));
  return summary;
}

}  // namespace

std::vector<std::pair<uint64_t, uint64_t>> window_layout(uint64_t total) {
  std::vector<std::pair<uint64_t, uint64_t>> windows;
  // Rounds up, so a partial last window counts, and a total of zero gives no windows.
  const uint64_t count = (total + kLongestRequestSamples - 1) / kLongestRequestSamples;
  for (uint64_t k = 0; k < count; ++k)
    windows.emplace_back(k * kLongestRequestSamples, std::min(total, (k + 1) * kLongestRequestSamples));
  // The last two windows share their span evenly. With a limit of 960,000, a total of 1,000,000
  // first gives a tail of 40,000 samples; p is 0 and mid 500,000, so both windows become 500,000
  // long.
  if (windows.size() >= 2 && windows.back().second - windows.back().first < kBalancedTailSamples) {
    const uint64_t p = windows[windows.size() - 2].first;
    const uint64_t mid = p + (total - p) / 2;
    windows[windows.size() - 2] = {p, mid};
    windows.back() = {mid, total};
  }
  return windows;
}

core::Result<BatchAsrResult> run_context_windows(const TranscribeInput& in, WavReader& reader,
                                                 const fs::path& request_file) {
  JobHooks& job = *in.request.job;
  BatchAsrResult result;
  std::vector<SpeechRange> candidates;
  uint64_t pos = 0;
  for (;;) {
    TRY(job.check_point());
    const std::vector<int16_t> chunk = TRY(reader.read(kScanChunkSamples));
    if (chunk.empty()) break;
    const uint64_t n = chunk.size();
    std::vector<float> floats(n);
    std::transform(chunk.begin(), chunk.end(), floats.begin(), [](int16_t s) { return static_cast<float>(s) / 32768.0f; });
    json details = in.base_details.is_object() ? in.base_details : json::object();
    // At 16,000 samples a second, 16 samples make a millisecond.
    details["input_start_ms"] = pos / 16;
    details["input_end_ms"] = (pos + n) / 16;
    auto span = pipeline::StageSpan::begin("vad", details);
    auto ranges = in.detector->detect_speech_segments_stoppable(floats, job.check_point);
    if (!ranges) {
      std::move(span).end_with_failure_message(ranges.error().message);
      return std::unexpected(ranges.error());
    }
    details["speech_range_count"] = ranges->size();
    std::move(span).succeed(details);
    TRY(job.check_point());
    for (const auto& r : *ranges) {
      const uint64_t s = round_samples(r.start * 16000.0);
      // Detection times count from the start of the chunk. The end is held to the chunk's length
      // so that rounding cannot reach past it, and a range left empty is dropped. With pos at
      // 1,600,000, speech at 1.5 s lasting 0.5 s becomes 1,624,000 to 1,632,000.
      const uint64_t e = std::min(round_samples((r.start + r.duration) * 16000.0), n);
      if (s < e) candidates.push_back({pos + s, pos + e});
    }
    pos += n;
  }
  const uint64_t total = pos;
  const auto windows = window_layout(total);

  // The file is opened a second time for the windows. Another length or format would make the
  // ranges and the layout wrong, so the run fails before a request is sent.
  WavReader again = TRY(WavReader::open(in.audio));
  if (again.sample_count() != total || !(again.format() == reader.format()))
    return core::fail("Recording changed during transcription; existing results were preserved");
  result.segmentation = context_descriptor();
  Run run{in, request_file, kEvidenceBudget, result.segments, result.passages};
  uint64_t counter = 0;
  for (const auto& [ws, we] : windows) {
    TRY(job.check_point());
    TRY(again.seek(ws));
    const std::vector<int16_t> samples = TRY(again.read(we - ws));
    if (samples.size() < we - ws)
      return core::fail("Recording changed during transcription; existing results were preserved");
    const auto clipped = clip_ranges_to_window(candidates, ws, we);
    json details = in.base_details.is_object() ? in.base_details : json::object();
    details["window_index"] = counter;
    details["window_strategy"] = kContextStrategy;
    details["input_start_ms"] = ws / 16;
    details["input_end_ms"] = we / 16;
    details["speech_range_count"] = clipped.size();
    auto span = pipeline::StageSpan::begin("asr_window", details);
    const uint64_t index = counter++;
    json record = {{"window_index", index},
                   {"source_samples", {ws, we}},
                   {"vad_selected_source_samples", ranges_json(clipped)},
                   {"strategy", kContextStrategy}};
    // A window without speech sends nothing to the server but still leaves a record, so the
    // passages keep one entry per window.
    if (clipped.empty()) {
      record["selection"] = "no_vad_candidates";
      result.passages.push_back(std::move(record));
      std::move(span).skip("no_vad_candidates", json{{"submitted_samples", 0}});
      continue;
    }
    auto summary = transcribe_context_window(run, ws, we, index, samples, clipped, std::move(record));
    if (!summary) {
      std::move(span).end_with_failure_message(summary.error().message);
      return std::unexpected(summary.error());
    }
    std::move(span).succeed(*summary);
  }
  return result;
}

}  // namespace batch_asr

/*
 * Lets a test drive batch transcription without a voice detector or a speech server. The test
 * scripts the detector and speech doubles before the run, hands them and the job's hooks to the
 * input, and afterwards reads what they recorded. Both doubles answer by position: the detector
 * indexes its lists by call number, the speech double pops a queue. Their callbacks run inside the
 * faked call, which is where a test changes state in mid-run.
 */
#pragma once
// Test doubles of batch transcription: a detector that answers scripted ranges per chunk, a speech
// service that answers scripted replies and records every request with its audio, and a job.
#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "batch_asr/transcribe.h"
#include "batch_asr/wav_io.h"
#include "testing/temp_dir.h"

namespace batch_fixture {

using nlohmann::json;
namespace fs = std::filesystem;
namespace ba = batch_asr;

class FakeDetector final : public ba::SpeechDetector {
 public:
  // Ranges per chunk, in call order (absent chunks have none).
  std::vector<std::vector<ba::VadRange>> ranges;
  std::vector<ba::ClearSilenceScan> scans;  // legacy answers per chunk
  std::function<void()> during_scan;        // runs inside each scan
  // Runs only in the legacy scan, and there only from the second call on (k > 0).
  std::function<void()> during_scan_in_prefetch;
  std::vector<size_t> chunk_sizes;
  // One counter indexes both ranges and scans, so a further run on the same detector reads on from
  // where the last one stopped unless the test sets it back to 0.
  int calls = 0;

  core::Result<std::vector<ba::VadRange>> detect_speech_segments_stoppable(std::span<const float> samples,
                                                                           const ba::StopCheck& stop) override {
    // Checked before anything is recorded: a stopped scan leaves neither a chunk size nor a
    // counted call.
    TRY(stop());
    chunk_sizes.push_back(samples.size());
    if (during_scan) during_scan();
    const size_t k = static_cast<size_t>(calls++);
    return k < ranges.size() ? ranges[k] : std::vector<ba::VadRange>{};
  }
  core::Result<ba::ClearSilenceScan> detect_speech_with_quiet_gain(std::span<const float> samples,
                                                                   const ba::VadScanControl& control) override {
    const size_t k = static_cast<size_t>(calls++);
    chunk_sizes.push_back(samples.size());
    if (k > 0 && during_scan_in_prefetch) during_scan_in_prefetch();
    // Here the stop check follows the callback, so a callback that cancels the job is noticed by
    // this same scan.
    TRY(control.stop());
    if (control.abandoned && control.abandoned->load()) return core::fail("Silero VAD prefetch abandoned");
    return k < scans.size() ? scans[k] : ba::ClearSilenceScan{};
  }
};

struct Request {
  std::string role;
  std::string call_id;
  // Null when the details carry no parent_call_id.
  json parent;
  uint64_t samples = 0;
  std::vector<int16_t> audio;
  json details;
};

class FakeSpeech final : public ba::SpeechService {
 public:
  std::deque<core::Result<json>> answers;  // in request order; empty: one "hello" segment
  std::vector<Request> requests;
  // Set by the test alone; transcribe does not touch it, so any value it holds appears as requests
  // from elsewhere.
  std::atomic<uint64_t> live{0};
  bool current = true;
  bool fallback = false;
  int restarts = 0;
  std::function<void()> on_request;

  core::Result<std::string> reuse_endpoint(std::string_view, const json&) override { return std::string("http://127.0.0.1:9/v1/t"); }
  bool is_current_endpoint(std::string_view) override { return current; }
  bool fallback_available() override { return fallback; }
  core::Result<std::string> restart(std::string_view, bool, const json&) override {
    ++restarts;
    return std::string("http://127.0.0.1:9/v1/u");
  }
  core::Result<json> transcribe(std::string_view, std::string_view, const fs::path& audio, json& details) override {
    Request r;
    r.role = details.value("request_role", "");
    r.call_id = details.value("call_id", "");
    r.parent = details.value("parent_call_id", json(nullptr));
    r.details = details;
    // The samples are copied out during the call, so they remain for the test after the audio file
    // is overwritten or deleted. A file that does not open leaves samples at 0 and audio empty.
    auto reader = ba::WavReader::open(audio);
    if (reader) {
      r.samples = reader->sample_count();
      r.audio = *reader->read(r.samples);
    }
    requests.push_back(std::move(r));
    // The request is already recorded and the answer not yet taken, so the callback may inspect
    // requests and still change answers.
    if (on_request) on_request();
    if (answers.empty()) return json{{"segments", json::array({{{"start", 0.0}, {"end", 1.0}, {"text", " hello"}}})}};
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  uint64_t live_request_count() override { return live.load(); }
};

// A job that never pauses, counting its check points; `cancel_after` check points cancel it.
struct FakeJob {
  std::atomic<int32_t> run_state{0};
  std::vector<std::string> statuses;
  std::vector<double> progress;
  ba::JobHooks hooks;
  // The hooks capture this and point at run_state, so they are valid only as long as this object
  // lives; the atomic member keeps it from being copied or moved.
  FakeJob() {
    hooks.run_state = &run_state;
    hooks.check_point = [this]() -> core::Status {
      if (run_state.load() != 0) return core::fail("Processing cancelled");
      return {};
    };
    // A copy of the hook as it stands now. A test that later replaces check_point leaves
    // pause_point with the run_state check.
    hooks.pause_point = hooks.check_point;
    hooks.publish_status = [this](std::string_view, std::string_view text, uint64_t percent) -> core::Status {
      statuses.push_back(std::string(text) + " " + std::to_string(percent));
      return {};
    };
    hooks.report_progress = [this](double completed, double) -> core::Status {
      progress.push_back(completed);
      return {};
    };
    hooks.task_view = json{{"task_id", "t-1"}};
  }
};

inline std::vector<int16_t> tone(uint64_t samples, int16_t value = 1000) { return std::vector<int16_t>(samples, value); }

inline fs::path write_wav(const fs::path& p, const std::vector<int16_t>& samples) {
  (void)ba::write_chunk_wav(p, ba::kNormalizedFormat, samples);
  return p;
}

// A recording whose sample i holds i mod 30000, so a request's audio tells where it came from.
inline std::vector<int16_t> ramp(uint64_t samples) {
  std::vector<int16_t> out(samples);
  // The modulus keeps each value within int16_t, whose maximum is 32767. Samples 30000 apart share
  // a value: sample 320000 holds 20000, as does sample 20000.
  for (uint64_t i = 0; i < samples; ++i) out[i] = static_cast<int16_t>(i % 30000);
  return out;
}

inline json segment(double start, double end, std::string text) {
  return json{{"start", start}, {"end", end}, {"text", std::move(text)}};
}
inline json answer_of(std::vector<json> segments) { return json{{"segments", segments}}; }

}  // namespace batch_fixture

// The local live recogniser: resampling, voice-activity detection, sentence cutting, windows of
// sentences to the managed speech server with live priority on the inference queue, pacing
// against the backlog, and the publication of the results into the shared state.
#include <cmath>
#include <deque>

#include "core/journal.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "recording/transcription/live_worker.h"
#include "recording/whisper_live/discarded_segments.h"
#include "recording/whisper_live/hallucination_filter.h"
#include "recording/whisper_live/live_request.h"
#include "recording/whisper_live/resampler.h"
#include "recording/whisper_live/sentence_cutter.h"

namespace recording::transcription {
namespace {

using namespace std::chrono_literals;
using whisper_live::SentenceCut;

// Runs a loop of passes on one thread until the session finishes or fails. A pass takes 48 kHz
// audio from the shared queue, resamples it to 16 kHz, scores it in fixed frames and lets the
// cutter form sentences. It then checks the backlog, sends due sentences as one request, and
// publishes the resulting segments under the state mutex. start() must succeed before the first
// pass, since it creates the detector, resampler, cutter and client. Steps report through
// core::Status, where the reason codes "finished" and "lock_timeout" are control signals, not
// failures.
constexpr size_t kFrame = 512;
// Counted in 16 kHz samples, like the other two sample limits below: 48000 is 3 s of speech, 24000
// is 1.5 s of silence and 448000 is 28 s of audio.
constexpr uint64_t kWindowSpeech = 48000;
constexpr uint64_t kIdleSilence = 24000;
constexpr uint64_t kDegradedWindowAudio = 448000;
constexpr double kLagLimitSeconds = 30;
constexpr double kSlowWindowSeconds = 20;
constexpr auto kMessageWait = 100ms;
constexpr auto kClaimStep = 20ms;
constexpr auto kStatusRepeat = 500ms;

// Zero and negative values give 0, because converting a negative number to the unsigned result
// would wrap to a huge position. 2.5 becomes 3.
uint64_t round_half_away(double v) { return v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v)); }

// A value that is present but not a number, such as null or a string, also gives the fallback
// instead of throwing.
double number_or(const Json& v, const char* key, double fallback) {
  auto it = v.find(key);
  return it != v.end() && it->is_number() ? it->get<double>() : fallback;
}

// The counters start as signed zeros in start() and become unsigned here on the first addition, so
// both forms are read. A missing, negative or non-integer value counts as 0.
void add_count(Json& metrics, const char* key, uint64_t n) {
  auto it = metrics.find(key);
  uint64_t base = 0;
  if (it != metrics.end() && it->is_number_unsigned()) base = it->get<uint64_t>();
  else if (it != metrics.end() && it->is_number_integer() && it->get<int64_t>() > 0)
    base = static_cast<uint64_t>(it->get<int64_t>());
  metrics[key] = base + n;
}

// Maps three full names to their codes, so "English" becomes "en". Another value is returned
// lower-cased.
std::string lock_language(std::string value) {
  value = core::unicode::to_lower(value);
  if (value == "english") return "en";
  if (value == "chinese") return "zh";
  if (value == "russian") return "ru";
  return value;
}

// Live priority on the inference queue while held.
class PriorityGuard {
 public:
  explicit PriorityGuard(inference_queue::QueueHandle queue) : queue_(std::move(queue)) {
    inference_queue::begin_live_session(queue_, true);
  }
  ~PriorityGuard() { inference_queue::end_live_session(queue_, true); }
  // A copy would end the live session a second time. Deleting the copy also rules out a move, so
  // the guard is built in place with emplace.
  PriorityGuard(const PriorityGuard&) = delete;
  PriorityGuard& operator=(const PriorityGuard&) = delete;

 private:
  inference_queue::QueueHandle queue_;
};

// Belongs to one thread and keeps references into LiveShared, which must outlive it. The
// transcript state is touched only under state_mu; the other members need no lock.
class LocalLiveWorker {
 public:
  explicit LocalLiveWorker(LiveShared& s) : s_(s), env_(s.env), clock_(*s.env.clock) {}

  core::Status run();

 private:
  using Kind = LiveAudioMessage::Kind;

  core::Status start();
  core::Status pass();
  core::Status intake();
  core::Status frames();
  core::Status pace();
  core::Status window();
  core::Status claim();
  core::Result<double> run_window(std::vector<SentenceCut> sentences);
  core::Status settle_idle();
  // The claimed turn is given back before live priority ends. Calling it with neither held does
  // nothing, so run() can call it after any failure.
  void release_priority() {
    turn_.reset();
    guard_.reset();
  }
  void copy_metrics_locked() { s_.state->live_metrics = metrics_; }
  core::Status cancelled() const {
    if (auto e = live_cancel_error(s_)) return core::fail(*e);
    return {};
  }
  void journal(std::string_view event, Json fields) const {
    runtime_journal::record("recording.live", event, std::move(fields));
  }

  LiveShared& s_;
  const LiveEnvironment& env_;
  const core::Clock& clock_;
  std::string session_id_;
  std::string model_id_;
  std::string language_;
  std::unique_ptr<FrameDetector> detector_;
  std::optional<whisper_live::Resampler> resampler_;
  std::optional<whisper_live::SentenceCutter> cutter_;
  // 16 kHz samples that do not yet fill a frame; they wait here for the next pass.
  std::vector<float> pending_;
  std::deque<SentenceCut> sentences_;
  uint64_t received_48k_ = 0;
  // The last two published texts at most, used to build the prompt of the next request.
  std::vector<std::string> context_;
  // End of the newest published segment in recording seconds. Later segments are dropped or
  // trimmed against it, so published text does not go back in time.
  double last_end_ = 0;
  Json metrics_;
  bool degraded_ = false;
  int slow_windows_ = 0;
  bool timed_out_ = false;
  std::string publish_status_ = "listening";
  bool finishing_ = false;
  // Stays set from a pause or finish until settle_idle() finds no sentence queued, which can take
  // several passes. flush_begun_ is narrower: frames() clears it once the cutter and detector have
  // been closed off.
  bool flushing_ = false;
  bool flush_begun_ = false;
  std::optional<core::Clock::MonoTime> last_publication_;
  // A control message met while joining sample blocks, kept for the next intake().
  std::optional<LiveAudioMessage> held_;
  std::optional<PriorityGuard> guard_;
  // Declared after guard_, so destruction also releases the turn before the priority.
  std::optional<inference_queue::Turn> turn_;
  std::optional<whisper_live::LiveWhisperClient> client_;
  std::optional<core::Clock::MonoTime> wait_began_;
};

core::Status LocalLiveWorker::start() {
  {
    std::lock_guard lock(*s_.state_mu);
    session_id_ = s_.state->session_id;
    model_id_ = s_.state->model;
    language_ = s_.state->language.empty() ? "auto" : s_.state->language;
  }
  if (!env_.make_detector) return core::fail("Voice activity detection is unavailable");
  detector_ = TRY(env_.make_detector());
  resampler_.emplace(48000, 16000);
  // The cutter counts from the start offset, so its positions lie on the recording's time line. An
  // offset of 10 s starts it at sample 160000.
  cutter_.emplace(round_half_away(s_.start_offset * 16000.0));
  {
    std::lock_guard lock(*s_.state_mu);
    std::vector<std::string> finalized;
    for (const auto& seg : s_.state->segments)
      if (seg.finalized) finalized.push_back(seg.text);
    if (finalized.size() > 2) finalized.erase(finalized.begin(), finalized.end() - 2);
    context_ = std::move(finalized);
    // When the state already holds segments, new text must end after the last of them; otherwise
    // the start offset is the lower limit.
    last_end_ = s_.state->segments.empty() ? s_.start_offset : s_.state->segments.back().end;
  }
  metrics_ = Json{{"sentence_count", 0},  {"request_count", 0}, {"discarded_segments", 0},
                  {"blacklist_hits", 0},  {"silent_text_hits", 0}, {"degraded", false},
                  {"backlog_stop", false}, {"lock_timeouts", 0},   {"last_lag_seconds", nullptr}};
  auto client = whisper_live::LiveWhisperClient::create(env_.request_timeout);
  if (!client) return core::fail(std::string(whisper_live::kCannotCreateClient));
  client_.emplace(std::move(*client));
  {
    std::lock_guard lock(*s_.state_mu);
    // Set only after the detector and client exist, so a failed start does not announce
    // "listening".
    s_.state->status = "listening";
    ++s_.state->revision;
    emit_transcript_update(env_, *s_.state, nullptr);
  }
  last_publication_ = clock_.mono_now();
  journal("vad_ready", {{"session_id", session_id_}, {"model_id", model_id_}, {"sample_rate", 16000}});
  if (s_.stop->load()) return core::fail(std::string(kLiveCancelled));
  return {};
}

core::Status LocalLiveWorker::intake() {
  std::optional<LiveAudioMessage> msg = std::move(held_);
  // Moving from an optional leaves it engaged, so without this reset the same message would be
  // seen again on the next pass.
  held_.reset();
  if (!msg) msg = s_.audio->pop(kMessageWait, clock_);
  // A closed and drained queue is treated as a finish, so the final flush and checkpoint run even
  // when no Finish message arrived.
  if (!msg && s_.audio->closed() && s_.audio->size() == 0) msg = LiveAudioMessage{Kind::Finish, {}};
  // No message within the wait is not an error. The rest of the pass still runs, so silence can
  // make a window due and a timed-out claim is tried again.
  if (!msg) return {};
  switch (msg->kind) {
    case Kind::Samples: {
      std::vector<float> block = std::move(msg->samples);
      // Joins all waiting sample blocks to catch up in one step, but stops at a control message to
      // keep the order. With samples, samples, pause, samples queued, this pass takes the first
      // two, the next takes the pause, and the last block follows after the flush.
      while (auto next = s_.audio->try_pop()) {
        if (next->kind != Kind::Samples) {
          held_ = std::move(next);
          break;
        }
        block.insert(block.end(), next->samples.begin(), next->samples.end());
      }
      auto out = resampler_->process(block, false);
      pending_.insert(pending_.end(), out.begin(), out.end());
      received_48k_ += block.size();
      break;
    }
    case Kind::Pause:
      publish_status_ = "paused";
      flushing_ = flush_begun_ = true;
      break;
    case Kind::Resume:
      publish_status_ = "listening";
      break;
    case Kind::Finish:
      publish_status_ = "finished";
      finishing_ = true;
      flushing_ = flush_begun_ = true;
      break;
  }
  if (flush_begun_) {
    // Passes no new audio, only the end flag, to collect what the resampler still holds. frames()
    // then replaces the resampler before new audio arrives.
    auto out = resampler_->process({}, true);
    pending_.insert(pending_.end(), out.begin(), out.end());
  }
  return {};
}

core::Status LocalLiveWorker::frames() {
  size_t at = 0;
  // Only whole frames go to the detector. Of 1300 pending samples, two frames use 1024 and 276
  // stay for later.
  for (; at + kFrame <= pending_.size(); at += kFrame) {
    const std::span<const float> frame(pending_.data() + at, kFrame);
    const float p = TRY(detector_->process_frame(frame));
    if (auto cut = cutter_->push(frame, p)) sentences_.push_back(std::move(*cut));
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  if (flush_begun_) {
    // Closes a sentence that is still open, since the silence that would end it may not come. The
    // detector and resampler then start afresh, so audio after a pause is not judged by state from
    // before it.
    if (auto cut = cutter_->finish()) sentences_.push_back(std::move(*cut));
    detector_->reset();
    resampler_.emplace(48000, 16000);
    flush_begun_ = false;
  }
  return {};
}

core::Status LocalLiveWorker::pace() {
  // The oldest unsent speech sets the lag; with nothing queued, the cutter's position does. Both
  // include the start offset, as does the submitted time they are compared with. With offset 10,
  // 1920000 samples submitted and speech starting at 15 s, the lag is 10 + 40 - 15 = 35 s.
  const double oldest = sentences_.empty() ? static_cast<double>(cutter_->total()) / 16000.0
                                           : static_cast<double>(sentences_.front().speech_start) / 16000.0;
  const double lag =
      std::max(0.0, static_cast<double>(s_.submitted_samples.load()) / 48000.0 + s_.start_offset - oldest);
  bool stop = false;
  bool degrade = false;
  // The first excess over the limit only switches to larger windows; an excess seen when already
  // degraded stops the worker. Slow windows work alike: two in a row degrade, and since the count
  // is not reset by that, two more stop it.
  if (lag > kLagLimitSeconds) {
    (degraded_ ? stop : degrade) = true;
  } else if (slow_windows_ >= 2) {
    if (slow_windows_ >= 4 && degraded_) stop = true;
    else if (!degraded_) degrade = true;
  }
  if (degrade) {
    metrics_["degraded"] = true;
    journal("live_degraded", {{"session_id", session_id_},
                              {"reason_code", "backlog_or_latency"},
                              {"duration_seconds", lag},
                              {"submitted_samples", kDegradedWindowAudio}});
    degraded_ = true;
  }
  if (stop) {
    metrics_["backlog_stop"] = true;
    {
      // The failure below ends the worker before settle_idle() could copy the metrics, so they go
      // into the shared state here.
      std::lock_guard lock(*s_.state_mu);
      copy_metrics_locked();
    }
    journal("live_stopped",
            {{"session_id", session_id_}, {"reason_code", "sustained_backlog"}, {"duration_seconds", lag}});
    return core::fail(std::string(kTranscribeSavedAudioAfterward));
  }
  return {};
}

core::Status LocalLiveWorker::claim() {
  const auto began = clock_.mono_now();
  for (;;) {
    // Checked before each attempt, so a stop is noticed within one short sleep instead of after
    // the full two seconds.
    TRY(cancelled());
    if (auto turn = inference_queue::try_claim(env_.queue, inference_queue::LiveRecording{}, true)) {
      turn_.emplace(std::move(*turn));
      timed_out_ = false;
      return {};
    }
    if (clock_.mono_now() - began >= 2s) break;
    clock_.sleep_for(kClaimStep);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono_now() - began).count();
  add_count(metrics_, "lock_timeouts", 1);
  {
    std::lock_guard lock(*s_.state_mu);
    copy_metrics_locked();
  }
  journal("inference_lock_timeout",
          {{"session_id", session_id_}, {"elapsed_ms", waited}, {"count", timed_out_ ? 2 : 1}});
  // A first timeout is tolerated and the second in a row ends the session. A successful claim
  // clears the flag, so separate timeouts do not add up.
  if (timed_out_) {
    journal("live_stopped", {{"session_id", session_id_}, {"reason_code", "inference_lock_timeout"}});
    return core::fail(std::string(kTranscribeSavedAudioAfterward));
  }
  timed_out_ = true;
  TRY(cancelled());
  // window() turns this reason code into success. The priority guard and wait_began_ are kept, so
  // the next pass goes on waiting with live priority and the logged wait covers both attempts.
  return core::fail("", "lock_timeout");  // the pass ends; the sentences stay queued
}

core::Status LocalLiveWorker::window() {
  uint64_t queued_speech = 0;
  for (const auto& c : sentences_) queued_speech += c.speech_end - c.speech_start;
  // Sends on a flush, on enough queued speech, or after a long enough silence. Two sentences with
  // 25600 samples of speech each make 51200, which passes 48000 without waiting for silence.
  const bool due = flushing_ || queued_speech >= kWindowSpeech ||
                   (!cutter_->in_speech() && cutter_->total() >= cutter_->last_voiced() + kIdleSilence);
  if (!due || sentences_.empty()) return {};
  if (!wait_began_) wait_began_ = clock_.mono_now();
  if (!guard_) guard_.emplace(env_.queue);
  if (auto claimed = claim(); !claimed) {
    if (claimed.error().reason_code == "lock_timeout") return {};
    return claimed;
  }
  std::vector<SentenceCut> taken;
  uint64_t speech = 0;
  uint64_t audio = 0;
  auto take = [&] {
    speech += sentences_.front().speech_end - sentences_.front().speech_start;
    audio += sentences_.front().samples.size();
    taken.push_back(std::move(sentences_.front()));
    sentences_.pop_front();
  };
  // The first sentence is taken without a size check, so one that is longer than the limit still
  // goes out.
  take();
  while (!sentences_.empty()) {
    // Normally sentences are added until the speech reaches 48000: three of 20000 are all taken,
    // as the total is 40000 before the third. Degraded windows fill by audio length instead: after
    // 200000 and 200000 samples, one of 100000 would make 500000 and stays queued.
    if (!degraded_ ? speech < kWindowSpeech : audio + sentences_.front().samples.size() <= kDegradedWindowAudio)
      take();
    else
      break;
  }
  const double latency = TRY(run_window(std::move(taken)));
  // Counts slow windows in a row; a single fast one sets it back to 0.
  slow_windows_ = latency > kSlowWindowSeconds ? slow_windows_ + 1 : 0;
  return {};
}

core::Result<double> LocalLiveWorker::run_window(std::vector<SentenceCut> sentences) {
  const std::string call_id = core::new_uuid_v4();
  LiveWindowRequest request;
  request.call_id = call_id;
  // Ranges cover each cut's whole audio, not just its speech, in the order the pieces are joined.
  // The default mapper uses them to place reply times: with ranges at 1-2 s and 4-5 s, reply time
  // 1.5 s lies 0.5 s into the second, so at 4.5 s.
  for (const auto& c : sentences) request.speech_ranges.emplace_back(c.window_start, c.window_start + c.samples.size());
  request.input_start = sentences.front().window_start;
  request.input_end = sentences.back().window_start + sentences.back().samples.size();
  {
    auto it = metrics_.find("request_count");
    // request_count is a signed 0 until the first window completes, so the first index comes from
    // the fallback, which is also 0.
    request.window_index = it != metrics_.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
  }
  uint64_t submitted = 0;
  std::vector<std::span<const float>> pieces;
  for (const auto& c : sentences) {
    journal("sentence_cut", {{"session_id", session_id_},
                             {"call_id", call_id},
                             {"reason_code", c.reason},
                             {"input_start_ms", c.speech_start / 16},
                             {"input_end_ms", c.speech_end / 16},
                             {"submitted_samples", c.samples.size()}});
    // The spans point into the sentences' own buffers, so those must stay unchanged until the WAV
    // is encoded.
    pieces.emplace_back(c.samples);
    submitted += c.samples.size();
  }
  auto wav = whisper_live::encode_wav(pieces);
  if (!wav) return core::fail(std::string(whisper_live::kCannotEncodeAudio));

  journal("model_verify_started", {{"session_id", session_id_}, {"model_id", model_id_}, {"call_id", call_id}});
  const auto request_start = clock_.mono_now();
  const double last_speech_end = static_cast<double>(sentences.back().speech_end) / 16000.0;
  // How far the audio had already run past the last speech when the request began. It is added to
  // the request time below.
  const double submission_lag =
      std::max(s_.start_offset + static_cast<double>(s_.submitted_samples.load()) / 48000.0 - last_speech_end, 0.0);
  journal("window_submitted",
          {{"session_id", session_id_},
           {"model_id", model_id_},
           {"call_id", call_id},
           {"submitted_samples", submitted},
           {"language", language_},
           {"elapsed_ms",
            std::chrono::duration_cast<std::chrono::milliseconds>(request_start - *wait_began_).count()}});
  wait_began_.reset();

  const std::string prompt = whisper_live::context_prompt(context_);
  Json reply;
  bool retried = false;
  // At most two attempts. A repeat is made only when the endpoint stopped being current, meaning
  // the server was replaced or went away; a failure from a server that is still current is final.
  // The endpoint is fetched anew on each attempt.
  for (;;) {
    if (!env_.runtime) return core::fail("The local AI runtime could not start. Try again.");
    const std::string endpoint =
        TRY(env_.runtime->ensure_whisper_server(model_id_, Json{{"session_id", session_id_}, {"call_id", call_id}},
                                                *s_.stop, true));
    if (!s_.decoder_ready.exchange(true))
      journal("decoder_ready", {{"session_id", session_id_}, {"model_id", model_id_}, {"runtime", "whisper"}});
    core::Result<Json> answer = env_.runtime->is_current_endpoint(endpoint)
                                    ? client_->transcribe(endpoint, *wav, language_, prompt)
                                    : core::fail("The local AI runtime could not start. Try again.");
    if (answer) {
      reply = std::move(*answer);
      break;
    }
    if (answer.error().message == whisper_live::kCannotEncodeRequest) return core::fail(answer.error());
    if (retried || env_.runtime->is_current_endpoint(endpoint)) return core::fail(answer.error().message);
    TRY(cancelled());
    runtime_journal::record("chain", "stage_retry",
                            {{"session_id", session_id_},
                             {"call_id", call_id},
                             {"stage", "request"},
                             {"outcome", "retry"},
                             {"reason_code", "retry_scheduled"}});
    retried = true;
  }
  // The model is no longer needed, so other work can use the queue during filtering, translation
  // and the checkpoint write.
  release_priority();
  TRY(cancelled());

  if (!reply.is_object() || !reply.contains("segments") || !reply["segments"].is_array())
    return core::fail("Whisper returned no timestamped segments");
  const bool looping = env_.detect_row_loop ? TRY(env_.detect_row_loop(reply)) : false;
  std::vector<Json> kept(reply["segments"].begin(), reply["segments"].end());
  whisper_live::SegmentJudge judge{whisper_live::matches_blacklist, whisper_live::discard_reason};
  whisper_live::drop_discarded_segments(kept, metrics_, looping, session_id_, call_id, judge);
  Json filtered = reply;
  // Only the copy loses the discarded segments; the original reply is still read for its language.
  filtered["segments"] = Json(kept);
  if (!env_.map_window_segments) return core::fail("Whisper returned no timestamped segments");
  const std::vector<Json> mapped = TRY(env_.map_window_segments(filtered, request));

  std::vector<bool> produced(sentences.size(), false);
  std::vector<std::string> kept_texts;
  LiveTranscriptState snapshot;
  double processed_after = 0;
  double latency = 0;
  {
    // Held until the snapshot is taken, so segments, metrics and progress change together for
    // other threads. Code called from this block must not lock state_mu again.
    std::lock_guard lock(*s_.state_mu);
    LiveTranscriptState& state = *s_.state;
    state.processed_seconds = last_speech_end;
    for (const auto& m : mapped) {
      const double start = number_or(m, "start", 0);
      const double end = number_or(m, "end", start);
      bool overlaps = false;
      for (size_t i = 0; i < sentences.size(); ++i) {
        const double a = static_cast<double>(sentences[i].speech_start) / 16000.0;
        const double b = static_cast<double>(sentences[i].speech_end) / 16000.0;
        // Touching edges do not count. For speech from 2.0 to 4.0 s, a segment from 4.0 to 4.5 s
        // is discarded as text over silence.
        if (end > a && start < b) overlaps = true;
      }
      if (!overlaps) {
        add_count(metrics_, "silent_text_hits", 1);
        add_count(metrics_, "discarded_segments", 1);
        journal("segment_discarded", {{"session_id", session_id_}, {"call_id", call_id}, {"reason_code", "vad_silence"}});
        continue;
      }
      // Text that ends inside the published range is skipped. One that only begins there is
      // trimmed: with last_end_ at 12.4, a segment from 12.0 to 13.0 s is stored as 12.4 to 13.0.
      if (end <= last_end_) continue;
      auto text_it = m.find("text");
      const std::string text(text_it != m.end() && text_it->is_string()
                                 ? core::unicode::trim(text_it->get_ref<const std::string&>())
                                 : std::string_view());
      if (text.empty()) continue;
      live_transcription::Segment seg;
      seg.id = state.segments.empty() ? 0 : state.segments.back().id + 1;
      seg.start = std::max(start, last_end_);
      seg.end = end;
      seg.text = text;
      seg.finalized = true;
      if (s_.translation) s_.translation->run_worker(seg);
      for (size_t i = 0; i < sentences.size(); ++i) {
        const double a = static_cast<double>(sentences[i].speech_start) / 16000.0;
        const double b = static_cast<double>(sentences[i].speech_end) / 16000.0;
        // One segment may span several sentences and credits each of them in the count and the
        // events below.
        if (end > a && start < b) produced[i] = true;
      }
      kept_texts.push_back(text);
      state.segments.push_back(seg);
      ++state.revision;
      emit_transcript_update(env_, state, &state.segments.back());
      last_end_ = end;
    }
    context_.insert(context_.end(), kept_texts.begin(), kept_texts.end());
    if (context_.size() > 2) context_.erase(context_.begin(), context_.end() - 2);

    uint64_t speech = 0;
    for (const auto& c : sentences) speech += c.speech_end - c.speech_start;
    // The language is fixed only by a window with at least 3 s of speech, as a short one is weak
    // evidence. Once it is set, language_ is no longer "auto" and later replies do not change it.
    if (language_ == "auto" && speech >= kWindowSpeech) {
      auto lang = reply.find("language");
      if (lang != reply.end() && lang->is_string() && !lang->get_ref<const std::string&>().empty() &&
          *lang != "auto") {
        language_ = lock_language(lang->get<std::string>());
        state.language = language_;
        journal("language_locked", {{"session_id", session_id_}, {"language", language_}, {"call_id", call_id}});
      }
    }
    // With 6 s of submission lag and a 15 s request, the latency is 21 s and window() counts it as
    // slow.
    latency =
        std::chrono::duration<double>(clock_.mono_now() - request_start).count() + submission_lag;
    add_count(metrics_, "request_count", 1);
    add_count(metrics_, "sentence_count", static_cast<uint64_t>(std::count(produced.begin(), produced.end(), true)));
    metrics_["last_lag_seconds"] = latency;
    copy_metrics_locked();
    // Replaces the speech end set above with the end of the submitted audio, which includes what
    // follows the speech in the last cut.
    state.processed_seconds =
        static_cast<double>(sentences.back().window_start + sentences.back().samples.size()) / 16000.0;
    processed_after = state.processed_seconds;
    // Copied under the lock so that the file is written without holding it.
    snapshot = state;
  }
  // The published segments stay in the state; a checkpoint that cannot be written ends the worker.
  if (env_.write_checkpoint) TRY(env_.write_checkpoint(s_.recording_path, snapshot));
  for (size_t i = 0; i < sentences.size(); ++i) {
    if (!produced[i] || !env_.emit) continue;
    env_.emit("recording-whisper-sentence",
              Json{{"call_id", call_id},
                   {"sentence_end_seconds", static_cast<double>(sentences[i].speech_end) / 16000.0},
                   {"session_id", session_id_}});
  }
  journal("window_completed",
          {{"session_id", session_id_},
           {"model_id", model_id_},
           {"call_id", call_id},
           {"segment_count", kept_texts.size()},
           {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(clock_.mono_now() - request_start).count()},
           {"duration_seconds", latency},
           {"processed_samples", static_cast<uint64_t>(processed_after * 48000.0)}});
  return latency;
}

core::Status LocalLiveWorker::settle_idle() {
  // While sentences wait, progress must not jump to the end of the received audio, and a flush is
  // not complete.
  if (!sentences_.empty()) return {};
  LiveTranscriptState snapshot;
  bool write = false;
  {
    std::lock_guard lock(*s_.state_mu);
    LiveTranscriptState& state = *s_.state;
    state.processed_seconds = s_.start_offset + static_cast<double>(received_48k_) / 48000.0;
    copy_metrics_locked();
    const auto now = clock_.mono_now();
    // An unchanged status is repeated at most every 500 ms, while a changed status or a flush is
    // published at once.
    const bool quiet = !flushing_ && state.status == publish_status_ && last_publication_ &&
                       now - *last_publication_ < kStatusRepeat;
    if (!quiet) {
      state.status = publish_status_;
      ++state.revision;
      if (finishing_ && !state.live_intervals.empty() && state.live_intervals.back().is_object())
        state.live_intervals.back()["end"] = state.processed_seconds;
      emit_transcript_update(env_, state, nullptr);
      last_publication_ = now;
      if (flushing_) {
        snapshot = state;
        write = true;
      }
    }
  }
  // The checkpoint of a pause or finish is what a stop or a crash leaves; failing to write it ends the worker.
  if (write && env_.write_checkpoint) TRY(env_.write_checkpoint(s_.recording_path, snapshot));
  // Signalled only after the final state is published and its checkpoint written; run() turns it
  // into success.
  if (finishing_) return core::fail("", "finished");
  flushing_ = false;
  return {};
}

core::Status LocalLiveWorker::pass() {
  if (env_.is_shutting_down && env_.is_shutting_down()) return core::fail(std::string(kLiveCancelled));
  // During a flush no new audio is taken, so speech from before a pause is sent first. pace() runs
  // ahead of window(), so a switch to degraded mode already shapes this pass's window.
  if (!flushing_) TRY(intake());
  TRY(frames());
  TRY(pace());
  TRY(window());
  TRY(settle_idle());
  TRY(cancelled());
  return {};
}

core::Status LocalLiveWorker::run() {
  TRY(start());
  for (;;) {
    auto r = pass();
    if (!r) {
      // A pass can fail while the turn or priority is still held, for example when the request
      // fails.
      release_priority();
      if (r.error().reason_code == "finished") return {};
      return r;
    }
  }
}

}  // namespace

core::Status run_local_live_worker(LiveShared& shared) {
  LocalLiveWorker worker(shared);
  return worker.run();
}

}  // namespace recording::transcription

/*
 * Follows a memo's transcription and summary from admission to their end and sends an event at
 * each change. Admission puts a task in the shared map, keyed by memo and type; later calls name
 * only a job and a type and find the task through its list of jobs. Stage changes close one timed
 * stage and open the next, while the model facts are stored on the task without an event.
 * Finishing takes the task out of the map, so a second finish for it finds nothing. Events go out
 * under the generation stored at admission, not the one current when they are sent.
 */
#include "analytics/processing.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

#include "core/uuid.h"

namespace analytics_processing {

namespace {

using analytics::Json;
using analytics::TrackedProcessingTask;

// Tasks are tracked per memo and task type: a memo has at most one transcription and one summary.
std::string key_of(std::string_view memo, std::string_view type) { return std::string(memo) + ":" + std::string(type); }

using Tasks = std::map<std::string, TrackedProcessingTask>;

// The memo's task of that type that a job reaches, if any.
Tasks::iterator task_of_job(Tasks& tasks, std::string_view job, std::string_view type) {
  // Searches by job because the map is keyed by memo, which later calls do not know. The type has
  // to match as well: one job can be listed on both the transcription and the summary of a memo.
  return std::find_if(tasks.begin(), tasks.end(), [&](const auto& entry) {
    const TrackedProcessingTask& t = entry.second;
    return t.task_type == type && std::find(t.jobs.begin(), t.jobs.end(), job) != t.jobs.end();
  });
}

// Reads a nested text such as "/template/id". A missing step or a value that is not a string gives
// an empty text; contains() is asked first because at() throws on a missing path.
std::string text_at(const Json& v, const char* pointer) {
  if (!v.is_object()) return {};
  const auto p = Json::json_pointer(pointer);
  return v.contains(p) && v.at(p).is_string() ? v.at(p).get<std::string>() : std::string();
}

// b must stay within 1 to 63, since shifting a 64-bit value by 64 is undefined. sip_round uses 13,
// 16, 17, 21 and 32.
uint64_t rotl64(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, mixing the four words in place. Each step reads what earlier ones wrote, so
// reordering the lines changes the hash.
void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl64(v1, 13);
  v1 ^= v0;
  v0 = rotl64(v0, 32);
  v2 += v3;
  v3 = rotl64(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl64(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl64(v1, 17);
  v1 ^= v2;
  v2 = rotl64(v2, 32);
}

// SipHash-1-3 with both keys zero.
uint64_t siphash13_zero_keys(std::string_view bytes) {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  const size_t n = bytes.size();
  size_t at = 0;
  // Goes through unsigned char first: where char is signed, a byte such as 0xFF would otherwise
  // widen to all ones and overwrite the rest of the word.
  auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])); };
  for (; at + 8 <= n; at += 8) {
    uint64_t m = 0;
    // Builds the word little-endian by hand, so the result does not depend on the machine's byte
    // order or on alignment.
    for (int i = 0; i < 8; ++i) m |= byte(at + static_cast<size_t>(i)) << (8 * i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The closing block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. With 11 bytes, one full block is consumed, bytes 8 to 10 fill the low 24 bits and 11
  // goes on top.
  uint64_t last = static_cast<uint64_t>(n & 0xff) << 56;
  for (size_t i = 0; at + i < n; ++i) last |= byte(at + i) << (8 * i);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// The "id" texts of the recording's summaries.
std::vector<std::string> summary_ids_of(const Json& recording) {
  std::vector<std::string> out;
  const Json& summaries = core::json::member(recording, "summaries");
  if (!summaries.is_array()) return out;
  // Summaries without a text id are skipped, so they play no part in the later check that earlier
  // summaries survived.
  for (const Json& s : summaries)
    if (const auto id = core::json::as_string(core::json::member(s, "id"))) out.emplace_back(*id);
  return out;
}

// The first element of `list` whose "id" is `id`.
const Json* entry_with_id(std::string_view id, const Json& list) {
  // The result points into `list` and is valid only while that document lives unchanged; null
  // means no match or no array.
  if (!list.is_array()) return nullptr;
  for (const Json& e : list)
    if (const auto text = core::json::as_string(core::json::member(e, "id")); text && *text == id) return &e;
  return nullptr;
}

// At most 40 bytes of "-", ".", digits, "_" and "v".
bool version_text(std::string_view text) {
  // Keeps free text out of the events: "v6.2" passes, "6.2-beta" stops at the "b". An empty text
  // passes.
  if (text.size() > 40) return false;
  for (char c : text)
    if (!(c == '-' || c == '.' || c == '_' || c == 'v' || (c >= '0' && c <= '9'))) return false;
  return true;
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "aé" is three bytes and
// counts as 2.
uint64_t scalar_count(std::string_view text) {
  uint64_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Reports the stage the task holds at the moment of the call. Callers therefore send "finished"
// before they change stage and stage_start, and "started" after; only "finished" carries a
// duration.
void stage_event(analytics::Analytics& a, const TrackedProcessingTask& t, std::string_view state) {
  Json p{{"task_id", t.task_id}, {"task_type", t.task_type}, {"stage", t.stage}, {"state", state}};
  if (state == "finished") p["elapsed_ms"] = core::elapsed_ms(t.stage_start, a.clock().mono_now());
  a.track(t.generation, "processing_stage", std::move(p));
}

}  // namespace

// Registers up to two tasks for the job inside one with_processing_tasks call, which supplies the
// enabled flag and the generation. For a type not yet tracked it sends "processing_started", then
// the first stage event, and stores the task last.
void record_processing_started(std::string_view job, const Json& recording, const Json& options, bool transcription,
                               bool summary) {
  auto state = analytics::instance();
  if (!state) return;
  // The memo the job works on; a record without its id stands for itself.
  std::string memo = core::json::member_text(recording, "id");
  if (memo.empty()) memo = std::string(job);
  state->with_processing_tasks([&](auto& tasks, bool enabled, uint64_t generation) {
    if (!enabled || tasks.size() >= analytics::kTrackedTasksCap) return;
    for (const char* type : {"transcription", "summary"}) {
      if ((type == std::string_view("transcription") && !transcription) || (type == std::string_view("summary") && !summary))
        continue;
      const std::string key = key_of(memo, type);
      if (auto tracked = tasks.find(key); tracked != tasks.end()) {
        // Already tracked for this memo: nothing is sent, the new job reaches the same task.
        auto& jobs = tracked->second.jobs;
        if (std::find(jobs.begin(), jobs.end(), job) == jobs.end()) jobs.emplace_back(job);
        continue;
      }
      // Asked again for each type, because the transcription may just have taken the last place:
      // with 63 tasks tracked it becomes the 64th and the summary goes untracked.
      if (tasks.size() >= analytics::kTrackedTasksCap) return;
      const bool is_summary = type == std::string_view("summary");
      const bool cloud = text_at(options, is_summary ? "/cloud_summary/mode" : "/cloud_transcription/mode") == "cloud";
      TrackedProcessingTask t;
      t.task_id = core::new_uuid_v4();
      t.task_type = type;
      t.generation = generation;
      t.jobs.emplace_back(job);
      Json p{{"task_id", t.task_id}, {"task_type", type}};
      p["model_id"] = cloud ? std::string("cloud")
                            : state->model_id_label(text_at(options, is_summary ? "/model_identity" : "/batch_model"));
      p["execution_profile"] = cloud ? "cloud" : "local";
      const Json& duration = recording.is_object() && recording.contains("duration") ? recording["duration"] : Json();
      // Stays null unless the duration is zero or a normal positive number; negative, infinite,
      // NaN and subnormal values are not reported.
      p["audio_seconds"] = Json();
      if (duration.is_number()) {
        const double d = duration.get<double>();
        if (d == 0 || (d > 0 && std::isnormal(d))) p["audio_seconds"] = d;
      }
      if (is_summary) p["template_id"] = analytics::template_label(text_at(options, "/template/id"));
      // Copied before p is moved into the event. The finished event starts from this copy, so it
      // repeats the task's starting facts.
      t.properties = p;
      // Notes which results exist before the job runs, so that a failed finish can tell whether
      // they are still there.
      if (is_summary) t.start_summary_ids = summary_ids_of(recording);
      else t.start_fingerprint = segments_fingerprint(recording);
      state->track(generation, "processing_started", std::move(p));
      // Both times begin together, once the start event has been handed over. stage_event and the
      // move into the map must come after this.
      t.task_start = t.stage_start = state->clock().mono_now();
      stage_event(*state, t, "started");
      tasks.emplace(key, std::move(t));
    }
  });
}

// Ends the current stage and begins the next. A task queued at 0 ms that enters another stage at
// 300 ms gets 300 added to queue_ms, and that moment becomes its execution_start.
void record_processing_event(std::string_view job, std::string_view task_type, std::string_view stage) {
  auto state = analytics::instance();
  if (!state) return;
  state->with_processing_tasks([&](auto& tasks, bool, uint64_t) {
    auto it = task_of_job(tasks, job, task_type);
    if (it == tasks.end() || it->second.stage == stage) return;
    TrackedProcessingTask& t = it->second;
    const auto now = state->clock().mono_now();
    stage_event(*state, t, "finished");
    if (t.stage == "queued") t.queue_ms += core::elapsed_ms(t.stage_start, now);
    t.stage = std::string(stage);
    t.stage_start = now;
    // Set once, by the first stage other than "queued"; going back to the queue does not clear it.
    // The finish uses it to tell a failed summary from a blocked one.
    if (stage != "queued" && !t.execution_start) t.execution_start = now;
    stage_event(*state, t, "started");
  });
}

// Overwrites the model named at admission. Without a backend, one stored earlier stays. A
// successful finish may replace "model_id" again from the result's own provenance.
void record_stage_event(std::string_view job, std::string_view task_type, std::string_view model_id,
                        std::string_view engine, std::optional<std::string_view> backend) {
  auto state = analytics::instance();
  if (!state) return;
  state->with_processing_tasks([&](auto& tasks, bool, uint64_t) {
    auto it = task_of_job(tasks, job, task_type);
    if (it == tasks.end()) return;
    Json& p = it->second.properties;
    p["model_id"] = engine == "cloud" ? std::string("cloud") : state->model_id_label(model_id);
    p["engine"] = std::string(engine);
    if (backend) p["backend"] = std::string(*backend);
  });
}

std::optional<uint64_t> segments_fingerprint(const Json& recording) {
  const Json& segments = core::json::member(recording, "segments");
  // No value means there was no earlier transcription, which the finish reads as
  // had_previous_result false.
  if (!segments.is_array() || segments.empty()) return std::nullopt;
  std::string bytes = core::json::write_compact(segments);
  bytes.push_back(static_cast<char>(0xFF));
  return siphash13_zero_keys(bytes);
}

// Moves the task out of the map first, then builds the events from that private copy outside the
// callback. An untracked job or type sends nothing.
void record_processing_finished(std::string_view job, std::string_view task_type, std::string_view outcome,
                                std::string_view error_code, const Json& recording) {
  auto state = analytics::instance();
  if (!state) return;
  std::optional<TrackedProcessingTask> task;
  state->with_processing_tasks([&](auto& tasks, bool, uint64_t) {
    auto it = task_of_job(tasks, job, task_type);
    if (it == tasks.end()) return;
    task = std::move(it->second);
    tasks.erase(it);
  });
  if (!task) return;
  const auto now = state->clock().mono_now();
  stage_event(*state, *task, "finished");
  std::string result(outcome);
  if (task_type == "summary" && result == "failed" && !task->execution_start) result = "blocked";
  Json p = task->properties;
  const uint64_t elapsed = core::elapsed_ms(task->task_start, now);
  // A task that ends while still queued has an open stretch not yet in queue_ms. With 300 ms
  // stored and 200 ms open, queued is 500; of 1200 ms elapsed, 700 count as execution.
  const uint64_t queued = task->queue_ms + (task->stage == "queued" ? core::elapsed_ms(task->stage_start, now) : 0);
  p["outcome"] = result;
  p["elapsed_ms"] = elapsed;
  p["queue_ms"] = queued;
  // The values are unsigned, so a queue time above the elapsed time must give 0 instead of
  // wrapping round.
  p["execution_ms"] = elapsed > queued ? elapsed - queued : 0;
  p["error_code"] = std::string(error_code);
  if (result != "success") p["failed_stage"] = task->stage;
  const bool transcription = task_type == "transcription";
  const bool had_previous = transcription ? task->start_fingerprint.has_value() : !task->start_summary_ids.empty();
  p["had_previous_result"] = had_previous;
  // Without a memo document the question cannot be answered, so "previous_result_preserved" is
  // left out instead of being sent as false.
  if (had_previous && result != "success" && recording.is_object()) {
    bool preserved = false;
    if (transcription) {
      // Compares optionals: segments that are now missing or empty give no value, which differs
      // from the stored fingerprint and counts as not preserved.
      preserved = segments_fingerprint(recording) == task->start_fingerprint;
    } else {
      const Json& summaries = core::json::member(recording, "summaries");
      // Each id noted at the start must still be present; summaries added since do not matter.
      preserved = summaries.is_array() && !summaries.empty() &&
                  std::all_of(task->start_summary_ids.begin(), task->start_summary_ids.end(),
                              [&](const std::string& id) { return entry_with_id(id, summaries) != nullptr; });
    }
    p["previous_result_preserved"] = preserved;
  }
  if (result == "success" && transcription) {
    const Json& asr = core::json::member(core::json::member(recording, "provenance"), "asr");
    // After a success the result's own provenance decides the model, replacing what was noted at
    // admission or during the run.
    p["model_id"] = core::json::member_text(asr, "profile") == "cloud" ? std::string("cloud")
                                                                       : state->model_id_label(core::json::member_text(asr, "model"));
    const Json& segments = core::json::member(recording, "segments");
    p["segment_count"] = segments.is_array() ? segments.size() : 0;
  } else if (result == "success") {
    // A summary document carries the task id of the job that wrote it as its id.
    if (const Json* entry = entry_with_id(job, core::json::member(recording, "summaries"))) {
      const Json& provenance = core::json::member(*entry, "provenance");
      p["model_id"] = core::json::member_text(provenance, "profile") == "cloud"
                          ? std::string("cloud")
                          : state->model_id_label(core::json::member_text(provenance, "model"));
      if (const auto v = core::json::as_string(core::json::member(*entry, "template_version")); v && version_text(*v))
        p["template_version"] = std::string(*v);
      // Only this exact version is passed on; with another text the property is absent.
      if (core::json::member_text(provenance, "prompt_version") == "summary-document-v6.2")
        p["prompt_version"] = "summary-document-v6.2";
      uint64_t chars = 0;
      if (const Json& segments = core::json::member(recording, "segments"); segments.is_array())
        for (const Json& s : segments) chars += scalar_count(core::json::member_text(s, "text"));
      p["input_chars"] = chars;
    }
  }
  state->track(task->generation, "processing_finished", std::move(p));
}

// Cancelled outranks blocked, and blocked outranks a timeout. A blocked job whose error normalises
// to "timeout" ends with outcome "blocked" and error code "timeout".
void record_processing_terminal(const std::optional<std::string>& job, bool blocked, bool cancelled,
                                const Json& memo) {
  if (!job) return;
  const std::string code =
      cancelled ? std::string("cancelled") : analytics::normalize_error_code(core::json::member_text(memo, "error"));
  const std::string status = cancelled ? "cancelled" : blocked ? "blocked" : code == "timeout" ? "timeout" : "failed";
  // Tries both types without knowing which the job had; a type it does not reach is ignored. A
  // failed summary that never left the queue still turns into "blocked" there.
  for (std::string_view stage : {"transcription", "summary"}) record_processing_finished(*job, stage, status, code, memo);
}

}  // namespace analytics_processing

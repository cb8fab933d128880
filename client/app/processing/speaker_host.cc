/*
 * Adapts the pipeline's speaker stage to the processing service, turning the stage's JSON values
 * into the typed structs of the timing, ordering and identity modules and back. Data passes from
 * step to step in agreed shapes: checked cloud words feed the relabelling, the relabelled speakers
 * carry the embeddings for the identity step, and the matches found there become part of the
 * commit input. Memo loading, identity and commit share one workspace writer, and progress goes
 * through the job host built in the constructor. Failures travel back as results, so the stage
 * decides what a failed step means.
 */
#include "processing/speaker_host.h"

#include <algorithm>
#include <thread>

#include "core/digest.h"
#include "pipeline/request_entry.h"
#include "pipeline/stages/speaker_worker.h"
#include "processing/speaker_commit.h"
#include "speaker_identity/voiceprint_key.h"
#include "speaker_order/relabel.h"
#include "transcript_timing/word_attribution.h"
#include "speaker_identity/voiceprint_matching.h"
#include "transcript_timing/cloud_words.h"
#include "transcript_timing/media_hash.h"
#include "workspace_database/record_store.h"

namespace processing {

namespace {

// Asks the two callbacks again on each query and caches no answer, so a change they report while
// the program runs is seen at once. The worker, by contrast, is obtained once, at construction.
class ProgramSpeakerModels final : public SpeakerModels {
 public:
  ProgramSpeakerModels(std::function<bool()> available, std::function<bool()> ready)
      : available_(std::move(available)), ready_(std::move(ready)), worker_(pipeline::process_speaker_worker()) {}
  // A missing callback is read in opposite ways: without `available` the feature counts as
  // present, without `ready` the models count as not installed.
  bool available() override { return !available_ || available_(); }
  bool ready() override { return ready_ && ready_(); }
  pipeline::SpeakerWorker& worker() override { return *worker_; }

 private:
  std::function<bool()> available_;
  std::function<bool()> ready_;
  // Owned here while worker() hands out a plain reference, so a caller must keep this object alive
  // as long as it uses the worker.
  std::unique_ptr<pipeline::SpeakerWorker> worker_;
};

}  // namespace

void write_speaker_stage_diagnostic(const ProcessingService& s, const pipeline::ProcessingJob& job,
                                    std::string_view stage, Value fields) {
  // The assignments below need an object; null, an array or a plain value is replaced by an empty
  // one, and the event is still recorded.
  if (!fields.is_object()) fields = Value::object();
  // Set after the caller's fields, so these three members win over any of the same name.
  fields["memo_id"] = job.memo_id;
  fields["stage"] = stage;
  fields["workflow_version"] = "speaker-deferred-v1";
  s.record_task_event(job.task_id(), "speaker_stage", std::move(fields));
}

// `jobs_` keeps a reference to the service's summary history when there is one, else to this
// host's own `history_`. The header declares `history_` before `jobs_`, so it already exists when
// it is passed on.
ServiceSpeakerHost::ServiceSpeakerHost(ProcessingService& s, workspace_database::WorkspaceWriter& w,
                                       SpeakerModels& models)
    : s_(s), w_(w), models_(models), jobs_(s, w, s.parts().summary_eta ? *s.parts().summary_eta : history_) {}

core::Result<Value> ServiceSpeakerHost::load_memo_for_processing(std::string_view memo_id) {
  // The guard lives until the return, so the record is read under the writer's lock.
  auto g = TRY(workspace_database::lock_writer_checked(w_));
  return workspace_database::load_record(g.connection(), "memo", memo_id);
}

core::Result<std::string> ServiceSpeakerHost::sha256_file(const std::filesystem::path& path) {
  return core::sha256_file_hex(path);
}

core::Result<std::string> ServiceSpeakerHost::cached_file_sha256(const std::filesystem::path& path) {
  return transcript_timing::cached_file_sha256(path);
}

// hardware_concurrency() may return 0 when the count is unknown, which gives one thread. Otherwise
// the count is capped at four: 2 stays 2, 16 becomes 4.
uint32_t ServiceSpeakerHost::default_thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : std::min(n, 4u);
}

core::Result<Value> ServiceSpeakerHost::validate_cloud_words(const Value& memo, std::string_view audio_sha256,
                                                             double duration_seconds) {
  const auto outcome = transcript_timing::validate_cloud_words(memo, audio_sha256, duration_seconds);
  Value validations = Value::array();
  for (const auto& e : outcome.entries)
    validations.push_back(Value{{"words", e.words}, {"status", e.status}, {"reason", e.reason}});
  // relabel_speakers_in_order reads this shape back member by member, so a renamed member has to
  // change in both places.
  return Value{{"validations", std::move(validations)}, {"receipt", outcome.provenance}};
}

// Rebuilds the typed word check, turns and speaker labels from JSON, lets the ordering run with
// `attribute` as its callback, then files the speaker records under their new labels.
// `inference.speakers` is replaced in place, so later steps see the new labels.
core::Result<pipeline::SpeakerRelabelling> ServiceSpeakerHost::relabel_speakers_in_order(
    const Value& memo, const Value& words, pipeline::SpeakerInference& inference) {
  transcript_timing::WordValidationOutcome outcome;
  if (const Value& validations = core::json::member(words, "validations"); validations.is_array())
    for (const Value& v : validations) {
      // An entry whose words are not an array is kept with an empty list, so the number and order
      // of the entries stay as they were.
      const Value& checked = core::json::member(v, "words");
      outcome.entries.push_back({checked.is_array() ? checked : Value::array(), core::json::member_text(v, "status"),
                                 core::json::member_text(v, "reason")});
    }
  outcome.provenance = core::json::member(words, "receipt");

  std::vector<speaker_order::Turn> turns;
  if (const Value& list = core::json::member(inference.result, "turns"); list.is_array())
    for (const Value& t : list)
      turns.push_back({core::json::as_number(core::json::member(t, "start")).value_or(0),
                       core::json::as_number(core::json::member(t, "end")).value_or(0),
                       core::json::member_text(t, "speaker")});
  // The speakers keep their records; only their labels move, so each is followed by its place.
  std::vector<speaker_order::Embedding> labels;
  // Runs parallel to `labels`: records[i] belongs to labels[i] before and after the relabelling,
  // whatever the label is called by then.
  std::vector<Value> records;
  if (inference.speakers.is_object())
    for (const auto& [label, record] : inference.speakers.items()) {
      labels.push_back({label, {}, 0});
      records.push_back(record);
    }

  // Each call attributes the words anew for the turns it is given, against the same checked words.
  // The attribution type has room for segments, spans and one further value, so provenance and
  // summary travel together in that value and are taken apart below.
  const auto attribute = [&outcome](const Value& copy, const std::vector<speaker_order::Turn>& current,
                                    const Value& diarization) {
    std::vector<transcript_timing::SpeakerTurn> list;
    list.reserve(current.size());
    for (const auto& t : current) list.push_back({t.start, t.end, t.speaker});
    auto r = transcript_timing::attribute_words_to_speakers(copy, outcome, list, diarization);
    return speaker_order::Attribution{std::move(r.segments), std::move(r.spans),
                                      Value{{"provenance", std::move(r.provenance)}, {"summary", std::move(r.summary)}}};
  };
  auto order = speaker_order::relabel_speakers_in_order(memo, turns, inference.result, labels, attribute);

  // Built as a new object because labels can swap: if A and B change places, records rA and rB end
  // as B: rA and A: rB. Renaming inside the old object would overwrite one of them first.
  Value speakers = Value::object();
  for (size_t i = 0; i < labels.size(); ++i) speakers[labels[i].speaker] = std::move(records[i]);
  inference.speakers = std::move(speakers);

  pipeline::SpeakerRelabelling out;
  out.segments = std::move(order.attribution.segments);
  out.spans = std::move(order.attribution.spans);
  out.receipt = core::json::member(order.attribution.rest, "provenance");
  const Value& summary = core::json::member(order.attribution.rest, "summary");
  out.counters = summary.is_object() ? summary : Value::object();
  out.transcript_speaker_count = order.transcript_speaker_count;
  out.silent_cluster_count = order.silent_cluster_count;
  out.rounds = order.rounds;
  out.relabeled = order.relabeled;
  out.converged = order.converged;
  return out;
}

core::Result<Value> ServiceSpeakerHost::run_identity(const Value& view, pipeline::ProcessingJob& job,
                                                     const Value& speakers) {
  // The inference's speakers: label -> {"embedding": [...], "speech_seconds": s}, in label order.
  std::vector<speaker_identity::RecordingSpeakerEmbedding> embeddings;
  if (speakers.is_object())
    for (const auto& [label, speaker] : speakers.items()) {
      // A speaker without a usable embedding or speech time is still passed on, with an empty
      // vector and 0 seconds, so the matcher gets one entry per label.
      speaker_identity::RecordingSpeakerEmbedding e{label, {}, 0};
      if (const Value& values = core::json::member(speaker, "embedding"); values.is_array())
        for (const Value& v : values)
          if (v.is_number()) e.values.push_back(v.get<float>());
      if (const Value& secs = core::json::member(speaker, "speech_seconds"); secs.is_number())
        e.speech_seconds = secs.get<double>();
      embeddings.push_back(std::move(e));
    }
  // The key the workspace state holds, not the file: a key file removed while the program runs
  // must not quietly become a new key that none of the stored voiceprints open.
  if (!s_.parts().voiceprint_key) return core::fail("The workspace is not open");
  // Fetching the bytes and turning them into a key can each fail; either error returns here,
  // before the identity stage starts.
  const speaker_identity::VoiceprintKey key = TRY(speaker_identity::key_from_bytes(TRY(s_.parts().voiceprint_key())));
  Value matches = Value::array();
  // The callback fills `matches` and reads `key` and `embeddings` by reference, so all three must
  // live until run_identity_stage returns. The stage supplies the connection, and a matching error
  // goes back to it as the status.
  const pipeline::MatchVoiceprints match = [&](storage::Connection& conn, std::string_view, const Value&,
                                               std::string_view) -> core::Status {
    for (const auto& m : TRY(speaker_identity::match_speakers_to_voiceprints(conn, key, embeddings)))
      matches.push_back(core::json::to_sorted(speaker_identity::speaker_match_json(m)));
    return {};
  };
  TRY(pipeline::run_identity_stage("identity", view, w_, job, Value::object(), match, s_.clock()));
  return Value{{"matches", std::move(matches)}};
}

core::Result<Value> ServiceSpeakerHost::commit_speaker_attribution(pipeline::ProcessingJob& job, const Value& input) {
  // The qualified name is needed: unqualified, the call would find this member function instead of
  // the free one.
  return processing::commit_speaker_attribution(w_, job, speaker_commit_input(input), s_.clock());
}

std::shared_ptr<SpeakerModels> program_speaker_models(std::function<bool()> available,
                                                      std::function<bool()> models_ready) {
  return std::make_shared<ProgramSpeakerModels>(std::move(available), std::move(models_ready));
}

}  // namespace processing

/*
 * Builds the report plan of one memo in two stages: ReportPlanProvider loads the memo's JSON from
 * SQLite, and memo_report_plan maps it to transcript, summary, model and settings sections. Before
 * the mapping the provider puts the rows of the summary tables into the memo; after it, it checks
 * the audio path and the generation, which can drop the path or add gaps. Missing data leaves a
 * section unset or its members null, while failing to read the memo itself yields no plan.
 */
#include "diagnostic_bridge/report_plan.h"

#include "diagnostic_bridge/summary_rows.h"
#include "shared_rules/transcript_text.h"
#include "storage/sqlite.h"
#include "workspace_database/memo_store.h"

namespace diagnostic_bridge {
namespace {

namespace fs = std::filesystem;
using core::json::member;
using core::json::Value;

Value copy_member(const Value& object, const char* key) { return member(object, key); }

// A missing key comes out as null instead of being left out, so the result has the same keys
// whatever the input holds.
Value pick(const Value& object, std::initializer_list<const char*> keys) {
  Value out = Value::object();
  for (const char* key : keys) out[key] = copy_member(object, key);
  return out;
}

// Relies on `member` giving null for a missing step, so a memo without "provenance" ends in null
// here, not in an error. The result is a reference, so `root` has to outlive it.
const Value& at_path(const Value& root, std::initializer_list<const char*> path) {
  const Value* at = &root;
  for (const char* key : path) at = &member(*at, key);
  return *at;
}

bool blank_text(const std::string& text) { return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

bool text_equals(const Value& value, std::string_view text) { return value.is_string() && value.get_ref<const std::string&>() == text; }

}  // namespace

Value segment_projection(const Value& segment) { return pick(segment, {"start", "end", "speaker", "text"}); }

Value summary_lineage_projection(const Value& document) {
  const Value& provenance = member(document, "provenance");
  Value out = Value::object();
  out["id"] = copy_member(document, "id");
  out["model"] = copy_member(provenance, "model");
  out["profile"] = copy_member(provenance, "profile");
  out["prompt_version"] = copy_member(provenance, "prompt_version");
  return out;
}

Value summary_document_projection(const Value& document) {
  Value out = pick(document, {"id", "title", "markdown", "revision"});
  out["provenance"] = pick(member(document, "provenance"), {"model", "profile", "prompt_version"});
  return out;
}

diagnostic_sdk::ReportPlan memo_report_plan(std::string_view trigger, const Value& memo,
                                            const diagnostic_sdk::Correlation& correlation) {
  auto plan = diagnostic_sdk::ReportPlan::make(diagnostic_sdk::trigger_from_name(trigger)).ids(correlation);
  // The path is taken as stored; the test that it lies inside the data directory is made in
  // plan_for.
  if (const auto source = core::json::as_string(member(memo, "source_path")); source && !source->empty())
    plan.audio_path = fs::path(std::string(*source));

  const Value& segments = member(memo, "segments");
  if (member(memo, "asr_complete") == Value(true)) {
    const std::string text = workspace::transcript_plain_text(memo);
    const bool has_segments = segments.is_array() && !segments.empty();
    // The transcript is left out only when the text is blank and there are no segments; segments
    // with blank text still make a section.
    if (!(blank_text(text) && !has_segments)) {
      // segment_count below keeps the full number: 4500 segments give a count of 4500, 4000
      // entries and this gap.
      if (segments.is_array() && segments.size() > kPlanSegmentsCap) plan.gaps.emplace_back("transcript_segments_truncated");
      Value section = Value::object();
      section["text"] = text;
      section["language"] = copy_member(memo, "language");
      section["segment_count"] = segments.is_array() ? segments.size() : size_t{0};
      if (segments.is_array()) {
        Value kept = Value::array();
        for (size_t i = 0; i < segments.size() && i < kPlanSegmentsCap; ++i) kept.push_back(segment_projection(segments[i]));
        section["segments"] = std::move(kept);
      } else {
        section["segments"] = nullptr;
      }
      plan.transcript = std::move(section);
    }
  }

  const Value& summaries = member(memo, "summaries");
  if (summaries.is_array() && !summaries.empty()) {
    Value section = Value::object();
    // The primary summary is the first in the array, which for a memo loaded by plan_for is the
    // one with the lowest rowid, not the selected one.
    section["primary"] = copy_member(summaries[0], "markdown");
    Value documents = Value::array();
    for (const Value& d : summaries) documents.push_back(summary_document_projection(d));
    section["documents"] = std::move(documents);
    section["template"] = copy_member(memo, "template");
    section["summary_language"] = copy_member(memo, "summary_language");
    plan.summary = std::move(section);
  }

  // The document of the generation that the event names, found by its own id or by the task id of
  // its mind map; the first match wins.
  const Value* generation_doc = nullptr;
  if (correlation.generation_id && summaries.is_array())
    for (const Value& d : summaries)
      if (text_equals(member(d, "id"), *correlation.generation_id) ||
          text_equals(at_path(d, {"mindmap_provenance", "task_id"}), *correlation.generation_id)) {
        generation_doc = &d;
        break;
      }
  // Without such a document the selected summary stands in, but only for mindmap_profile. The
  // summary_* members below read generation_doc alone, so with generation "g7" unmatched and "g3"
  // selected they stay null and do not credit "g3" to the event.
  const Value* chosen = generation_doc;
  if (!chosen && summaries.is_array())
    if (const auto selected = core::json::as_string(member(memo, "selected_summary_id")))
      for (const Value& d : summaries)
        if (text_equals(member(d, "id"), *selected)) {
          chosen = &d;
          break;
        }

  const Value& asr = at_path(memo, {"provenance", "asr"});
  Value models = Value::object();
  models["asr_model"] = copy_member(asr, "model");
  models["asr_runtime"] = copy_member(asr, "runtime");
  models["asr_runtime_version"] = copy_member(asr, "runtime_version");
  models["asr_profile"] = copy_member(asr, "profile");
  models["asr_source_media_sha256"] = copy_member(asr, "source_media_sha256");
  models["asr_assets"] = copy_member(asr, "assets");
  if (summaries.is_array()) {
    Value lineage = Value::array();
    for (const Value& d : summaries) lineage.push_back(summary_lineage_projection(d));
    models["summary_documents"] = std::move(lineage);
  } else {
    models["summary_documents"] = nullptr;
  }
  models["speaker_provenance"] = at_path(memo, {"provenance", "speaker_diarization"});
  models["summary_current_document_id"] = generation_doc ? copy_member(*generation_doc, "id") : Value();
  models["summary_model"] = generation_doc ? at_path(*generation_doc, {"provenance", "model"}) : Value();
  models["summary_profile"] = generation_doc ? at_path(*generation_doc, {"provenance", "profile"}) : Value();
  const Value& summary_runtime = at_path(memo, {"provenance", "summary", "runtime"});
  models["summary_runtime"] = summary_runtime;
  // Lets a reader of the report tell a runtime that was not recorded from one that was.
  models["summary_runtime_status"] = summary_runtime.is_null() ? "unavailable" : "recorded";
  models["mindmap_profile"] = chosen ? at_path(*chosen, {"mindmap_provenance", "profile"}) : Value();
  plan.models = std::move(models);

  // These values come from the memo, not from the current preferences: the transcription model is
  // the one in its ASR provenance.
  Value settings = Value::object();
  settings["language"] = copy_member(memo, "language");
  settings["summary_language"] = copy_member(memo, "summary_language");
  settings["template"] = copy_member(memo, "template");
  settings["diarize"] = copy_member(memo, "diarize");
  settings["transcription_model"] = copy_member(asr, "model");
  settings["summary_model"] = copy_member(memo, "model_identity");
  plan.settings = std::move(settings);
  return plan;
}

// Compares whole components, so /data/app2/a.wav is outside /data/app although the text begins
// alike; a path equal to the root counts as inside. Canonical input matters because ".." would be
// compared as an ordinary name.
bool audio_within_profile(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A memo without a textual generation id counts as changed.
bool generation_changed(const Value& memo, std::string_view generation_id) {
  return !text_equals(at_path(memo, {"generation", "id"}), generation_id);
}

std::optional<diagnostic_sdk::ReportPlan> ReportPlanProvider::plan_for(const diagnostic_sdk::Correlation& ids) const {
  if (!ids.memo_id) return std::nullopt;
  storage::OpenOptions options;
  options.read_only = true;
  auto conn = storage::Connection::open((data_dir_ / "voice.sqlite3").string(), options);
  if (!conn) return std::nullopt;
  // Limits the wait for another connection's lock to 250 ms; a report is not worth a longer stall.
  if (!conn->set_busy_timeout(kPlanBusyTimeoutMs)) return std::nullopt;
  auto memo = storage::load_memo_bounded(*conn, *ids.memo_id, kPlanMemoBytesCap);
  // The id inside the loaded memo has to agree with the one asked for, or there is no plan.
  if (!memo || !text_equals(member(*memo, "id"), *ids.memo_id)) return std::nullopt;

  // The numbers in the query repeat kPlanSummaryPayloadCap and kPlanSummariesCap and have to
  // change with them. Larger payloads are skipped, and if the query cannot be prepared or bound
  // the memo keeps the summaries it was loaded with.
  if (auto query = conn->prepare(
          "SELECT payload FROM summary_documents WHERE memo_id=?1 AND length(payload)<=8388608 ORDER BY rowid ASC "
          "LIMIT 64");
      query && query->bind_text(1, *ids.memo_id)) {
    Value documents = Value::array();
    for (Value& d : summary_payload_rows(*query)) documents.push_back(std::move(d));
    (*memo)["summaries"] = std::move(documents);
  }
  // Stays null when there is no row or the query fails, and is stored all the same, so a selection
  // held in the memo's own JSON is not used.
  Value selected;
  if (auto query = conn->prepare("SELECT selected_summary_id FROM memo_summary_state WHERE memo_id=?1");
      query && query->bind_text(1, *ids.memo_id)) {
    if (auto row = query->step(); row && *row && query->column_type(0) == storage::ColumnType::Text)
      selected = query->text(0);
  }
  (*memo)["selected_summary_id"] = std::move(selected);

  auto plan = memo_report_plan("error", *memo, ids);
  if (plan.audio_path) {
    std::error_code ec1, ec2;
    // Resolving both paths first means a link inside the data directory that leads elsewhere fails
    // the test. A missing file fails too, and either way the report goes on without audio.
    const fs::path audio = fs::canonical(*plan.audio_path, ec1);
    const fs::path root = fs::canonical(data_dir_, ec2);
    if (ec1 || ec2 || !audio_within_profile(audio, root)) {
      plan.audio_path.reset();
      plan.gaps.emplace_back("lineage_audio_outside_profile");
    }
  }
  // The memo is read now, perhaps well after the event, so its content may belong to a later
  // generation; the gap says so.
  if (ids.generation_id && generation_changed(*memo, *ids.generation_id))
    plan.gaps.emplace_back("lineage_generation_changed_since_trigger");
  return plan;
}

// The plan passed in is ignored; the answer is rebuilt from the database.
std::optional<diagnostic_sdk::ReportPlan> ReportPlanProvider::lineage(const diagnostic_sdk::Correlation& ids,
                                                                      const diagnostic_sdk::ReportPlan&) {
  return plan_for(ids);
}

std::shared_ptr<ReportPlanProvider> report_plan_provider(fs::path data_dir) {
  return std::make_shared<ReportPlanProvider>(std::move(data_dir));
}

}  // namespace diagnostic_bridge

/*
 * Carries one question about a recording from planning to the saved answer. submit_run reads what
 * it needs under a short writer hold, records a run, gathers excerpts and history, protects the
 * texts if redaction applies, and then asks the cloud service or the local model. The writer is
 * not held while the model answers, so saving takes it again and checks that the recording, the
 * run and the index binding still stand. The question, the answer and the finished run are written
 * in one transaction. The run's payload is shared state throughout: stages update it, and the
 * stored answer copies its redaction, transmission and context from it.
 */
#include "cloud_ai/turn.h"

#include <optional>

#include "ask_ai_models/catalog.h"
#include "cloud_ai/config.h"
#include "cloud_ai/conversations.h"
#include "cloud_ai/keys.h"
#include "cloud_ai/presend.h"
#include "cloud_ai/runs.h"
#include "cloud_ai/selections.h"
#include "cloud_ai/send.h"
#include "cloud_ai/tables.h"
#include "cloud_index/query.h"
#include "cloud_index/status.h"
#include "cloud_index/store.h"
#include "core/time.h"
#include "core/unicode.h"
#include "core/uuid.h"
#include "redaction/presend.h"
#include "shared_rules/selection_rules.h"
#include "shared_rules/statements.h"
#include "version_access/version_access.h"
#include "workspace/settings_route.h"
#include "workspace_database/record_store.h"

namespace cloud_ai {

using core::json::member;
using core::json::text_is;

namespace {

// Any nonzero value counts as cancelled. The flag is set from another thread, so it is read again
// at several points instead of once.
bool turn_cancelled(const std::atomic<int32_t>& cancel) { return cancel.load(std::memory_order_acquire) != 0; }

// What the turn read under its first writer hold.
struct TurnPlan {
  std::string memo_id;
  // A snapshot: excerpts, title and speaker names come from this copy even if the recording is
  // edited while the turn runs.
  Value memo;
  Value selection;
  Value target;
  // Stays empty for a local turn, which has no connection.
  std::string key;
  Value policy;
  std::vector<Value> history;
  bool redaction_on = false;
  bool use_index = false;
};

// A gate supplied by the application replaces the catalogue's check entirely; the catalogue is
// asked only when the port is unset.
core::Status check_local_turn_model(const CloudApp& app, std::string_view model_id) {
  if (app.ports.local_gate) return app.ports.local_gate(model_id, "ask_ai");
  TRY(ask_ai_models::answer_model_capability_gate(model_id, "ask_ai"));
  return {};
}

// Reads everything under one writer hold, so the selection, key, policy and history belong to the
// same moment. It records no run, so a refusal here leaves none behind. The hold ends on return,
// before slow work starts.
core::Result<TurnPlan> plan_turn(const CloudApp& app, std::string_view conversation_id, const Value& cloud_submission,
                                 const Value& arguments) {
  auto guard = TRY(workspace_database::lock_writer_checked(*app.writer));
  storage::Connection& conn = guard.connection();
  TurnPlan plan;
  plan.memo_id = TRY(conversation_recording(conn, conversation_id));
  plan.use_index = core::json::is_true(member(arguments, "use_cloud_index"));
  TRY(cloud_index::check_retrieval_choice(conn, plan.memo_id, arguments));
  plan.memo = TRY(workspace_database::load_record(conn, "memo", plan.memo_id));
  if (!member(plan.memo, "deleted_at").is_null()) return core::fail("Restore this recording before sending");
  const Value config = TRY(load_cloud_config(conn));
  plan.selection = selection_view(conn, config, "conversation", conversation_id, "chat", plan.memo_id);
  if (!core::json::is_true(member(plan.selection, "available")))
    return core::fail("The selected model is unavailable; choose a model explicitly");
  if (text_is(member(plan.selection, "mode"), "cloud")) {
    plan.target = TRY(build_resolved_model(config, plan.selection));
    // The caller sends back the destination the user confirmed. If the connection or model has
    // changed since, the turn stops instead of sending text somewhere the user hasn't agreed to.
    if (!same_manual_selection(plan.target, cloud_submission))
      return core::fail("Review the current cloud destination, text scope and provider fees before sending");
    plan.target["mode"] = "cloud";
    plan.target["submission"] = "manual";
  } else {
    // A manual submission means the user confirmed a cloud send, but the selection is now local.
    // The turn is refused so that the change is noticed.
    if (text_is(member(cloud_submission, "mode"), "manual"))
      return core::fail("The model selection changed; review it before sending");
    const Value& local = member(plan.selection, "local_model_id");
    if (!local.is_string()) return core::fail("Invalid AI model");
    TRY(check_local_turn_model(app, local.get<std::string>()));
    plan.target = Value{{"mode", "local"}, {"model_id", local}, {"selection_source", member(plan.selection, "source")}};
  }
  plan.target["memo_generation"] = TRY(memo_lifecycle_generation(conn, plan.memo_id));
  // The key is read after the submission has matched, and for a cloud target only.
  if (text_is(plan.target["mode"], "cloud")) plan.key = TRY(read_connection_key(core::json::member_text(plan.target, "key_ref")));
  plan.policy = TRY(redaction::build_presend_policy(conn, plan.memo_id, workspace::read_preferences(conn)));
  plan.history = TRY(recent_conversation_history(conn, conversation_id));
  plan.redaction_on = core::json::is_true(member(member(config, "redaction"), "enabled"));
  return plan;
}

struct SavedTurn {
  Value user;
  Value assistant;
  Value conversation;
};

// Tells a deleted run from other trouble: a missing row gets its own message, other database
// errors pass through unchanged, and text that doesn't parse is reported as an invalid run.
core::Result<Value> read_turn_run(storage::Connection& conn, std::string_view run_id) {
  auto text = shared_rules::db_cloud_run_payload(conn, run_id);
  if (!text && text.error().message == shared_rules::kNoRowsText) return core::fail("This run was deleted");
  if (!text) return std::unexpected(text.error());
  auto payload = core::json::parse(*text);
  if (!payload) return core::fail("Invalid saved run");
  return *payload;
}

// A turn that asked the index answers only while the index is still the one it asked.
core::Status check_turn_binding(storage::Connection& conn, const CloudRun& run, std::string_view memo_id) {
  // Turns that didn't use the index have no binding object and pass without a check.
  if (const Value& binding = member(run.payload, "index_binding"); binding.is_object())
    TRY(cloud_index::check_question_binding(conn, memo_id, binding));
  return {};
}

// Writes both messages, the conversation's time and the finished run. It opens no transaction
// itself, so the caller must have begun one and must roll back on failure; otherwise a question
// could be left without its answer.
core::Result<SavedTurn> insert_turn_messages(storage::Connection& conn, CloudRun& run, std::string_view conversation_id,
                                             std::string_view memo_id, std::string_view question,
                                             const std::string& answer, const Value& execution,
                                             const std::string& completed_at) {
  TRY(check_turn_binding(conn, run, memo_id));
  // The question takes this ordinal and the answer the next one: with two messages already stored,
  // the new ones get 3 and 4. The number is read inside the caller's transaction and writer hold.
  const int64_t ordinal = TRY(shared_rules::db_next_message_ordinal(conn, conversation_id));
  SavedTurn saved;
  // Both rows carry the same execution text. Later turns read it from the history to see whether
  // an answer was made with redaction on.
  const std::string execution_text = core::json::write_compact(execution);
  for (int i = 0; i < 2; ++i) {
    const bool user = i == 0;
    Value message{{"id", "msg-" + core::new_uuid_v4()},
                  {"role", user ? "user" : "assistant"},
                  {"content", user ? std::string(question) : answer},
                  {"ordinal", ordinal + i},
                  {"created_at", completed_at},
                  {"execution", execution}};
    storage::Statement st = TRY(conn.prepare_cached(
        "INSERT INTO cloud_messages(id,conversation_id,memo_id,role,content,execution,ordinal,created_at) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8)"));
    TRY(st.bind_text(1, message["id"].get<std::string>()));
    TRY(st.bind_text(2, conversation_id));
    TRY(st.bind_text(3, memo_id));
    TRY(st.bind_text(4, message["role"].get<std::string>()));
    TRY(st.bind_text(5, message["content"].get<std::string>()));
    TRY(st.bind_text(6, execution_text));
    TRY(st.bind_int64(7, ordinal + i));
    TRY(st.bind_text(8, completed_at));
    TRY(st.execute());
    (user ? saved.user : saved.assistant) = std::move(message);
  }
  storage::Statement touch = TRY(conn.prepare_cached("UPDATE cloud_conversations SET updated_at=?2 WHERE id=?1"));
  TRY(touch.bind_text(1, conversation_id));
  TRY(touch.bind_text(2, completed_at));
  TRY(touch.execute());
  // The payload is changed in memory first because the payload is what gets written. If the write
  // or the commit then fails, save_turn sets the status back to "running".
  run.payload["status"] = "complete";
  run.payload["updated_at"] = completed_at;
  // Guarded like every run write: a run its recording's trash cancelled stays cancelled.
  if (TRY(write_run_payload(conn, run.payload)) != 1) return core::fail(std::string(kRunNotSaved));
  return saved;
}

// The model answered without the writer being held, so the recording may have been trashed or the
// run invalidated meanwhile. These checks and the inserts share one hold, which leaves no gap
// between them.
core::Result<SavedTurn> save_turn(const CloudApp& app, CloudRun& run, std::string_view conversation_id,
                                  const std::string& memo_id, std::string_view question, const std::string& answer,
                                  const Value& execution, const std::string& completed_at,
                                  const std::atomic<int32_t>& cancel) {
  auto guard = TRY(workspace_database::lock_writer_checked(*app.writer));
  storage::Connection& conn = guard.connection();
  const std::string now_memo = TRY(conversation_recording(conn, conversation_id));
  const Value memo = TRY(workspace_database::load_record(conn, "memo", now_memo));
  // The last look at the cancel flag. A cancel raised after this line no longer stops the save.
  if (now_memo != memo_id || !member(memo, "deleted_at").is_null() || turn_cancelled(cancel))
    return core::fail("This recording changed or was deleted; the answer was not saved");
  const Value stored = TRY(read_turn_run(conn, core::json::member_text(run.payload, "run_id")));
  if (core::json::is_true(member(stored, "invalidated")))
    return core::fail("This run was cancelled when its recording was removed");
  TRY(conn.exec("BEGIN"));
  auto saved = insert_turn_messages(conn, run, conversation_id, memo_id, question, answer, execution, completed_at);
  if (!saved) {
    // SQLite can end a transaction by itself on some errors, and a ROLLBACK without one is an
    // error, so the connection is asked first. The result is ignored because the original failure
    // is the one to report.
    if (conn.in_transaction()) (void)conn.exec("ROLLBACK");
    run.payload["status"] = "running";
    return core::fail(saved.error());
  }
  auto committed = shared_rules::db_commit_or_rollback(conn);
  if (!committed) {
    run.payload["status"] = "running";
    return core::fail(committed.error().message);
  }
  // Set only after the commit succeeded, so a run whose rows were rolled back is not marked as
  // completed.
  run.completed = true;
  // Read after the commit, so the returned conversation already counts the two new messages.
  saved->conversation = TRY(conversation_record(conn, conversation_id));
  return saved;
}

}  // namespace

// The closing tag follows the excerpts directly, so each excerpt line must bring its own newline.
// For example, "[S1] (Dana) 1.0s: Hi\n" puts the tag on the next line.
std::string turn_user_message(std::string_view title, std::string_view excerpts, std::string_view question) {
  std::string out = "Recording title: ";
  out += title;
  out += "\nTranscript excerpts from this recording only:\n<transcript>\n";
  out += excerpts;
  out += "</transcript>\nQuestion:\n";
  out += question;
  return out;
}

// Failures before record_run_submission leave no run; later ones are tied to a recorded run.
// Checks that can refuse the turn, such as the transcript, the privacy settings and the budget,
// come before the send begins.
core::Result<Value> submit_run(const CloudApp& app, std::string_view conversation_id, std::string_view question,
                               std::string_view run_id, const std::atomic<int32_t>& cancel,
                               const Value& cloud_submission, const Value& arguments) {
  // Held in a local until the function returns, so it covers the model's answer and the save as
  // well.
  const version_access::VersionAccess hold = TRY(version_access::acquire_version_access(true));
  if (app.writer == nullptr) return core::fail("The application is not available for local pre-send processing");
  TurnPlan plan = TRY(plan_turn(app, conversation_id, cloud_submission, arguments));
  const bool cloud = text_is(plan.target["mode"], "cloud");
  // Redaction applies to cloud turns only. A local turn is recorded as "not-enabled" even when the
  // setting is on.
  const bool presend = cloud && plan.redaction_on;
  Value record = presend ? Value{{"enabled", true},
                                 {"status", "pending"},
                                 {"policy_hash", member(plan.policy, "hash")},
                                 {"privacy_model", member(member(plan.policy, "preferences"), "redaction_model")}}
                         : Value{{"enabled", false}, {"status", "not-enabled"}};
  CloudRun run = TRY(record_run_submission(*app.writer, run_id, plan.memo_id, conversation_id, plan.target, record,
                                           [&cancel] { return turn_cancelled(cancel); }, *app.clock));
  if (turn_cancelled(cancel)) return core::fail("Request cancelled");
  const Value& segments = member(plan.memo, "segments");
  // Checked after the run is recorded, so an empty transcript leaves a run that shows why nothing
  // was sent.
  if (!segments.is_array() || segments.empty()) return core::fail("This recording has no transcript to discuss");
  const std::string title = core::json::member_text(plan.memo, "title");
  const Value& speaker_names = member(plan.memo, "speaker_names");
  std::vector<Excerpt> excerpts;
  // Excerpts of an index built with redaction on are already protected text.
  std::string_view excerpt_kind = "excerpt";
  // Stays null when the index isn't used, and the execution stores it that way.
  Value retrieval;
  if (plan.use_index) {
    // The answer run names its question's embedding run before that run exists, so the page can
    // follow it.
    run.payload["embedding_query_run_id"] = cloud_index::question_run_id(run_id);
    TRY(update_run_payload(run));
    auto found = TRY(cloud_index::query_index(app, plan.memo, question, run_id, arguments,
                                              [&cancel] { return turn_cancelled(cancel); }));
    const Value& b = found.binding;
    // The texts are protected (or not) as this turn planned: an index bound to other privacy
    // settings would mix two policies in one request.
    const Value& indexed_redaction = member(b, "redaction_enabled");
    // Both the policy and the on or off setting must match. An index built with redaction on is
    // refused if this turn planned with it off, and the reverse.
    if (!text_is(member(b, "policy_hash"), cloud_index::policy_hash(plan.policy)) || !indexed_redaction.is_boolean() ||
        indexed_redaction.get<bool>() != plan.redaction_on)
      return core::fail("Privacy settings changed during index retrieval; send again after reviewing the current settings");
    for (cloud_index::IndexExcerpt& e : found.excerpts) excerpts.push_back({std::move(e.id), std::move(e.text), 0});
    if (found.redaction_enabled) excerpt_kind = "generated";
    // These values are copied out before the binding is moved into the run below.
    retrieval = Value{{"coverage", member(found.run, "coverage")},
                      {"dimensions", member(b, "dimensions")},
                      {"generation_id", member(b, "generation_id")},
                      {"policy_hash", member(b, "policy_hash")},
                      {"query_run_id", member(found.run, "run_id")},
                      {"target", member(b, "target")}};
    // Keeping the binding in the run lets check_turn_binding compare it twice more: just before
    // the model is asked and again inside the saving transaction.
    run.payload["index_binding"] = std::move(found.binding);
    TRY(update_run_payload(run));
  } else {
    excerpts = select_conversation_excerpts(std::vector<Value>(segments.begin(), segments.end()), speaker_names, question);
  }
  if (excerpts.empty()) return core::fail("No transcript context could be selected");

  // Every text that can leave gets a field with its own key, and the messages are later built by
  // looking those keys up. Keys must not repeat, because the texts end up in a map with one entry
  // per key.
  std::vector<Value> fields;
  fields.push_back(outbound_field("metadata:title", "metadata", title));
  fields.push_back(outbound_field("question", "question", question));
  for (size_t i = 0; i < plan.history.size(); ++i) {
    const Value& m = plan.history[i];
    // An answer produced with redaction on came from protected text and is marked "generated". The
    // question of that same turn was stored as asked, so it stays "history" and is treated as raw
    // text.
    const bool generated = text_is(member(m, "role"), "assistant") &&
                           core::json::is_true(member(member(member(m, "execution"), "redaction"), "enabled"));
    fields.push_back(outbound_field("history:" + std::to_string(i), generated ? "generated" : "history",
                                    core::json::member_text(m, "content")));
  }
  for (const Excerpt& e : excerpts) fields.push_back(outbound_field(e.key, excerpt_kind, e.line));

  std::map<std::string, std::string> texts;
  if (presend) {
    // The scope holds the whole transcript and the speaker names, not just the chosen excerpts.
    const Value scope{{"id", plan.memo_id}, {"speaker_names", speaker_names}, {"source_segments", segments}};
    auto processed = pre_send_process(app, scope, fields, plan.policy, false);
    if (!processed) {
      // The blocked stage is saved on the run before the error is returned, so the stored run
      // shows where the turn stopped. The function returns before a message is built.
      run.payload["redaction"]["status"] = "failed";
      run.payload["redaction"]["blocked_stage"] = "pre-send-redaction";
      run.payload["blocked_stage"] = "pre-send-redaction";
      TRY(update_run_payload(run));
      return core::fail(processed.error());
    }
    run.payload["redaction"] = processed->report;
    TRY(update_run_payload(run));
    texts = std::move(processed->texts);
  } else {
    // Without redaction the texts go into the same map unchanged, so the code below needs no
    // second path.
    for (const Value& f : fields) texts[core::json::member_text(f, "key")] = core::json::member_text(f, "text");
  }

  std::vector<Value> messages;
  for (size_t i = 0; i < plan.history.size(); ++i) {
    // The key must be built exactly as it was for the fields above, since the index is what links
    // a history entry to its protected text.
    std::string content = TRY(protected_text_for_key(texts, "history:" + std::to_string(i)));
    messages.push_back(Value{{"role", member(plan.history[i], "role")}, {"content", std::move(content)}});
  }
  std::string joined;
  for (const Excerpt& e : excerpts) joined += TRY(protected_text_for_key(texts, e.key));
  const std::string user = turn_user_message(TRY(protected_text_for_key(texts, "metadata:title")), joined,
                                             TRY(protected_text_for_key(texts, "question")));
  messages.push_back(Value{{"role", "user"}, {"content", user}});
  // Counts the history and the user message after protection, because replacements can change
  // their length. The system text is not in the list and doesn't count. A total equal to the limit
  // passes.
  const uint64_t chars = shared_rules::content_character_count(messages);
  if (chars > kTurnBudgetChars) return core::fail("The selected context exceeds the request budget");
  if (turn_cancelled(cancel)) return core::fail("Request cancelled");
  run.payload["context"] = Value{{"history_messages", plan.history.size()},
                                 {"excerpt_segments", excerpts.size()},
                                 {"context_chars", chars},
                                 {"media_sent", false},
                                 {"source_revision", member(plan.memo, "revision")}};
  {
    // The index may have been rebuilt since retrieval, so it is checked again right before asking.
    // The block ends the writer hold, leaving other commands free to run during a slow answer.
    auto guard = TRY(workspace_database::lock_writer_checked(*app.writer));
    TRY(check_turn_binding(guard.connection(), run, plan.memo_id));
  }

  const std::string started_at = core::now_rfc3339(*app.clock);
  std::string answer;
  if (cloud) {
    // Comes before the request, so if the attempt can't be recorded nothing is sent.
    TRY(begin_send_attempt(run));
    SendInput in;
    in.protocol = core::json::member_text(plan.target, "protocol");
    in.base_url = core::json::member_text(plan.target, "base_url");
    in.key = plan.key;
    in.model = core::json::member_text(plan.target, "model_id");
    in.system_prompt = std::string(kTurnSystemText);
    in.messages = messages;
    in.max_tokens = 2048;
    answer = TRY(send_request(in));
    // Done before the cancel check below, so a cancelled turn also has its response recorded.
    TRY(record_sent_response(run));
  } else {
    run.payload["status"] = "running";
    TRY(update_run_payload(run));
    if (!app.ports.local_answer) return core::fail("The local answer model is not available");
    // The local model is handed the cancel flag itself. The cloud request is not, so there a
    // cancel takes effect once send_request has returned.
    answer = TRY(app.ports.local_answer(core::json::member_text(plan.target, "model_id"), kTurnSystemText, messages, cancel));
  }
  // The answer is dropped here and no message is saved, but the text may already have reached the
  // service, which is what the message says.
  if (turn_cancelled(cancel)) return core::fail(std::string(kTurnCancelledInFlight));
  // An answer of nothing but white space is empty after trimming and counts as a failure.
  const std::string trimmed(core::unicode::trim(answer));
  if (trimmed.empty()) return core::fail("The model returned no text");
  const std::string completed_at = core::now_rfc3339(*app.clock);

  const Value& t = plan.target;
  // Built after the answer has arrived, so the copies of redaction, transmission and context show
  // the run's final state and not the pending one.
  Value execution{{"retrieval", std::move(retrieval)},
                  {"run_id", run_id},
                  {"mode", member(t, "mode")},
                  {"status", "complete"},
                  {"scope", "single-recording"},
                  {"memo_id", plan.memo_id},
                  {"connection_id", member(t, "connection_id")},
                  {"connection_revision", member(t, "connection_revision")},
                  {"internal_model_id", member(t, "internal_model_id")},
                  {"model_id", member(t, "model_id")},
                  {"model_name", member(t, "model_name")},
                  {"protocol", member(t, "protocol")},
                  {"endpoint", member(t, "base_url")},
                  {"selection_source", member(plan.selection, "source")},
                  {"config_revision", member(t, "config_revision")},
                  {"started_at", started_at},
                  {"completed_at", completed_at},
                  {"redaction", run.payload["redaction"]},
                  {"transmission", run.payload["transmission"]},
                  {"context", run.payload["context"]},
                  {"contract_version", "cloud-text-v1"}};
  SavedTurn saved =
      TRY(save_turn(app, run, conversation_id, plan.memo_id, question, trimmed, execution, completed_at, cancel));
  // The run is read from memory after save_turn, which has set its status to "complete" by then.
  return Value{{"conversation", std::move(saved.conversation)},
               {"user", std::move(saved.user)},
               {"assistant", std::move(saved.assistant)},
               {"resolved", plan.selection},
               {"redaction", execution["redaction"]},
               {"run", run.payload}};
}

}  // namespace cloud_ai

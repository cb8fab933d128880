/*
 * Carries a voice API request from its path to a single answer. start builds a Context, takes the
 * holds and goes on to proceed; dispatch turns the matched row into a Dispatched, and launch
 * answers from it, lets an owner answer later or spawns a task. RequestState is shared by these
 * steps, and its finish is where the answer leaves. Holds split on the way: those a route hands
 * over travel with the task, the rest stay in RequestState until finish or abandon. Most of the
 * work is done by owners in RouterPorts, which ask calls or replaces with a placeholder answer.
 */
#include "workspace/router/voice_api_router.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/journal.h"
#include "core/error.h"
#include "core/unicode.h"
#include "result_backup/result_backup.h"
#include "shared_rules/error_texts.h"
#include "trash/permanent_delete.h"
#include "workspace/frontend_reports.h"
#include "workspace/memo_reads.h"
#include "workspace/organize/inline_routes.h"
#include "workspace/owners.h"
#include "workspace/previews/preview_routes.h"
#include "workspace/record_access.h"
#include "workspace/request_handler.h"
#include "workspace/router/cloud_routes.h"
#include "workspace/router/route_table.h"
#include "workspace/settings_route.h"
#include "workspace/status_route.h"
#include "workspace/voice_api_path.h"
#include "workspace_database/read_snapshots.h"
#include "workspace_database/record_store.h"
#include "workspace_database/writer.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;
using router::Route;

// Set by spawn and looked for by task_answer, which uses it to tell a task that threw from an
// owner's own refusal. Both ends have to use the same value.
constexpr const char* kTaskFailedReason = "task_failed";

// The task body gets the holds it took over; they are released when it returns, before the answer
// is handed on, so a caller that has its answer also sees the holds gone.
using TaskBody = std::function<Answer(RequestHolds&)>;

// Hands a task's answer on exactly once. A task dropped without running (the pool was shut down)
// answers the closed-channel error instead, so no request is left without an answer.
class TaskEnd {
 public:
  explicit TaskEnd(std::move_only_function<void(Answer)> f) : f_(std::move(f)) {}
  // The exchange empties the source, so its destructor stays silent. A moved-from
  // std::move_only_function is left in an unspecified state, so a plain move could let both
  // objects answer.
  TaskEnd(TaskEnd&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  TaskEnd& operator=(TaskEnd&&) = delete;
  ~TaskEnd() {
    // f_ is still set only if neither a call nor a move emptied it. The answer is then given on
    // the thread that destroys the object, for instance inside spawn when there is no pool.
    if (f_) f_(core::fail(core::kReplyChannelClosedText, "reply_channel_closed"));
  }
  void operator()(Answer a) {
    // Emptied before the call, so that the destructor does not answer again and a second call
    // finds nothing to run.
    auto f = std::exchange(f_, nullptr);
    if (f) f(std::move(a));
  }

 private:
  std::move_only_function<void(Answer)> f_;
};

using PortsPtr = std::shared_ptr<const RouterPorts>;

// The owner's answer, or its placeholder's when the wiring left it out.
Answer ask(const router::Owner& owner, std::string_view name, Value values = Value::object()) {
  // name serves only this branch; a wired owner is called with the values alone.
  if (!owner) return owners::absent_answer(name, values);
  return owner(std::move(values));
}

// Runs body on the blocking pool and gives its answer to end. The closure owns holds, body and end
// together, so a pool that drops it without running it drops the holds as well and the destructor
// of end answers. That is why the result of submit can be ignored.
void spawn(const RouterPorts& ports, RequestHolds holds, TaskBody body, TaskEnd end) {
  // No pool: the task is dropped and `end` answers the closed-channel error.
  if (!ports.blocking) return;
  (void)ports.blocking->submit(
      [holds = std::move(holds), body = std::move(body), end = std::move(end)]() mutable {
        Answer out = core::fail(std::string(kTaskFailedText), kTaskFailedReason);
        try {
          out = body(holds);
        } catch (...) {
          // Catching here keeps the exception's text for the answer. Unwinding instead would leave
          // the destructor of end to answer with the closed-channel error.
          out = core::fail(failed_task_text(std::current_exception()), kTaskFailedReason);
        }
        holds.release();
        end(std::move(out));
      });
}

// Building an object_t first states outright that the result is an object, even for an empty list,
// instead of letting the braces decide between array and object.
Value values(std::initializer_list<std::pair<const std::string, Value>> init) {
  return Value(Value::object_t(init));
}

// A missing member and one that is not text look the same to the caller: {} and {"version": 3}
// both give nothing. The copy lets the result outlive body.
std::optional<std::string> text_member(const Value& body, const char* key) {
  if (auto s = core::json::as_string(member(body, key))) return std::string(*s);
  return std::nullopt;
}

LocationFacts location_facts(const RouterPorts& ports) { return ports.location ? ports.location() : LocationFacts{}; }

// The closure keeps its own PortsPtr, so ai_status can still be asked after the caller's copy is
// gone.
StatusSources status_sources(const PortsPtr& pp) {
  return {.ai_status = [pp] { return ask(pp->ai_status, owners::kAiStatus); }, .app_version = pp->app_version};
}

// Answers of the updates task (rows 2 to 9).
Answer run_updates(const PortsPtr& pp, int row, const Value& body) {
  switch (row) {
    case 2:
      return ask(pp->update_check, owners::kUpdateCheck);
    case 3:
      return ask(pp->update_status, owners::kUpdateStatus);
    case 4:
      return ask(pp->update_notice, owners::kUpdateNotice,
                 values({{"version", text_member(body, "version").value_or("")}}));
    case 5:
      return ask(pp->update_prompt, owners::kUpdatePrompt, values({{"body", body}}));
    case 6:
      return ask(pp->update_cancel, owners::kUpdateCancel);
    case 7:
      return ask(pp->update_prepare, owners::kUpdatePrepare);
    case 8:
      return ask(pp->update_preferences, owners::kUpdatePreferences, values({{"body", body}}));
    // dispatch sends row 9 here together with 2 to 8, but it has no owner, so this failure is its
    // answer.
    default:
      return core::fail("update_response_invalid");
  }
}

// What a request works on from start to dispatch. start keeps it in a shared_ptr because the
// deletion lock may be granted after start has returned. ws is a reference, so the workspace has
// to outlive the request and its tasks.
struct Context {
  PortsPtr ports;
  WorkspaceState& ws;
  VoiceApiRequest req;
  VoiceApiPath p;
  Route route;
  std::string id;  // the second segment, when there is one
};

// What dispatch decided: an answer at once, or a task with the holds handed to it and, for a
// waiting translation, a second task started after the first one answered a value.
struct Dispatched {
  // launch looks at ready first, then at later, then spawns body, so only one of the three is
  // acted on.
  std::optional<Answer> ready;
  // An owner that answers later by itself (it runs its own job); called with the answer's path.
  std::function<void(AnswerCallback)> later;
  // Empty unless task moved something in. What the router keeps for itself does not appear here.
  RequestHolds handed;
  TaskBody body;
  // Gets the first task's value and may give the body of the second; giving nothing makes that
  // first value the answer.
  std::function<std::optional<TaskBody>(const Value&)> then;
  // The answer of a task that died, when this request has a text of its own for it: the text and
  // whether the shell's text follows it.
  std::optional<std::pair<std::string, bool>> died_text;
};

// Moves out of router_holds only what the route hands over and leaves the rest for the router. The
// resets matter because a moved-from optional still counts as set, so router_holds would seem to
// have an access it has given away.
Dispatched task(Context& c, RequestHolds& router_holds, TaskBody body) {
  Dispatched d;
  if (c.route.hands_access) d.handed.access = std::move(router_holds.access), router_holds.access.reset();
  if (c.route.hands_deletion)
    d.handed.deletion = std::move(router_holds.deletion), router_holds.deletion.reset();
  d.body = std::move(body);
  return d;
}

// Leaves in `holds` what the router keeps until the request ends.
Dispatched dispatch(Context& c, RequestHolds& holds) {
  // Tasks run after this call, when the Context may be gone, so they capture these copies. ws is
  // the exception and is captured by reference.
  const PortsPtr pp = c.ports;
  WorkspaceState& ws = c.ws;
  const Value body = c.req.body;
  const std::string id = c.id;
  const std::string method = c.req.method;
  const std::string part = c.p.path_part;
  const std::string query = c.p.query;
  // A reference into c, so no task may capture it; the cases that need a segment copy it out
  // first.
  const auto& seg = c.p.segments;
  // Called inside the task with the holds it was given, so the owner learns what the task itself
  // holds, not what the router kept. It uses no local of dispatch, so the copies that tasks carry
  // do not depend on this frame.
  auto with_holds = [&](RequestHolds& h) {
    return values({{"holds_version_access", h.holds_version_access()}});
  };
  auto ready = [](Answer a) {
    Dispatched d;
    d.ready = std::move(a);
    return d;
  };

  switch (c.route.row) {
    case 1: {
      // The install gate works on the update service's own state, which that service registers
      // as its install port.
      auto port = pp->update_install ? pp->update_install() : nullptr;
      // An unwired getter and a getter that yields no port both end here.
      if (!port) return ready(core::fail("update_state_unavailable"));
      return ready(update_install_route(*port, body));
    }
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 8:
    case 9: {
      const int row = c.route.row;
      return task(c, holds, [pp, row, body](RequestHolds&) { return run_updates(pp, row, body); });
    }
    case 10: {
      // The sweep runs as its own job on the blocking pool and answers from there: waiting for it
      // from a pool task could starve the pool, and from here would hold a runtime worker.
      const std::string trigger = member(body, "trigger") == "periodic" ? "periodic" : "opened";
      Dispatched d;
      d.later = [pp, trigger](AnswerCallback done) {
        // ask cannot be used here, because it returns an answer while this owner gives its own
        // through done. The unwired case is therefore spelled out.
        if (!pp->trash_check) return done(owners::absent_answer(owners::kTrashCheck, Value()));
        pp->trash_check(values({{"trigger", trigger}}), std::move(done));
      };
      return d;
    }
    // Differs from row 12 only in asking for the warmup first. The warmup's answer is dropped, so
    // its failure does not reach the caller.
    case 11:
      (void)ask(pp->translation_warmup, owners::kTranslationWarmup);
      return ready(ask(pp->translation_capabilities, owners::kTranslationCapabilities));
    case 12:
      return ready(ask(pp->translation_capabilities, owners::kTranslationCapabilities));
    case 13: {
      // The fourth segment; the index relies on match_route giving this row only to paths that
      // long.
      const std::string language = seg[3];
      return task(c, holds, [pp, id, language, body, with_holds](RequestHolds& h) {
        Value v = with_holds(h);
        v["memo_id"] = id, v["language"] = language, v["body"] = body;
        return ask(pp->translation_save, owners::kTranslationSave, std::move(v));
      });
    }
    case 14: {
      // Only a JSON true waits. With 1 or the text "true" the request is answered with the started
      // job.
      const bool wait = member(body, "wait") == true;
      // A hash that is not text becomes null, so the start and await owners find either a string
      // or null under this key.
      const Value expected =
          text_member(body, "expected_source_hash") ? member(body, "expected_source_hash") : Value();
      Dispatched pending = task(c, holds, [pp, id, expected, body, with_holds](RequestHolds& h) {
        Value v = with_holds(h);
        v["memo_id"] = id, v["expected_source_hash"] = expected, v["body"] = body;
        return ask(pp->translation_start, owners::kTranslationStart, std::move(v));
      });
      if (wait)
        pending.then = [pp, id, expected](const Value& started) -> std::optional<TaskBody> {
          // The second task needs the job id that only the first answer has, which is why its body
          // is built here and not beforehand.
          const Value job = member(started, "id");
          return TaskBody([pp, id, job, expected](RequestHolds&) {
            return ask(pp->translation_await, owners::kTranslationAwait,
                       values({{"memo_id", id}, {"job_id", job}, {"expected_source_hash", expected}}));
          });
        };
      return pending;
    }
    case 15:
      return task(c, holds, [pp, &ws, id](RequestHolds&) -> Answer {
        // Loading the memo first makes an unknown id fail with the load's own error; the record
        // itself is not used.
        TRY(workspace_database::light_snapshot<Value>(ws.snapshots(), [&](storage::Connection& conn) {
          return workspace_database::load_record(conn, "memo", id);
        }));
        return ask(pp->translation_list, owners::kTranslationList, values({{"memo_id", id}}));
      });
    case 16:
      return ready(core::fail("This translation operation is not supported"));
    case 17: {
      namespace cr = cloud_routes;
      const cr::Kind kind = cr::sort_path(part);
      if (kind != cr::Kind::Audio) {
        const std::string_view owner = kind == cr::Kind::Index ? cr::kCloudIndex : cr::kCloudCommand;
        // Index and command requests differ only in the owner, its name and the text for a died
        // task. The member pointer lets one lambda serve both and is applied to *pp when the task
        // runs.
        const router::Owner RouterPorts::*member =
            kind == cr::Kind::Index ? &RouterPorts::cloud_index : &RouterPorts::cloud_command;
        Dispatched d = task(c, holds, [pp, owner, member, part, method, body, query](RequestHolds&) {
          return ask((*pp).*member, owner,
                              values({{"path", part}, {"method", method}, {"body", body}, {"query", query}}));
        });
        // The flag tells task_answer whether to append the shell's text. If the task threw and the
        // shell text is X, an index request answers kIndexStopped alone and a command request
        // kCloudFailedPrefix followed by X.
        d.died_text = kind == cr::Kind::Index ? std::pair{std::string(cr::kIndexStopped), false}
                                              : std::pair{std::string(cr::kCloudFailedPrefix), true};
        return d;
      }
      cr::AudioWork work = cr::prepare_audio(method, part, query);
      // A request that prepare_audio settles by itself is answered here and takes no place in the
      // pool.
      if (work.ready) return ready(std::move(*work.ready));
      // Read before work is moved into the lambda, because died_text still needs it afterwards.
      const bool preview = work.preview;
      // The lambda ends up in a std::function, so AudioWork has to stay copyable even though it is
      // moved here. mutable lets the preview branch move work out, which means the body is good
      // for one run.
      Dispatched d = task(c, holds, [pp, work = std::move(work), body](RequestHolds&) mutable -> Answer {
        // The pool can be dereferenced in this branch because the task itself runs on it: spawn
        // drops the task when there is none.
        if (work.preview)
          return cr::run_audio_preview(pp->audio_preview ? pp->audio_preview() : nullptr, *pp->blocking,
                                       pp->clock ? *pp->clock : core::real_clock(), std::move(work));
        return cr::run_audio_verification(
            [pp](Value values) { return ask(pp->verify_audio, cr::kVerifyAudio, std::move(values)); },
                                            work, body);
      });
      d.died_text = {std::string(preview ? cr::kAudioStopped : cr::kVerificationStopped), false};
      return d;
    }
    case 18:
      return task(c, holds, [pp, part, query, method, body, with_holds](RequestHolds& h) {
        Value v = with_holds(h);
        v["path"] = part, v["query"] = query, v["method"] = method, v["body"] = body;
        return ask(pp->memory_request, owners::kMemoryRequest, std::move(v));
      });
    case 19:
      return task(c, holds, [pp, part, method, body, with_holds](RequestHolds& h) {
        Value v = with_holds(h);
        v["path"] = part, v["method"] = method, v["body"] = body;
        return ask(pp->mcp_settings, owners::kMcpSettings, std::move(v));
      });
    case 20:
      return task(c, holds,
                  [pp, &ws](RequestHolds&) { return route_status(status_sources(pp), ws, location_facts(*pp)); });
    case 21:
      return task(c, holds,
                  [pp, &ws, method, body](RequestHolds&) { return route_settings(*pp, ws, method, body); });
    case 22: {
      if (!valid_build_version(member(body, "version"))) {
        runtime_journal::record("whats-new", "seen_rejected", {{"reason_code", "invalid_version"}});
        return ready(core::fail("Invalid build version"));
      }
      // text_member gives nothing for a value that is not text, so this dereference depends on the
      // check above letting only text through.
      const std::string version = *text_member(body, "version");
      return task(c, holds, [&ws, version](RequestHolds&) { return route_whats_new_seen(ws, version); });
    }
    case 23:
      (void)ask(pp->model_check, owners::kModelCheck);
      // The answer says that the check was asked for, not how it ended; an unwired owner gives ok
      // too.
      return ready(ok_answer());
    case 24:
      return task(c, holds, [pp, &ws, id](RequestHolds&) -> Answer {
        // The callback turns the owner's Answer into a Status: the value is dropped and the error
        // goes back to reveal_recording_file.
        TRY(reveal_recording_file(ws, id, [pp](const std::string& path) -> core::Status {
          TRY(ask(pp->reveal_file, owners::kRevealFile, Value{{"path", path}, {"select", true}}));
          return {};
        }));
        return ok_answer();
      });
    case 25:
      return task(c, holds, [pp, body, with_holds](RequestHolds& h) {
        Value v = with_holds(h);
        v["body"] = body;
        return ask(pp->batch_action, owners::kBatchAction, std::move(v));
      });
    case 26:
      return task(c, holds, [pp, id](RequestHolds&) {
        return ask(pp->delete_permanently, owners::kDeletePermanently, values({{"memo_id", id}}));
      });
    case 27:
    case 36: {
      // Both rows ask the same owner and differ only in this flag.
      const bool trash = c.route.row == 27;
      return task(c, holds, [pp, id, trash](RequestHolds&) {
        return ask(pp->recover_processing, owners::kRecoverProcessing, values({{"memo_id", id}, {"trash", trash}}));
      });
    }
    case 28:
      return task(c, holds, [pp, body](RequestHolds&) {
        return ask(pp->merge_execute, owners::kMergeExecute, values({{"body", body}}));
      });
    case 29: {
      // The merge is addressed by its owner text: a request_id of " a1 " cancels manual:a1. An id
      // that is missing, not text or blank cancels nothing, and the row answers ok in each of
      // these cases.
      if (auto rid = text_member(body, "request_id")) {
        const std::string trimmed(core::unicode::trim(*rid));
        if (!trimmed.empty())
          (void)ask(pp->merge_cancel, owners::kMergeCancel, values({{"owner", "manual:" + trimmed}}));
      }
      return ready(ok_answer());
    }
    case 30:
      return ready(report_mindmap_render_error(id, body));
    case 31:
      return task(c, holds, [pp, id, body](RequestHolds&) {
        return ask(pp->merge_update, owners::kMergeUpdate, values({{"memo_id", id}, {"body", body}}));
      });
    case 32:
      return task(c, holds, [pp, id](RequestHolds&) {
        return ask(pp->merge_status, owners::kMergeStatus, values({{"memo_id", id}}));
      });
    case 33: {
      const std::string action = seg[2];
      // Only transcribe needs the confirmation. The check comes before the task exists, so an
      // unconfirmed request does not reach submit_processing.
      if (action == "transcribe" && member(body, "confirm") != true)
        return ready(core::fail("Confirm before replacing the transcript"));
      return task(c, holds, [pp, id, action, body, with_holds](RequestHolds& h) -> Answer {
        Value v = with_holds(h);
        v["memo_id"] = id, v["action"] = action, v["body"] = body, v["flag"] = true;
        Answer answer = ask(pp->submit_processing, owners::kSubmitProcessing, std::move(v));
        // feature_blocked is told of the refusal, but the caller still gets the original answer.
        // Any action other than transcribe is reported as summary.
        if (!answer)
          (void)ask(pp->feature_blocked, owners::kFeatureBlocked,
                    values({{"feature", action == "transcribe" ? "transcription" : "summary"},
                            {"error", answer.error().message}}));
        return answer;
      });
    }
    case 34: {
      // Any other third segment reaches the owner as pause = false.
      const bool pause = seg[2] == "pause";
      const Value task_id = text_member(body, "task_id") ? member(body, "task_id") : Value();
      return task(c, holds, [pp, id, pause, task_id](RequestHolds&) {
        return ask(pp->pause_resume, owners::kPauseResume,
                   values({{"memo_id", id}, {"task_id", task_id}, {"pause", pause}}));
      });
    }
    case 35:
      return task(c, holds, [&ws, id](RequestHolds&) -> Answer {
        // The guard lives until the return value has been computed, so the whole restore runs with
        // the writer locked.
        auto guard = TRY(workspace_database::lock_writer_checked(ws.writer()));
        return result_backup::restore_results(guard.connection(), id);
      });
    case 37:
      return task(c, holds, [pp, id, body, with_holds](RequestHolds& h) {
        Value v = with_holds(h);
        v["memo_id"] = id, v["body"] = body;
        return ask(pp->mindmap, owners::kMindmap, std::move(v));
      });
    case 38:
      return task(c, holds, [pp, id, body, with_holds](RequestHolds& h) {
        Value v = with_holds(h);
        // The same owner as row 33, but with a fixed action and flag false; a refusal is not
        // passed to feature_blocked.
        v["memo_id"] = id, v["action"] = "diarize", v["body"] = body, v["flag"] = false;
        return ask(pp->submit_processing, owners::kSubmitProcessing, std::move(v));
      });
    case 39: {
      // Taken before the task is queued, so a refused lock is answered at once. The task carries a
      // copy of the lock while it waits in the pool and runs.
      auto lock = preview_lock(ws.data_dir(), id);
      if (!lock) return ready(core::fail(lock.error()));
      return task(c, holds, [&ws, id, preview = *lock](RequestHolds&) { return route_waveform(ws, id, preview); });
    }
    case 40: {
      // Every speaker preview request has a start event, a refused lock included.
      const std::string operation_id = record_speaker_preview_start(id);
      auto lock = preview_lock(ws.data_dir(), id);
      if (!lock) {
        // operation_id ties this failure to the start event recorded above; on the other path the
        // task passes the same id on.
        record_speaker_preview_failure(id, operation_id, lock.error().message);
        return ready(core::fail(lock.error()));
      }
      return task(c, holds, [pp, id, query, operation_id, preview = *lock](RequestHolds&) {
        return run_speaker_previews(preview, id, operation_id, [&] {
          return ask(pp->speaker_previews, owners::kSpeakerPreviews,
                     values({{"memo_id", id}, {"query", query}, {"operation_id", operation_id}}));
        });
      });
    }
    case 41:
      return task(c, holds, [pp, id, body](RequestHolds&) {
        return ask(pp->redaction_scan, owners::kRedactionScan, values({{"memo_id", id}, {"body", body}}));
      });
    case 42: {
      // Needs at least five segments, which the match for this row has to guarantee.
      const std::string speaker = seg[3], action = seg[4];
      return task(c, holds, [pp, id, speaker, action, method, body](RequestHolds&) {
        return ask(pp->speakers, owners::kSpeakers,
                   values({{"memo_id", id},
                           {"speaker", speaker},
                           {"action", action},
                           {"method", method},
                           {"body", body}}));
      });
    }
    case 43: {
      std::optional<std::string> memo_id;
      // Exactly two segments name one memo. With any other count id is not used and get_memos is
      // called without a memo.
      if (seg.size() == 2) memo_id = id;
      return task(c, holds,
                  [&ws, memo_id, query](RequestHolds&) { return get_memos(ws, memo_id, query); });
    }
    default: {
      // The fallback passes on the path as it was sent, not the parsed parts, and hands the task's
      // holds to the handler with h.take().
      const std::string path = c.req.path;
      return task(c, holds, [pp, &ws, path, method, body](RequestHolds& h) {
        return handle_workspace_request(ws, path, method, body, h.take());
      });
    }
  }
}

// A task's failure that is the task's own death, not its owner's answer, gets the route's text.
Answer task_answer(int row, Answer a, const std::optional<std::pair<std::string, bool>>& died = std::nullopt) {
  if (a) return a;
  // These are the codes that spawn and TaskEnd set. An error with any other code is the owner's
  // own and is returned unchanged.
  const bool failed =
      a.error().reason_code == kTaskFailedReason || a.error().reason_code == "reply_channel_closed";
  if (!failed) return a;
  const std::string& shell_text = a.error().message;
  if (died) return core::fail(died->second ? died->first + shell_text : died->first);
  using shared_rules::RouterJob;
  // A row that is not listed falls to Other: row 28 gives Merge, row 33 gives Other.
  const RouterJob job = row == 24   ? RouterJob::ShowRecording
                        : row == 28 ? RouterJob::Merge
                        : row == 32 ? RouterJob::MergeStatus
                        : row == 31 ? RouterJob::MergedTranscript
                        : row == 42 ? RouterJob::Speaker
                        : row == 41 ? RouterJob::RedactionScan
                        : row == 26 ? RouterJob::PermanentDelete
                                    : RouterJob::Other;
  return std::unexpected(shared_rules::router_job_failure(job, core::Error(shell_text)));
}

}  // namespace

namespace detail {

// What the steps of one request share: the holds the router keeps and where the answer goes.
// Steps run on whichever thread moves the request on (the caller's, the one releasing the
// deletion lock, a pool worker); the mutex orders them against a caller that goes away.
struct RequestState {
  std::mutex mu;
  RequestHolds holds;                // guarded by mu
  AnswerCallback done;               // guarded by mu; taken once
  bool abandoned = false;            // guarded by mu
  int row = 0;                       // set before the request can be shared

  // Keeps the router's holds for the rest of the request (released at once when it was abandoned).
  void keep(RequestHolds h) {
    // Declared before the lock so that it is destroyed after it, with mu already free. Giving back
    // a deletion hold can run another request's callback on this thread, which must not happen
    // under this mutex.
    RequestHolds gone;
    std::lock_guard lock(mu);
    if (abandoned)
      gone = std::move(h);
    else
      holds = std::move(h);
  }
  // The kept holds to go on with, or nothing when the caller went away.
  std::optional<RequestHolds> resume() {
    // The check and the take share one lock. Either abandon came first and nothing is returned, or
    // it comes later and finds that the holds have already gone on.
    std::lock_guard lock(mu);
    if (abandoned) return std::nullopt;
    return holds.take();
  }
  // Releases the router's holds, then hands the answer on; later calls do nothing.
  void finish(Answer answer) {
    // Holds and callback are taken under the mutex but used outside it, since the release and the
    // callback can both run other code. Whoever takes done first answers.
    RequestHolds gone;
    AnswerCallback d;
    {
      std::lock_guard lock(mu);
      gone = holds.take();
      d = std::exchange(done, nullptr);
    }
    gone.release();  // the deletion-lock hold, then the version access
    if (d) d(std::move(answer));
  }
  void abandon() {
    // done stays in place: a task that has started still calls finish, which then has no holds
    // left to release. gone is declared ahead of the lock for the same reason as in keep.
    RequestHolds gone;
    std::lock_guard lock(mu);
    abandoned = true;
    gone = holds.take();
  }
};

}  // namespace detail

namespace {

using detail::RequestState;

// Each callback made here captures state by value, so RequestState lives until the answer is
// given, even when the PendingAnswer is gone.
void launch(const PortsPtr& pp, const std::shared_ptr<RequestState>& state, Dispatched d) {
  if (d.ready) return state->finish(std::move(*d.ready));
  if (d.later) return d.later([state](Answer a) { state->finish(std::move(a)); });
  const int row = state->row;
  spawn(*pp, std::move(d.handed), std::move(d.body),
        TaskEnd([pp, state, row, then = std::move(d.then), died = std::move(d.died_text)](Answer first) {
          first = task_answer(row, std::move(first), died);
          // A failed first task skips then, so nothing waits for a job that did not start.
          if (first && then) {
            if (auto next = then(*first)) {
              // No holds are passed, because the first task has already released those it was
              // handed. The router's own stay in state until the second answer arrives.
              spawn(*pp, {}, std::move(*next), TaskEnd([state, row](Answer second) {
                      state->finish(task_answer(row, std::move(second)));
                    }));
              // Without this return the first value would go out as the final answer and the
              // second one would find done already taken.
              return;
            }
          }
          state->finish(std::move(first));
        }));
}

void proceed(Context& c, const std::shared_ptr<RequestState>& state, RequestHolds holds) {
  Dispatched d = dispatch(c, holds);
  // Has to follow dispatch, which first moves the handed holds out, and precede launch, where a
  // ready answer or a quick task may call finish at once. finish releases only what state has by
  // then.
  state->keep(std::move(holds));
  launch(c.ports, state, std::move(d));
}

void start(PortsPtr ports, WorkspaceState& ws, VoiceApiRequest request, const std::shared_ptr<RequestState>& state) {
  auto c = std::make_shared<Context>(Context{std::move(ports), ws, std::move(request), {}, {}, {}});
  // The id and the route are both read from p, so parsing comes first. A path with a single
  // segment leaves id empty.
  c->p = parse_voice_api_path(c->req.path);
  if (c->p.segments.size() >= 2) c->id = c->p.segments[1];
  c->route = router::match_route(c->req.method, c->p, c->req.body);
  state->row = c->route.row;
  RequestHolds holds;
  // Routes that before_holds names go on without any holds, whatever their method.
  if (!router::before_holds(c->route)) {
    if (c->req.method != "GET") {
      auto access = version_access::acquire_version_access(false);
      // A refused version access ends the request before the deletion lock is asked for.
      if (!access) return state->finish(core::fail(access.error()));
      holds.access.emplace(std::move(*access));
    }
    if (router::needs_deletion_hold(c->req.method, c->p, c->req.body)) {
      // Parked in state during the wait, so that abandon can release the version access without
      // waiting for the lock.
      state->keep(std::move(holds));
      // Granted here at once, or later by the release that frees the lock: no thread waits.
      ws.deletion_lock().lock_shared_async([c, state](DeletionLock::Hold hold) {
        // When nothing comes back, hold goes out of scope with this callback, and the share of the
        // deletion lock is given back.
        auto kept = state->resume();
        if (!kept) return;  // the caller went away while waiting: the task never starts
        kept->deletion.emplace(std::move(hold));
        proceed(*c, state, std::move(*kept));
      });
      return;
    }
  }
  proceed(*c, state, std::move(holds));
}

}  // namespace

// Nothing can abandon a request started this way. done may run before this function returns, for
// instance when the answer is ready at once.
void start_voice_api_request(PortsPtr ports, WorkspaceState& ws, VoiceApiRequest request, AnswerCallback done) {
  auto state = std::make_shared<RequestState>();
  state->done = std::move(done);
  start(std::move(ports), ws, std::move(request), state);
}

PendingAnswer::PendingAnswer(core::OneShot<Value> answer, std::shared_ptr<detail::RequestState> state)
    : answer_(std::move(answer)), state_(std::move(state)) {}

PendingAnswer& PendingAnswer::operator=(PendingAnswer&& o) noexcept {
  if (this != &o) {
    // The request this object stood for is abandoned before it is replaced, as the destructor
    // would do. The check above keeps a self-move from abandoning its own request.
    if (state_) state_->abandon();
    answer_ = std::move(o.answer_);
    state_ = std::move(o.state_);
  }
  return *this;
}

PendingAnswer::~PendingAnswer() {
  // state_ is null in a moved-from object, so only the last owner abandons. After an answered
  // request the holds are already gone and only the flag changes.
  if (state_) state_->abandon();
}

Answer PendingAnswer::wait() { return answer_.wait(); }

PendingAnswer start_voice_api_request(PortsPtr ports, WorkspaceState& ws, VoiceApiRequest request) {
  auto [tx, rx] = core::make_oneshot<Value>();
  auto state = std::make_shared<RequestState>();
  state->done = [tx = std::move(tx)](Answer a) mutable { tx.send(std::move(a)); };
  start(std::move(ports), ws, std::move(request), state);
  return PendingAnswer(std::move(rx), std::move(state));
}

Answer route_voice_api_request(PortsPtr ports, WorkspaceState& ws, VoiceApiRequest request) {
  // The temporary PendingAnswer lives until wait has returned, so its destructor meets a request
  // that is already answered. This blocks the calling thread; a pool worker that called it would
  // occupy a place that the task may need.
  return start_voice_api_request(std::move(ports), ws, std::move(request)).wait();
}

}  // namespace workspace

/*
 * Checks a question request and rewrites it into the form a turn works with. The checks run in a
 * fixed order and the first refusal is returned, so the order decides which message the user sees.
 * The helpers judge the raw JSON without changing it; the scope they derive then decides whether
 * history and attachments are kept. Callbacks left unset in the settings are skipped.
 */
#include "ask_ai_turn/intake.h"

#include "ask_ai/run_registry.h"
#include "core/journal.h"
#include "core/unicode.h"
#include "processing_progress/stage_span.h"

namespace ask_ai {

namespace json = core::json;
namespace uni = core::unicode;
using json::Value;

namespace {

bool id_text(const Value& v) {
  auto s = json::as_string(v);
  // The limit counts bytes, not characters: 100 two-byte letters just fit into 200.
  return s && !s->empty() && s->size() <= kMaxFocusIdBytes;
}

bool valid_history(const Value& history) {
  if (!history.is_array() || history.size() > kMaxHistoryItems) return false;
  // The size is that of the compact JSON, so keys, quotes and brackets use up part of the 64,000
  // bytes.
  if (json::write_compact(history).size() > kMaxHistoryBytes) return false;
  for (const Value& item : history) {
    const Value& role = json::member(item, "role");
    // One item with another role, such as "system", refuses the whole history.
    if (!json::text_is(role, "user") && !json::text_is(role, "assistant")) return false;
    if (!json::member(item, "content").is_string()) return false;
  }
  return true;
}

// The scope the request asks for, or nothing when its scope members contradict each other.
std::optional<std::string> expected_scope(const Value& request) {
  // Presence alone counts: a focus of null is still a focus, and is refused below because it is
  // not an object.
  const bool focused = request.contains("focus");
  if (focused) {
    const Value& focus = request.at("focus");
    if (!focus.is_object() || !id_text(json::member(focus, "memo_id")) || !id_text(json::member(focus, "summary_id")) ||
        !json::is_non_negative_integer(json::member(focus, "summary_revision")))
      return std::nullopt;
  }
  if (request.contains("scope_kind") && (!json::text_is(request.at("scope_kind"), "global") || focused))
    return std::nullopt;
  const bool starred = request.contains("scope_filter");
  if (starred && (!json::text_is(request.at("scope_filter"), "starred") || focused)) return std::nullopt;
  // Starred and focused cannot both hold here. A valid focus gives "recording", so a request that
  // also says retrieval_scope "workspace" is refused by the next check.
  const std::string scope = starred ? "workspace" : focused ? "recording" : "workspace";
  if (request.contains("retrieval_scope") && !json::text_is(request.at("retrieval_scope"), scope)) return std::nullopt;
  return scope;
}

}  // namespace

core::Result<Value> normalize_request(Value request, const IntakeSettings& settings) {
  // Anything but an object is replaced by an empty one, so the member lookups and writes below
  // work and the ordinary checks decide.
  if (!request.is_object()) request = Value::object();
  const std::string run_id = json::member_text(request, "run_id");
  TRY(canonical_run_id(run_id));
  // Decoding first makes this a count of code points: "é" is one, though it takes two bytes. A
  // question that is empty after trimming counts zero.
  const size_t scalars = uni::decode_utf8(uni::trim(json::member_text(request, "question"))).size();
  if (scalars == 0 || scalars > kMaxQuestionScalars) return core::fail(std::string(kQuestionLength));
  IntakePreferences preferences{std::string(settings.default_model), settings.multimodal_preference};
  // The fresh preferences replace both values from the settings, and an error while reading them
  // ends the intake.
  if (settings.read_preferences) preferences = TRY(settings.read_preferences());
  const std::string& default_model = preferences.default_model;
  // The comparison is exact, and the capability gate below is asked only about a model that passed
  // it.
  if (json::member_text(request, "model") != default_model) {
    auto admission = pipeline::StageSpan::begin("admission", Value{{"attempt_id", run_id}, {"model_id", default_model}});
    std::move(admission).end_with_outcome("rejected", Value{{"reason_code", "stale_result"}});
    return core::fail(std::string(kModelChanged));
  }
  if (settings.capability_gate) TRY(settings.capability_gate(default_model));
  if (!valid_history(json::member(request, "history"))) return core::fail(std::string(kHistoryInvalid));
  if (!json::member(request, "space").is_string()) return core::fail(std::string(kSpaceRequired));
  auto scope = expected_scope(request);
  if (!scope) {
    runtime_journal::record("ask_ai", "scope_selected",
                            Value{{"stage", "validation"}, {"status", "rejected"}, {"reason_code", "invalid_scope"},
                                  {"attempt_id", run_id}});
    runtime_journal::record("ask_ai", "summary_handoff",
                            Value{{"stage", "validation"}, {"status", "rejected"},
                                  {"reason_code", "invalid_summary_context"}, {"attempt_id", run_id}});
    return core::fail(std::string(kScopeInvalid));
  }
  // The derived scope is written back, so later readers find it even when the request left it out.
  request["retrieval_scope"] = *scope;
  const bool focused = *scope == "recording";
  // A focused question carries neither the chat nor media: what it sent of them is not looked at.
  if (focused) {
    // The history was already checked above, so a malformed one refuses a focused question too.
    // The attachment list is replaced before its check, so its faults do not matter here.
    request["history"] = Value::array();
    request["attachments"] = Value::array();
  }
  // Sources sent with the request are dropped before the filter can add its own.
  request["history_sources"] = Value::array();
  if (!focused && !request["history"].empty() && settings.filter_history) TRY(settings.filter_history(request));
  // This overwrites whatever the request said, so only the preference can switch media on, and
  // never for a focused question.
  request["experimental_multimodal"] = !focused && preferences.multimodal_preference;
  if (request.contains("attachments")) {
    const Value& list = request.at("attachments");
    bool ok = list.is_array() && list.size() <= kMaxAttachments;
    if (ok)
      for (const Value& id : list) ok = ok && id.is_string();
    if (!ok) return core::fail(std::string(kAttachmentsInvalid));
    // An empty list passes even with the preference off; a single id needs both the preference
    // and, where set, the projector check.
    if (!list.empty() && !focused) {
      if (!request["experimental_multimodal"].get<bool>()) return core::fail(std::string(kEnableMultimodal));
      if (settings.projector_check) TRY(settings.projector_check(default_model));
    }
  }
  return request;
}

}  // namespace ask_ai
